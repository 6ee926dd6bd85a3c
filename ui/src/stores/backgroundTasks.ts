// The interface's one list of background tasks. Events carry each task's newest state; a
// fetch fills in what the page missed, without undoing what events already said.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import {
  childTasks,
  isActive,
  mergeFetched,
  rootTasks,
  taskCompleted,
  taskCreated,
  taskLog,
  taskMeta,
  taskOf,
  taskProgress,
  type BackgroundTask,
} from '../lib/backgroundTasks';

export interface BackgroundTaskState {
  tasks: BackgroundTask[];
  /** Whether a fetch has been answered at least once. */
  loaded: boolean;
  initialize: () => Promise<void>;
  fetchTasks: () => Promise<void>;
  /** Queues a task that runs `prompt` on `engine`; `split` lets the back end cut it into parallel parts. */
  queueTask: (task: { title: string; prompt: string; workspaceId: string | null; engine: string; split: boolean }) => Promise<void>;
  cancelTask: (id: string) => Promise<void>;
  dismissTask: (id: string) => Promise<void>;
  clearCompleted: () => void;
  getRootTasks: () => BackgroundTask[];
  getChildTasks: (id: string) => BackgroundTask[];
}

export type BackgroundTaskStore = StoreApi<BackgroundTaskState>;

export interface BackgroundTaskDeps extends BridgeDeps {
  now: () => number;
}

export function createBackgroundTaskStore(deps: BackgroundTaskDeps): BackgroundTaskStore {
  let listening: Unlisten[] | null = null;
  // Put away on screen for the page's life: the back end keeps listing a dismissed task, and
  // clearing finished tasks sends nothing at all.
  const hidden = new Set<string>();
  // Tasks that events spoke of since the newest fetch was sent: its answer may have been read
  // before those events, which carry the newer state.
  const touched = new Set<string>();
  let fetchNumber = 0;

  return createStore<BackgroundTaskState>()((set, get) => {
    const on = (event: string, reduce: (tasks: BackgroundTask[], payload: unknown) => BackgroundTask[]) =>
      deps.listen(event, (payload) => {
        const p = (payload ?? {}) as { id?: unknown; task?: { id?: unknown } };
        const id = event === 'bg-task-created' ? p.task?.id : p.id;
        if (typeof id === 'string') touched.add(id);
        set({ tasks: reduce(get().tasks, payload) });
      });

    return {
      tasks: [],
      loaded: false,

      initialize: async () => {
        if (listening === null && deps.inShell()) {
          listening = [
            on('bg-task-created', taskCreated),
            on('bg-task-meta', taskMeta),
            on('bg-task-log', taskLog),
            on('bg-task-progress', taskProgress),
            on('bg-task-completed', (tasks, payload) => taskCompleted(tasks, payload, new Date(deps.now()).toISOString())),
          ];
        }
        await get().fetchTasks();
      },

      fetchTasks: async () => {
        if (deps.isUnbuilt('list_background_tasks')) return;
        const number = ++fetchNumber;
        touched.clear();
        try {
          const answer = await deps.invoke<unknown>('list_background_tasks');
          // An older fetch answering after a newer one was sent says less than the newer will.
          if (number !== fetchNumber) return;
          const fetched = (Array.isArray(answer) ? answer : []).map(taskOf).filter((task): task is BackgroundTask => task !== null);
          set({ tasks: mergeFetched(fetched, get().tasks, hidden, touched), loaded: true });
        } catch {
          // The list keeps what it showed.
        }
      },

      queueTask: async ({ title, prompt, workspaceId, engine, split }) => {
        await deps.invoke('queue_background_task', { title, prompt, workspaceId, engine, split });
      },

      cancelTask: async (id) => {
        try {
          await deps.invoke('cancel_background_task', { taskId: id });
          set({ tasks: get().tasks.map((task) => (task.id === id ? { ...task, status: 'cancelled' } : task)) });
        } catch {
          // Nothing changes on screen.
        }
      },

      dismissTask: async (id) => {
        try {
          await deps.invoke('dismiss_task', { taskId: id });
          hidden.add(id);
          set({ tasks: get().tasks.filter((task) => task.id !== id) });
        } catch {
          // Nothing changes on screen.
        }
      },

      clearCompleted: () => {
        const kept: BackgroundTask[] = [];
        for (const task of get().tasks) {
          if (isActive(task.status)) kept.push(task);
          else hidden.add(task.id);
        }
        set({ tasks: kept });
      },

      getRootTasks: () => rootTasks(get().tasks),
      getChildTasks: (id) => childTasks(get().tasks, id),
    };
  });
}
