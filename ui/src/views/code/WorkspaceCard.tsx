// One registered workspace in the left column: its state, and Sync, Hide/Show and Remove (with
// an inline confirmation, then a few seconds to undo).
import { plural } from '../../lib/gitView';
import type { WorkspaceEntry } from '../../stores/workspaces';
import { workspaceStore } from '../../stores/live';
import { useToastStore } from '../../stores/toasts';
import { Badge } from './parts';

export const REMOVE_UNDO_MS = 6000;

function remove(workspace: WorkspaceEntry): void {
  const store = workspaceStore.getState();
  const wasActive = store.activeWorkspaceId === workspace.id;
  store.removeWorkspace(workspace.id);
  useToastStore.getState().addToast({
    message: `${workspace.name} was removed from QIR. Files remain on disk.`,
    type: 'info',
    duration: REMOVE_UNDO_MS,
    action: { label: 'Undo', onClick: () => void workspaceStore.getState().restoreWorkspace(workspace, wasActive) },
  });
}

export interface WorkspaceCardProps {
  workspace: WorkspaceEntry;
  active: boolean;
  confirming: boolean;
  setConfirming: (id: string | null) => void;
}

export function WorkspaceCard({ workspace, active, confirming, setConfirming }: WorkspaceCardProps) {
  const store = workspaceStore.getState;
  const preview = workspace.previewOnly === true;
  return (
    <li
      // A hidden card is set back with a dashed outline on the page's own background rather
      // than drawn faint: faded text would no longer be readable against it.
      className={`rounded-xl border p-3 ${active ? 'border-qir-gold' : 'border-qir-border'} ${workspace.hidden ? 'border-dashed bg-qir-canvas' : 'bg-qir-surface'}`}
      data-hidden={workspace.hidden || undefined}
      aria-label={workspace.name}
      aria-current={active ? 'true' : undefined}
      data-testid="workspace-card"
    >
      <button type="button" className="block w-full text-left" onClick={() => store().setActiveWorkspace(workspace.id)}>
        <span className="block truncate text-sm font-semibold text-qir-text">{workspace.name}</span>
        <span className="block truncate font-mono text-xs text-qir-text-muted">{workspace.path}</span>
      </button>
      <div className="mt-2 flex flex-wrap gap-1">
        {preview ? (
          <Badge>Browser preview</Badge>
        ) : workspace.isGit ? (
          <>
            {workspace.branch && <Badge tone="indigo">{workspace.branch}</Badge>}
            {workspace.hasChanges && <Badge tone="amber">uncommitted changes</Badge>}
          </>
        ) : (
          <Badge>Not a git repository</Badge>
        )}
        {(workspace.configFileCount ?? 0) > 0 && <Badge tone="gold">{plural(workspace.configFileCount ?? 0, 'config file')}</Badge>}
        <Badge>{`${workspace.fileCount ?? 0} items`}</Badge>
      </div>
      <div className="mt-2 flex gap-1">
        <button
          type="button"
          className="qir-text-button"
          title="Re-scan this project's git state and files"
          aria-label={`Sync ${workspace.name}`}
          disabled={preview}
          onClick={() => void store().refreshWorkspace(workspace.id)}
        >
          Sync
        </button>
        <button
          type="button"
          className="qir-text-button"
          title={workspace.hidden ? 'Hidden from the sidebar — click to show it again' : 'Hide from the sidebar. Stays fully usable here — for clients not actively being worked on.'}
          aria-label={`${workspace.hidden ? 'Show' : 'Hide'} ${workspace.name}`}
          onClick={() => store().setWorkspaceHidden(workspace.id, !workspace.hidden)}
        >
          {workspace.hidden ? 'Show' : 'Hide'}
        </button>
        <button
          type="button"
          className="qir-text-button"
          title="Unregister this workspace from QIR. The folder on disk is never touched."
          aria-label={`Remove ${workspace.name}`}
          onClick={() => setConfirming(workspace.id)}
        >
          Remove
        </button>
      </div>
      {confirming && (
        <div role="alertdialog" aria-label="Remove this workspace from QIR?" className="mt-2 rounded-lg border border-qir-border bg-qir-canvas p-2">
          <p className="text-sm font-semibold text-qir-text">Remove this workspace from QIR?</p>
          <p className="text-xs text-qir-text-muted">The folder and every file remain untouched on your computer.</p>
          <div className="mt-2 flex gap-2">
            <button type="button" className="qir-secondary-button" onClick={() => setConfirming(null)}>
              Cancel
            </button>
            <button
              type="button"
              className="qir-secondary-button"
              onClick={() => {
                setConfirming(null);
                remove(workspace);
              }}
            >
              Remove workspace
            </button>
          </div>
        </div>
      )}
    </li>
  );
}
