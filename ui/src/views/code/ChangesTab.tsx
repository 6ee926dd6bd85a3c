// The active workspace's uncommitted changes, each with its status. A working tree can hold
// thousands of changed files, so the rows go through the windowed list.
import { changeStatus, plural, type ChangeStatus } from '../../lib/gitView';
import { ReadFailure } from '../../controls/NotAvailable';
import { VirtualList } from '../../controls/VirtualList';
import type { WorkspaceEntry } from '../../stores/workspaces';
import { useWorkspaces } from '../../stores/live';
import { Badge, EmptyNote, Waiting } from './parts';

const TONES: Record<ChangeStatus, 'amber' | 'green' | 'red' | 'indigo' | 'cyan'> = {
  modified: 'amber',
  added: 'green',
  deleted: 'red',
  untracked: 'indigo',
  renamed: 'cyan',
};

export function ChangesTab({ workspace }: { workspace: WorkspaceEntry }) {
  const files = useWorkspaces((s) => s.gitFiles);
  const state = useWorkspaces((s) => s.lists.gitFiles);
  if (!workspace.isGit) return <EmptyNote title="Not a git repository" />;
  if (state.error !== null) return <ReadFailure title="Uncommitted changes could not be read." error={state.error} />;
  if (!state.loaded) return <Waiting label="Checking for changes…" />;
  if (files.length === 0) return <EmptyNote title="Working tree clean" detail="No uncommitted changes" />;
  return (
    <div>
      <p className="mb-2 text-xs font-semibold text-qir-text-muted">{plural(files.length, 'changed file')}</p>
      <VirtualList
        items={files}
        rowHeight={34}
        maxHeight={560}
        label="Changed files"
        className="rounded-lg border border-qir-border"
        testId="changed-files"
        rowKey={(file) => file.path}
        renderRow={(file) => {
          const status = changeStatus(file.status);
          return (
            <div className="flex h-full items-center gap-3 border-b border-qir-border px-3 text-sm">
              <span className="min-w-0 flex-1 truncate font-mono text-xs text-qir-text">{file.path}</span>
              <Badge tone={TONES[status]}>{status}</Badge>
            </div>
          );
        }}
      />
    </div>
  );
}
