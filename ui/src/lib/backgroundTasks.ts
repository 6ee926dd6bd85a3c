// The interface's one list of background tasks: the record mapping, what each task event and
// each fetch does to the list, and the views of it that the chat, the rail and the live-context
// panel show.

export type TaskStatus = 'pending' | 'running' | 'completed' | 'failed' | 'cancelled';

export interface BackgroundTask {
  id: string;
  title: string;
  description: string;
  taskType: string;
  prompt: string;
  status: string;
  progress: number;
  progressLabel: string;
  resultText: string;
  errorMessage: string;
  createdAt: string;
  startedAt: string | null;
  completedAt: string | null;
  parentId: string | null;
  workspaceId: string | null;
  workspacePath: string | null;
  engine: string | null;
  worktreePath: string | null;
  branchName: string | null;
  /** The newest output lines, filled by events only. */
  logTail: string[];
}

export const LOG_TAIL_LINES = 200;

const ENDED = new Set(['completed', 'failed', 'cancelled']);

export function hasEnded(status: string): boolean {
  return ENDED.has(status);
}

export function isActive(status: string): boolean {
  return status === 'running' || status === 'pending';
}

function rec(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function optional(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** A task record of the back end (snake_case keys) as the store keeps it; null without an id. */
export function taskOf(record: unknown): BackgroundTask | null {
  const r = rec(record);
  const id = str(r.id);
  if (id === '') return null;
  return {
    id,
    title: str(r.title),
    description: str(r.description),
    taskType: str(r.task_type),
    prompt: str(r.prompt),
    status: str(r.status) || 'pending',
    progress: typeof r.progress === 'number' ? r.progress : 0,
    progressLabel: str(r.progress_label),
    resultText: str(r.result_text),
    errorMessage: str(r.error_message),
    createdAt: str(r.created_at),
    startedAt: optional(r.started_at),
    completedAt: optional(r.completed_at),
    parentId: optional(r.parent_id),
    workspaceId: optional(r.workspace_id),
    workspacePath: optional(r.workspace_path),
    engine: optional(r.engine),
    worktreePath: optional(r.worktree_path),
    branchName: optional(r.branch_name),
    logTail: [],
  };
}

function patch(tasks: readonly BackgroundTask[], id: string, change: (task: BackgroundTask) => BackgroundTask): BackgroundTask[] {
  const index = tasks.findIndex((task) => task.id === id);
  if (index < 0) return tasks as BackgroundTask[];
  const next = tasks.slice();
  next[index] = change(tasks[index] as BackgroundTask);
  return next;
}

/** "bg-task-created": the task goes on top (replacing an older copy of the same id). */
export function taskCreated(tasks: readonly BackgroundTask[], payload: unknown): BackgroundTask[] {
  const task = taskOf(rec(payload).task);
  if (!task) return tasks as BackgroundTask[];
  return [task, ...tasks.filter((t) => t.id !== task.id)];
}

/** "bg-task-meta": the branch and worktree, once known. */
export function taskMeta(tasks: readonly BackgroundTask[], payload: unknown): BackgroundTask[] {
  const p = rec(payload);
  return patch(tasks, str(p.id), (task) => ({ ...task, branchName: optional(p.branch_name), worktreePath: optional(p.worktree_path) }));
}

/** "bg-task-log": one more output line; only the newest 200 are kept. */
export function taskLog(tasks: readonly BackgroundTask[], payload: unknown): BackgroundTask[] {
  const p = rec(payload);
  const line = str(p.line);
  return patch(tasks, str(p.id), (task) => {
    const tail = task.logTail.length >= LOG_TAIL_LINES ? task.logTail.slice(task.logTail.length - LOG_TAIL_LINES + 1) : task.logTail.slice();
    tail.push(line);
    return { ...task, logTail: tail };
  });
}

/** "bg-task-progress": status, percentage and label. */
export function taskProgress(tasks: readonly BackgroundTask[], payload: unknown): BackgroundTask[] {
  const p = rec(payload);
  return patch(tasks, str(p.id), (task) => ({
    ...task,
    status: str(p.status) || task.status,
    progress: typeof p.progress === 'number' ? p.progress : task.progress,
    progressLabel: str(p.progress_label),
  }));
}

/** "bg-task-completed": the ending; a completed task is at 100, any other keeps its progress. */
export function taskCompleted(tasks: readonly BackgroundTask[], payload: unknown, nowIso: string): BackgroundTask[] {
  const p = rec(payload);
  return patch(tasks, str(p.id), (task) => {
    const status = str(p.status) || task.status;
    return {
      ...task,
      status,
      resultText: str(p.result_text),
      errorMessage: str(p.error_message),
      completedAt: nowIso,
      progress: status === 'completed' ? 100 : task.progress,
    };
  });
}

/**
 * A fetched list merged with what the page already knows: every task keeps the log tail that
 * events gave it; a task that an event ended is never shown running again by a fetch read
 * before that event; a task that events touched while the fetch was under way (`touched`) keeps
 * what they said, and stays even when the fetch was read before it existed; tasks put away on
 * screen (dismissed, cleared) stay out.
 */
export function mergeFetched(
  fetched: readonly BackgroundTask[],
  current: readonly BackgroundTask[],
  hidden: ReadonlySet<string>,
  touched: ReadonlySet<string> = new Set(),
): BackgroundTask[] {
  const known = new Map(current.map((task) => [task.id, task]));
  const listed = new Set(fetched.map((task) => task.id));
  const merged: BackgroundTask[] = current.filter((task) => touched.has(task.id) && !listed.has(task.id) && !hidden.has(task.id));
  for (const task of fetched) {
    if (hidden.has(task.id)) continue;
    const held = known.get(task.id);
    if (!held) merged.push(task);
    else if (touched.has(task.id)) merged.push(held);
    else if (hasEnded(held.status) && !hasEnded(task.status))
      merged.push({ ...task, status: held.status, progress: held.progress, progressLabel: held.progressLabel, resultText: held.resultText, errorMessage: held.errorMessage, completedAt: held.completedAt, logTail: held.logTail });
    else merged.push({ ...task, logTail: held.logTail });
  }
  return merged;
}

export function rootTasks(tasks: readonly BackgroundTask[]): BackgroundTask[] {
  return tasks.filter((task) => task.parentId === null);
}

export function childTasks(tasks: readonly BackgroundTask[], parentId: string): BackgroundTask[] {
  return tasks.filter((task) => task.parentId === parentId);
}

const HOUR_MS = 60 * 60 * 1000;

/** Mission Control's tasks: top-level ones running or pending, or finished within the hour. */
export function missionTasks(tasks: readonly BackgroundTask[], now: number): BackgroundTask[] {
  return rootTasks(tasks).filter((task) => {
    if (isActive(task.status)) return true;
    if (!task.completedAt) return false;
    const ended = Date.parse(task.completedAt);
    return Number.isFinite(ended) && now - ended < HOUR_MS;
  });
}

export interface MissionCounts {
  running: number;
  queued: number;
  done: number;
}

export function missionCounts(tasks: readonly BackgroundTask[]): MissionCounts {
  return {
    running: tasks.filter((t) => t.status === 'running').length,
    queued: tasks.filter((t) => t.status === 'pending').length,
    done: tasks.filter((t) => hasEnded(t.status)).length,
  };
}

/** The engine as a Mission Control row names it. */
export function missionEngineLabel(engine: string | null, engineLabel: (id: string) => string): string {
  if (!engine) return '';
  if (engine === 'ollama') return 'Local';
  if (engine === 'anthropic') return 'Cloud';
  return engineLabel(engine).replace(/ CLI$/, '');
}

/** The last segment of a path ("/home/ada/parser" → "parser"). */
export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts.at(-1) ?? path;
}

/** "Outputs": up to three top-level tasks that are completed or running, newest first. */
export function outputTasks(tasks: readonly BackgroundTask[]): BackgroundTask[] {
  return rootTasks(tasks)
    .filter((task) => task.status === 'completed' || task.status === 'running')
    .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0))
    .slice(0, 3);
}

/** The rail's task line of a project: its first top-level running or pending task. */
export function workspaceTask(tasks: readonly BackgroundTask[], workspaceId: string, workspacePath: string): BackgroundTask | null {
  return rootTasks(tasks).find((task) => isActive(task.status) && (task.workspaceId === workspaceId || task.workspacePath === workspacePath)) ?? null;
}

/** The task line's state: the progress in percent, or "Queued" before it runs. */
export function taskLineState(task: BackgroundTask): string {
  return task.status === 'pending' ? 'Queued' : `${task.progress}%`;
}
