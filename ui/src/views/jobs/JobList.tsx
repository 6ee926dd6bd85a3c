// The remote jobs of this desktop, active first, each as a card of one height so that ten
// thousand of them scroll like ten.
import { isActiveJob, isDeploy, jobStatusLabel, originLine, relativeTime, type MobileJob } from '../../lib/mobileJobs';
import type { ReadState } from '../../stores/readState';
import { mobileJobStore } from '../../stores/live';
import { ReadFailure } from '../../controls/NotAvailable';
import { VirtualList } from '../../controls/VirtualList';
import { Waiting } from '../code/parts';

export const JOB_ROW_PX = 176;
const LIST_MAX_PX = 640;

function JobCard({ job, now }: { job: MobileJob; now: number }) {
  const origin = originLine(job.origin);
  const when = relativeTime(job.createdAt, now);
  return (
    <article aria-label={`Job ${job.id}`} className="mb-2 flex h-[168px] flex-col overflow-hidden rounded-xl border border-qir-border bg-qir-surface p-3" data-testid="job-card" data-job-id={job.id}>
      <div className="flex flex-wrap items-center gap-2 text-xs text-qir-text-muted">
        <span className="font-semibold text-qir-text" data-testid="job-status">
          {jobStatusLabel(job.status)}
        </span>
        {isDeploy(job) && <span className="qir-code-badge is-indigo">Deploy</span>}
        {job.clientSlug && <span>{job.clientSlug}</span>}
        {when && <span>{when}</span>}
        {origin && <span data-testid="job-origin">{origin}</span>}
        <span className="flex-1" />
        {isActiveJob(job) && (
          <button type="button" className="qir-secondary-button text-xs" aria-label={`Cancel job ${job.id}`} onClick={() => void mobileJobStore.getState().cancelJob(job.id)}>
            Cancel
          </button>
        )}
      </div>
      <p className="mt-1 line-clamp-2 text-sm text-qir-text">{job.prompt}</p>
      {job.responseText && (
        <div role="group" aria-label={`Answer of job ${job.id}`} tabIndex={0} className="mt-1 min-h-0 shrink overflow-auto whitespace-pre-wrap rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-xs text-qir-text">
          {job.responseText}
        </div>
      )}
      {job.errorMessage && (
        <p className="mt-1 line-clamp-2 text-xs" style={{ color: 'var(--danger-strong)' }} data-testid="job-error">
          {job.errorMessage}
        </p>
      )}
    </article>
  );
}

function JobSection({ title, jobs, now }: { title: string; jobs: MobileJob[]; now: number }) {
  if (jobs.length === 0) return null;
  const id = `jobs-${title.toLowerCase()}`;
  return (
    <section aria-labelledby={id} className="flex flex-col gap-2">
      <h3 id={id} className="text-sm font-semibold text-qir-text">
        {title}
      </h3>
      <VirtualList items={jobs} rowHeight={JOB_ROW_PX} maxHeight={LIST_MAX_PX} rowKey={(job) => job.id} label={`${title} jobs`} testId={id} renderRow={(job) => <JobCard job={job} now={now} />} />
    </section>
  );
}

export function JobList({ jobs, read, now }: { jobs: MobileJob[]; read: ReadState; now: number }) {
  const active = jobs.filter(isActiveJob);
  const finished = jobs.filter((job) => !isActiveJob(job));
  const failure = read.status === 'failed' || read.status === 'unavailable' ? read.error : null;
  return (
    <div className="flex flex-col gap-3" data-testid="job-list">
      {failure !== null && <ReadFailure title="Jobs" error={failure} />}
      {jobs.length === 0 && read.status === 'ready' && (
        <div className="rounded-xl border border-dashed border-qir-border p-6 text-center" data-testid="jobs-empty">
          <p className="text-sm font-semibold text-qir-text">Nothing queued.</p>
          <p className="mt-1 text-sm text-qir-text-muted">Queue a job from QIR Mobile and it will appear here within about 10 seconds.</p>
        </div>
      )}
      {jobs.length === 0 && (read.status === 'loading' || read.status === 'idle') && <Waiting label="Loading jobs…" />}
      <JobSection title="Active" jobs={active} now={now} />
      <JobSection title="Finished" jobs={finished} now={now} />
    </div>
  );
}
