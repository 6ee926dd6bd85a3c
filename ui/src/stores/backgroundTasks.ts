// The interface's one list of background tasks: read once, then kept current by the back
// end's task events. The dashboard, the chat and the AI Farm read it.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { nowIso } from '../lib/ids';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { failedRead, IDLE, LOADING, READY, type ReadState } from './readState';

export interface BackgroundTask {
  id: string;
  title: string;
  description: string;
  taskType: string;
  prompt: string;
  status: string;
  progress: number;
  progressLabel: string;
  resultText: string | null;
  errorMessage: string | null;
  createdAt: string;
  startedAt: string | null;
  completedAt: string | null;
  parentId: string | null;
  workspaceId: string | null;
  workspacePath: string | null;
  engine: string | null;
  worktreePath: string | null;
  branchName: string | null;
  logTail: string[];
}

export interface BackgroundTaskState {
  tasks: BackgroundTask[];
  read: ReadState;
  fetchTasks: () => Promise<void>;
  /** Subscribes once to the task events, then reads the list. */
  initialize: () => Unlisten;
  getRootTasks: () => BackgroundTask[];
  getChildTasks: (id: string) => BackgroundTask[];
}

type Row = Record<string, unknown>;
const row = (v: unknown): Row => (typeof v === 'object' && v !== null ? (v as Row) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const opt = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : typeof v === 'number' ? String(v) : null);
const LOG_LINES = 200;

export function mapTask(value: unknown): BackgroundTask {
  const r = row(value);
  return {
    id: str(r.id),
    title: str(r.title),
    description: str(r.description),
    taskType: str(r.task_type),
    prompt: str(r.prompt),
    status: str(r.status),
    progress: typeof r.progress === 'number' ? r.progress : 0,
    progressLabel: str(r.progress_label),
    resultText: opt(r.result_text),
    errorMessage: opt(r.error_message),
    createdAt: str(r.created_at),
    startedAt: opt(r.started_at),
    completedAt: opt(r.completed_at),
    parentId: opt(r.parent_id),
    workspaceId: opt(r.workspace_id),
    workspacePath: opt(r.workspace_path),
    engine: opt(r.engine),
    worktreePath: opt(r.worktree_path),
    branchName: opt(r.branch_name),
    logTail: [],
  };
}

export function createBackgroundTaskStore(deps: Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'>): StoreApi<BackgroundTaskState> {
  let listening: Unlisten | null = null;
  return createStore<BackgroundTaskState>()((set, get) => {
    const change = (id: unknown, patch: (task: BackgroundTask) => Partial<BackgroundTask>) =>
      set({ tasks: get().tasks.map((task) => (task.id === str(id) ? { ...task, ...patch(task) } : task)) });
    return {
      tasks: [],
      read: IDLE,

      fetchTasks: async () => {
        if (get().read.status === 'idle') set({ read: LOADING });
        try {
          const answer = await deps.invoke<unknown>('list_background_tasks');
          set({ tasks: (Array.isArray(answer) ? answer : []).map(mapTask), read: READY });
        } catch (error) {
          set({ read: failedRead(error) });
        }
      },

      initialize: () => {
        if (listening) return listening;
        if (!deps.inShell()) return () => undefined;
        const offs = [
          deps.listen('bg-task-created', (p) => set({ tasks: [mapTask(row(p).task), ...get().tasks.filter((t) => t.id !== str(row(row(p).task).id))] })),
          deps.listen('bg-task-meta', (p) => change(row(p).id, () => ({ branchName: opt(row(p).branch_name), worktreePath: opt(row(p).worktree_path) }))),
          deps.listen('bg-task-log', (p) => change(row(p).id, (t) => ({ logTail: [...t.logTail, str(row(p).line)].slice(-LOG_LINES) }))),
          deps.listen('bg-task-progress', (p) =>
            change(row(p).id, (t) => ({ status: str(row(p).status) || t.status, progress: typeof row(p).progress === 'number' ? (row(p).progress as number) : t.progress, progressLabel: str(row(p).progress_label) })),
          ),
          deps.listen('bg-task-completed', (p) =>
            change(row(p).id, (t) => {
              const status = str(row(p).status);
              return { status, resultText: opt(row(p).result_text), errorMessage: opt(row(p).error_message), completedAt: nowIso(), progress: status === 'completed' ? 100 : t.progress };
            }),
          ),
        ];
        void get().fetchTasks();
        listening = () => {
          for (const off of offs) off();
          listening = null;
        };
        return listening;
      },

      getRootTasks: () => get().tasks.filter((t) => t.parentId === null),
      getChildTasks: (id) => get().tasks.filter((t) => t.parentId === id),
    };
  });
}
