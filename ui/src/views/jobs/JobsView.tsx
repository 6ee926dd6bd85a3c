// /jobs: the work that reaches this desktop from outside. Kestrum Lite runs for the active
// workspace, the relay to the phone, where deployments go, and the remote jobs the phone or the
// platform queued, which the desktop claims, runs and reports back.
import { useEffect, useState } from 'react';
import { isActiveJob, jobClosure } from '../../lib/mobileJobs';
import { isUnbuilt } from '../../platform/bridge';
import { WorkflowClosure, type ClosureAction } from '../../controls/WorkflowClosure';
import { mobileJobStore, useMobileJobs } from '../../stores/live';
import { DeploymentsCard } from './DeploymentsCard';
import { JobList } from './JobList';
import { KestrumLitePanel } from './KestrumLitePanel';
import { RelayBlock } from './RelayBlock';

export const JOBS_POLL_MS = 15_000;

export default function JobsView() {
  const jobs = useMobileJobs((s) => s.jobs);
  const read = useMobileJobs((s) => s.read);
  // Relative times move on with each poll.
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    const store = mobileJobStore.getState();
    store.initialize();
    void store.fetchPendingJobs();
    const timer = setInterval(() => {
      if (isUnbuilt('get_pending_jobs')) {
        clearInterval(timer);
        return;
      }
      setNow(Date.now());
      void mobileJobStore.getState().fetchPendingJobs();
    }, JOBS_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const finished = jobs.some((job) => !isActiveJob(job));
  const clear = () => mobileJobStore.getState().clearCompleted();
  const closure = jobClosure(jobs);
  const actions: ClosureAction[] = [{ label: 'Check now', primary: true, onClick: () => void mobileJobStore.getState().fetchPendingJobs() }];
  if (finished) actions.push({ label: 'Clear finished', onClick: clear });

  return (
    <div className="qir-page-scroll" data-testid="jobs-view">
      <div className="mx-auto flex w-full max-w-5xl flex-col gap-4">
        <header className="flex flex-wrap items-start gap-3">
          <div className="min-w-0 flex-1">
            <h1 className="qir-page-title text-qir-text">Mobile Jobs</h1>
            <p className="text-sm text-qir-text-muted">Work queued from your phone. This desktop claims it, runs it on your active engine, and reports progress back to the app.</p>
          </div>
          {finished && (
            <button type="button" className="qir-secondary-button" onClick={clear}>
              Clear finished
            </button>
          )}
        </header>
        <KestrumLitePanel />
        <RelayBlock />
        <DeploymentsCard />
        <JobList jobs={jobs} read={read} now={now} />
        <WorkflowClosure
          id="mobile-job-status"
          tone={closure.tone}
          title={closure.title}
          description={closure.description}
          detail="QIR checks for newly queued mobile work every 15 seconds and also listens for live worker events."
          actions={actions}
          announce
        />
      </div>
    </div>
  );
}
