// Mission Control: the background work started from here or elsewhere that is running, queued,
// or finished within the hour, above the approval queue.
import { ChevronDown, ChevronRight, GitBranch } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isActive, lastSegment, missionCounts, missionEngineLabel, missionTasks, type BackgroundTask } from '../../lib/backgroundTasks';
import { VirtualList } from '../../controls/VirtualList';
import { backgroundTaskStore, engineLabel, useBackgroundTasks, useWorkspaces } from '../../stores/live';

const ROW_PX = 56;
const MINUTE_MS = 60_000;

/** The time Mission Control reads: once a minute is enough for "within the hour". */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), MINUTE_MS);
    return () => clearInterval(timer);
  }, []);
  return now;
}

function MissionRow({ task, workspaceName, open, onToggle }: { task: BackgroundTask; workspaceName: string; open: boolean; onToggle: () => void }) {
  const engine = missionEngineLabel(task.engine, engineLabel);
  const outcome = task.errorMessage || task.resultText || '(no output)';
  return (
    <div className="flex h-full items-center gap-2 border-b border-qir-border px-2 text-xs" data-testid="mission-task" data-task-id={task.id}>
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium text-qir-text">{task.title}</p>
        <p className="flex min-w-0 items-center gap-2 text-qir-text-muted">
          {engine && <span>{engine}</span>}
          {workspaceName && <span className="truncate">{workspaceName}</span>}
          {task.branchName && (
            <span className="inline-flex min-w-0 items-center gap-0.5 font-mono" title={task.worktreePath ?? undefined}>
              {/* The branch mark is drawn: no font on a Debian desktop carries "⑂", which stays for readers. */}
              <GitBranch size={11} aria-hidden="true" className="shrink-0" />
              <span className="sr-only">⑂ </span>
              <span className="truncate">{task.branchName}</span>
            </span>
          )}
          {task.status === 'running' && <span>{task.progress}%</span>}
          {open && !isActive(task.status) && (
            <span className="truncate" style={{ color: task.errorMessage ? 'var(--danger-strong)' : undefined }} title={outcome} data-testid="mission-result">
              {outcome}
            </span>
          )}
        </p>
        {task.status === 'running' && (
          <div className="mt-1 h-1 w-full rounded bg-qir-canvas" role="progressbar" aria-label={`Progress of ${task.title}`} aria-valuenow={task.progress} aria-valuemin={0} aria-valuemax={100}>
            <div className="h-1 rounded" style={{ width: `${task.progress}%`, background: 'var(--accent, #b8860b)' }} />
          </div>
        )}
      </div>
      {isActive(task.status) ? (
        <button type="button" className="qir-text-button text-xs" aria-label={`Cancel ${task.title}`} onClick={() => void backgroundTaskStore.getState().cancelTask(task.id)}>
          Cancel
        </button>
      ) : (
        <button type="button" className="qir-text-button text-xs" aria-expanded={open} onClick={onToggle}>
          {open ? 'Hide' : 'View result'}
        </button>
      )}
    </div>
  );
}

export function MissionControl({ now: fixedNow }: { now?: number }) {
  const tasks = useBackgroundTasks((s) => s.tasks);
  const workspaces = useWorkspaces((s) => s.workspaces);
  const clock = useMinuteClock();
  const [collapsed, setCollapsed] = useState(false);
  const [opened, setOpened] = useState<ReadonlySet<string>>(new Set());
  const shown = missionTasks(tasks, fixedNow ?? clock);
  if (shown.length === 0) return null;
  const counts = missionCounts(shown);
  const nameOf = (task: BackgroundTask) => {
    const registered = workspaces.find((w) => (task.workspaceId !== null && w.id === task.workspaceId) || (task.workspacePath !== null && w.path === task.workspacePath));
    return registered?.name ?? (task.workspacePath ? lastSegment(task.workspacePath) : '');
  };
  const toggle = (id: string) => {
    const next = new Set(opened);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setOpened(next);
  };
  return (
    <section aria-labelledby="mission-control-title" className="mx-auto w-full max-w-3xl px-4" data-testid="mission-control">
      <div className="rounded-xl border border-qir-border bg-qir-surface">
        <button type="button" className="flex w-full items-center gap-2 px-3 py-2 text-left" aria-expanded={!collapsed} onClick={() => setCollapsed(!collapsed)}>
          {collapsed ? <ChevronRight size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
          <h2 id="mission-control-title" className="text-sm font-semibold text-qir-text">
            Mission Control
          </h2>
          <span className="text-xs text-qir-text-muted" data-testid="mission-counts">
            {counts.running} running
            {counts.queued > 0 && ` · ${counts.queued} queued`}
            {counts.done > 0 && ` · ${counts.done} done`}
          </span>
        </button>
        {!collapsed && (
          <VirtualList
            items={shown}
            rowHeight={ROW_PX}
            maxHeight={ROW_PX * 4}
            rowKey={(task) => task.id}
            label="Background tasks"
            testId="mission-list"
            renderRow={(task) => <MissionRow task={task} workspaceName={nameOf(task)} open={opened.has(task.id)} onToggle={() => toggle(task.id)} />}
          />
        )}
      </div>
    </section>
  );
}
