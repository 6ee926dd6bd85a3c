// The active workspace's commits; a commit opens with its patch. A folder without git offers
// to initialise one.
import { useState } from 'react';
import { plural, relativeCommitTime } from '../../lib/gitView';
import { ReadFailure } from '../../controls/NotAvailable';
import { refusalText } from '../../platform/preview';
import type { WorkspaceEntry } from '../../stores/workspaces';
import { useWorkspaces, workspaceStore } from '../../stores/live';
import { CommitPanel } from './CommitPanel';
import { EmptyNote, Waiting } from './parts';

export interface InitState {
  running: boolean;
  error: string;
}

export function GitInit({ workspace, init, setInit }: { workspace: WorkspaceEntry; init: InitState; setInit: (state: InitState) => void }) {
  return (
    <EmptyNote title="This project is not a git repository." detail="Git history, changes, and AI Farm builds all need one — builds work on a branch.">
      <button
        type="button"
        className="qir-secondary-button mt-3"
        disabled={init.running}
        onClick={async () => {
          setInit({ running: true, error: '' });
          try {
            await workspaceStore.getState().initGit(workspace);
            setInit({ running: false, error: '' });
          } catch (error) {
            setInit({ running: false, error: refusalText(error) });
          }
        }}
      >
        {init.running ? 'Initializing…' : 'Initialize git repository'}
      </button>
      {init.error && (
        <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger)' }}>
          {init.error}
        </p>
      )}
    </EmptyNote>
  );
}

export function GitHistoryTab({ workspace, init, setInit }: { workspace: WorkspaceEntry; init: InitState; setInit: (state: InitState) => void }) {
  const commits = useWorkspaces((s) => s.commits);
  const state = useWorkspaces((s) => s.lists.commits);
  const selected = useWorkspaces((s) => s.selectedCommitHash);
  const [now] = useState(() => Date.now());
  if (!workspace.isGit) return <GitInit workspace={workspace} init={init} setInit={setInit} />;
  if (state.error !== null) return <ReadFailure title="Git history could not be read." error={state.error} />;
  if (!state.loaded) return <Waiting label="Loading commits…" />;
  if (commits.length === 0) return <EmptyNote title="No commits yet." />;
  const open = commits.find((c) => c.hash === selected) ?? null;
  return (
    <div>
      <p className="mb-2 text-xs font-semibold text-qir-text-muted">{plural(commits.length, 'commit')}</p>
      <ul aria-label="Commits" className="flex flex-col gap-1">
        {commits.map((commit) => {
          const isOpen = commit.hash === selected;
          return (
            <li key={commit.hash}>
              <button
                type="button"
                aria-pressed={isOpen}
                className={`flex w-full items-center gap-3 rounded-lg border px-3 py-2 text-left ${isOpen ? 'border-qir-gold bg-qir-canvas' : 'border-qir-border hover:bg-qir-canvas'}`}
                onClick={() => workspaceStore.getState().selectCommit(isOpen ? null : commit.hash)}
              >
                <span className="min-w-0 flex-1 truncate text-sm text-qir-text">{commit.message}</span>
                <span className="font-mono text-xs text-qir-text-muted">{commit.short_hash}</span>
                <span className="w-32 truncate text-xs text-qir-text-muted">{commit.author}</span>
                <span className="w-20 text-right text-xs text-qir-text-muted">{relativeCommitTime(commit.date, now)}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {open && <CommitPanel commit={open} />}
    </div>
  );
}
