// The interface's one list of remote jobs: the worker's events carry each job's newest state, and
// a fetch only adds the jobs the page has not heard of, so an older list never undoes an event.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { notAvailableText, type Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { addFetched, jobCompleted, jobFailed, jobProgress, jobReceived, withoutFinished, type MobileJob } from '../lib/mobileJobs';
import { failedRead, IDLE, LOADING, READY, type ReadState } from './readState';

export interface MobileJobState {
  jobs: MobileJob[];
  /**
   * Where the list fetch stands: "nothing queued" is only true once a fetch was answered, and a
   * failed one keeps its sentence (the page shows it; it is never a toast).
   */
  read: ReadState;
  initialize: () => void;
  fetchPendingJobs: () => Promise<void>;
  cancelJob: (id: string) => Promise<void>;
  clearCompleted: () => void;
}

export type MobileJobStore = StoreApi<MobileJobState>;

export function createMobileJobStore(deps: BridgeDeps): MobileJobStore {
  let listening: Unlisten[] | null = null;
  // The jobs "Clear finished" took off the list, which later fetches leave off.
  const dismissed = new Set<string>();

  return createStore<MobileJobState>()((set, get) => {
    const on = (event: string, reduce: (jobs: readonly MobileJob[], payload: unknown) => MobileJob[]) =>
      deps.listen(event, (payload) => set({ jobs: reduce(get().jobs, payload) }));

    return {
      jobs: [],
      read: IDLE,

      initialize: () => {
        if (listening !== null || !deps.inShell()) return;
        listening = [on('qir-job-received', jobReceived), on('qir-job-progress', jobProgress), on('qir-job-completed', jobCompleted), on('qir-job-failed', jobFailed)];
      },

      fetchPendingJobs: async () => {
        if (deps.isUnbuilt('get_pending_jobs')) {
          if (get().read.status !== 'unavailable') set({ read: failedRead(new Error(notAvailableText('get_pending_jobs'))) });
          return;
        }
        if (get().read.status === 'idle') set({ read: LOADING });
        try {
          const answer = await deps.invoke<unknown>('get_pending_jobs');
          set({ jobs: addFetched(get().jobs, answer, dismissed), read: READY });
        } catch (error) {
          // The jobs already listed stay; the failure is told above them.
          set({ read: failedRead(error) });
        }
      },

      cancelJob: async (id) => {
        try {
          await deps.invoke('cancel_job', { jobId: id });
          set({ jobs: get().jobs.map((job) => (job.id === id ? { ...job, status: 'cancelled' } : job)) });
        } catch {
          // Nothing changes on screen; the job goes on as the worker reports it.
        }
      },

      clearCompleted: () => {
        const kept = withoutFinished(get().jobs);
        for (const job of get().jobs) if (!kept.includes(job)) dismissed.add(job.id);
        set({ jobs: kept });
      },
    };
  });
}
