// The selected commit: its message, author and, per changed file, the coloured patch. A patch
// can be tens of thousands of lines, so its lines go through the windowed list.
import { X } from 'lucide-react';
import { useMemo } from 'react';
import { diffLines, plural, type DiffLine } from '../../lib/gitView';
import { ReadFailure } from '../../controls/NotAvailable';
import { VirtualList } from '../../controls/VirtualList';
import type { Commit, FileDiff } from '../../stores/workspaces';
import { useWorkspaces, workspaceStore } from '../../stores/live';
import { Waiting } from './parts';

const LINE_HEIGHT = 18;

function PatchLine({ line }: { line: DiffLine }) {
  return <div className={`qir-diff-line is-${line.kind}`}>{line.text}</div>;
}

function FilePatch({ diff }: { diff: FileDiff }) {
  const lines = useMemo(() => diffLines(diff.patch), [diff.patch]);
  return (
    <div className="rounded-lg border border-qir-border" data-testid="file-patch">
      <div className="flex items-center gap-2 border-b border-qir-border px-3 py-1.5 text-xs">
        <span className="min-w-0 flex-1 truncate font-mono text-qir-text">{diff.file}</span>
        <span style={{ color: 'var(--ok-strong)' }}>+{diff.additions}</span>
        <span style={{ color: 'var(--danger-strong)' }}>-{diff.deletions}</span>
      </div>
      <VirtualList
        items={lines}
        rowHeight={LINE_HEIGHT}
        maxHeight={480}
        role="group"
        label={`Patch of ${diff.file}`}
        className="qir-diff font-mono text-xs"
        renderRow={(line) => <PatchLine line={line} />}
        testId="patch-lines"
      />
    </div>
  );
}

export function CommitPanel({ commit }: { commit: Commit }) {
  const diffFiles = useWorkspaces((s) => s.diffFiles);
  const state = useWorkspaces((s) => s.lists.diffFiles);
  const added = diffFiles.reduce((sum, f) => sum + f.additions, 0);
  const removed = diffFiles.reduce((sum, f) => sum + f.deletions, 0);
  return (
    <section aria-label={`Commit ${commit.short_hash}`} className="mt-4 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="commit-panel">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold text-qir-text">{commit.message}</h3>
          <p className="text-xs text-qir-text-muted">
            <span className="font-mono">{commit.short_hash}</span> · {commit.author}
          </p>
        </div>
        <button type="button" className="qir-icon-button" aria-label="Close commit" onClick={() => workspaceStore.getState().selectCommit(null)}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      {state.error !== null ? (
        <div className="mt-3">
          <ReadFailure title="The commit's changes could not be read." error={state.error} />
        </div>
      ) : !state.loaded ? (
        <Waiting label="Loading the commit's changes…" />
      ) : (
        <>
          <p className="mt-3 text-xs text-qir-text-muted">
            {plural(diffFiles.length, 'file')} changed <span style={{ color: 'var(--ok-strong)' }}>+{added}</span>{' '}
            <span style={{ color: 'var(--danger-strong)' }}>-{removed}</span>
          </p>
          <div className="mt-2 flex flex-col gap-3">
            {diffFiles.map((diff) => (
              <FilePatch key={diff.file} diff={diff} />
            ))}
          </div>
        </>
      )}
    </section>
  );
}
