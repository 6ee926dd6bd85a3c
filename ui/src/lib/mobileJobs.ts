// Rules of the remote jobs that reach this desktop from the phone or the platform: their
// statuses and origins as the page words them, how the worker's events and the list fetch
// change the list, the relay's state in words, and the closing banner.
import { readTime } from './times';

export type JobStatus = 'queued' | 'awaiting' | 'executing' | 'completed' | 'failed' | 'cancelled';
export type JobOrigin = 'platform' | 'phone' | 'phone_legacy' | 'refused';

export interface MobileJob {
  id: string;
  prompt: string;
  jobType: string;
  clientSlug: string;
  status: JobStatus;
  requiresApproval: boolean;
  responseText: string;
  errorMessage: string;
  createdAt: string;
  origin: JobOrigin | null;
}

const fields = (value: unknown): Record<string, unknown> => (typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The page's status of a job from the back end's: anything it does not know waits as queued. */
export function mapJobStatus(status: unknown): JobStatus {
  switch (status) {
    case 'awaiting_approval':
      return 'awaiting';
    case 'executing':
    case 'claimed':
    case 'planning':
    case 'approved':
      return 'executing';
    case 'completed':
    case 'failed':
    case 'cancelled':
      return status;
    default:
      return 'queued';
  }
}

const STATUS_LABELS: Readonly<Record<JobStatus, string>> = {
  queued: 'Queued',
  awaiting: 'Needs approval',
  executing: 'Running',
  completed: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

export function jobStatusLabel(status: string): string {
  return STATUS_LABELS[status as JobStatus] ?? STATUS_LABELS.queued;
}

const ORIGIN_LINES: Readonly<Record<JobOrigin, string>> = {
  platform: 'Submitted by the Torvan platform',
  phone: 'From your phone · end-to-end encrypted',
  phone_legacy: 'From your phone · not end-to-end encrypted',
  refused: 'Refused: not end-to-end encrypted by a paired phone',
};

function originOf(value: unknown): JobOrigin | null {
  return typeof value === 'string' && value in ORIGIN_LINES ? (value as JobOrigin) : null;
}

/** Where the job came from, in words; empty for an origin the page does not know. */
export function originLine(origin: string | null): string {
  return origin !== null && origin in ORIGIN_LINES ? ORIGIN_LINES[origin as JobOrigin] : '';
}

/**
 * "{n}s ago", "{m}m ago", "{h}h ago" up to two days, then "{d}d ago", from `createdAt` to
 * `now`; empty for an unreadable time. Hours past two days are hard to read ("635h ago").
 */
export function relativeTime(createdAt: string, now: number): string {
  const at = readTime(createdAt);
  if (at === null) return '';
  const seconds = Math.max(0, (now - at) / 1000);
  if (seconds < 60) return `${Math.floor(seconds)}s ago`;
  if (seconds < 3600) return `${Math.round(seconds / 60)}m ago`;
  if (seconds < 48 * 3600) return `${Math.round(seconds / 3600)}h ago`;
  return `${Math.round(seconds / 86_400)}d ago`;
}

export function isActiveJob(job: MobileJob): boolean {
  return job.status === 'executing' || job.status === 'queued' || job.status === 'awaiting';
}

export function isDeploy(job: MobileJob): boolean {
  return job.jobType.toLowerCase() === 'deploy';
}

/** "qir-job-received": a running job, or the listed one with the new fields and its streamed text kept. */
export function jobReceived(jobs: readonly MobileJob[], payload: unknown): MobileJob[] {
  const from = fields(payload);
  const id = textOf(from.id);
  if (id === '') return [...jobs];
  const received: MobileJob = {
    id,
    prompt: textOf(from.prompt),
    jobType: textOf(from.job_type),
    clientSlug: textOf(from.client_slug),
    status: 'executing',
    requiresApproval: from.requires_approval === true,
    responseText: '',
    errorMessage: '',
    createdAt: textOf(from.created_at),
    origin: originOf(from.origin),
  };
  const at = jobs.findIndex((job) => job.id === id);
  if (at < 0) return [...jobs, received];
  const next = [...jobs];
  next[at] = { ...received, responseText: (jobs[at] as MobileJob).responseText };
  return next;
}

function changed(jobs: readonly MobileJob[], payload: unknown, change: (job: MobileJob, from: Record<string, unknown>) => MobileJob): MobileJob[] {
  const from = fields(payload);
  const id = textOf(from.id);
  return jobs.map((job) => (job.id === id ? change(job, from) : job));
}

/** "qir-job-progress": the new status (running when it gives none) and the text so far. */
export function jobProgress(jobs: readonly MobileJob[], payload: unknown): MobileJob[] {
  return changed(jobs, payload, (job, from) => ({
    ...job,
    status: typeof from.status === 'string' ? mapJobStatus(from.status) : 'executing',
    responseText: typeof from.response_text === 'string' ? from.response_text : job.responseText,
  }));
}

/** "qir-job-completed": done, with its answer. */
export function jobCompleted(jobs: readonly MobileJob[], payload: unknown): MobileJob[] {
  return changed(jobs, payload, (job, from) => ({ ...job, status: 'completed', responseText: typeof from.response_text === 'string' ? from.response_text : job.responseText }));
}

/** "qir-job-failed": failed, with its error. */
export function jobFailed(jobs: readonly MobileJob[], payload: unknown): MobileJob[] {
  return changed(jobs, payload, (job, from) => ({ ...job, status: 'failed', errorMessage: textOf(from.error_message) }));
}

/** One job of `get_pending_jobs`, or null without an id. */
export function listedJob(value: unknown): MobileJob | null {
  const from = fields(value);
  const id = textOf(from.id);
  if (id === '') return null;
  return {
    id,
    prompt: textOf(from.prompt),
    jobType: textOf(from.job_type),
    clientSlug: textOf(from.client_slug),
    status: mapJobStatus(from.status),
    requiresApproval: from.requires_approval === true,
    responseText: textOf(from.response_text),
    errorMessage: textOf(from.error_message),
    createdAt: textOf(from.created_at),
    origin: originOf(from.origin),
  };
}

/**
 * The fetched jobs not listed yet, appended; a listed job stays as it is, since the events that
 * changed it are newer than the list. A dismissed job (cleared from the list) is not listed
 * again: the account service goes on listing it for a while.
 */
export function addFetched(jobs: readonly MobileJob[], answer: unknown, dismissed: ReadonlySet<string> = new Set()): MobileJob[] {
  const known = new Set([...dismissed, ...jobs.map((job) => job.id)]);
  const added: MobileJob[] = [];
  for (const value of Array.isArray(answer) ? answer : []) {
    const job = listedJob(value);
    if (job === null || known.has(job.id)) continue;
    known.add(job.id);
    added.push(job);
  }
  return added.length === 0 ? [...jobs] : [...jobs, ...added];
}

/** The list without completed, failed and cancelled jobs. */
export function withoutFinished(jobs: readonly MobileJob[]): MobileJob[] {
  return jobs.filter(isActiveJob);
}

// ---- the closing banner ----

export interface JobClosure {
  tone: 'ready' | 'attention' | 'neutral';
  title: string;
  description: string;
}

const jobsWord = (count: number) => `${count} mobile job${count === 1 ? '' : 's'}`;

export function jobClosure(jobs: readonly MobileJob[]): JobClosure {
  const count = (status: JobStatus) => jobs.filter((job) => job.status === status).length;
  const failed = count('failed');
  const active = jobs.filter(isActiveJob).length;
  const description = `${count('completed')} completed · ${failed} failed · ${count('awaiting')} awaiting approval.`;
  if (failed > 0) return { tone: 'attention', title: `${jobsWord(failed)} failed`, description };
  if (active > 0) return { tone: 'neutral', title: `${jobsWord(active)} in progress`, description };
  return { tone: 'ready', title: 'The desktop worker is ready', description };
}

// ---- the relay ----

export interface RelayStatus {
  connected: boolean;
  /** "v2", "legacy" or "none"; empty when not reported. */
  e2e: string;
  sessions: number;
  fatal: boolean;
  detail: string;
}

function relayFields(value: unknown): Partial<RelayStatus> {
  const from = fields(value);
  const read: Partial<RelayStatus> = {};
  if (typeof from.connected === 'boolean') read.connected = from.connected;
  if (typeof from.e2e === 'string') read.e2e = from.e2e;
  if (typeof from.sessions === 'number' && Number.isFinite(from.sessions)) read.sessions = from.sessions;
  if (typeof from.fatal === 'boolean') read.fatal = from.fatal;
  if (typeof from.detail === 'string') read.detail = from.detail;
  return read;
}

const NO_RELAY: RelayStatus = { connected: false, e2e: '', sessions: 0, fatal: false, detail: '' };

/** The answer of `relay_status`. */
export function relayOf(answer: unknown): RelayStatus {
  return { ...NO_RELAY, ...relayFields(answer) };
}

/** A "relay-status" payload over what was known (not connected when nothing was). */
export function mergeRelay(current: RelayStatus | null, payload: unknown): RelayStatus {
  return { ...(current ?? NO_RELAY), ...relayFields(payload) };
}

/**
 * A `relay_status` answer over what is shown. The answer does not carry why the relay stopped,
 * so the last event's reason stays; and the events heard since the read was asked for are newer
 * than its answer, so they go over it again.
 */
export function relayAfterRead(current: RelayStatus | null, answer: unknown, heardSinceAsked: readonly unknown[]): RelayStatus {
  const read = { ...relayOf(answer), fatal: current?.fatal ?? false, detail: current?.detail ?? '' };
  return heardSinceAsked.reduce<RelayStatus>((status, payload) => mergeRelay(status, payload), read);
}

export type RelayView =
  | { connected: true; tone: 'ok' | 'warn'; line: string }
  | { connected: false; tone: 'warn' | 'danger'; title: string; detail: string; note: string };

const RELAY_DOWN = 'The relay connection is down, so jobs queued from QIR Mobile will not arrive until it is back.';
const RELAY_MISSING =
  'This needs fixing on the server, not here — the relay endpoint is missing. An empty list below means nothing could reach this desktop, not that nothing was sent.';

/** The relay's state in words. */
export function relayView(status: RelayStatus): RelayView {
  if (status.connected) {
    if (status.e2e === 'v2') {
      const phones = status.sessions === 1 ? 'your paired phone' : `${status.sessions} paired phones`;
      return { connected: true, tone: 'ok', line: `Relay connected · end-to-end encrypted with ${phones}. Only your phone and this computer can read jobs and approvals.` };
    }
    if (status.e2e === 'legacy') {
      return {
        connected: true,
        tone: 'warn',
        line: 'Relay connected · encrypted with a key the server holds, not end-to-end. Pair your phone again from QIR Mobile to turn on end-to-end encryption.',
      };
    }
    return {
      connected: true,
      tone: 'warn',
      line: 'Relay connected · no phone is paired with end-to-end encryption, so nothing is sent to a phone. Pair one in Settings → General → Phone approvals.',
    };
  }
  return {
    connected: false,
    tone: status.fatal ? 'danger' : 'warn',
    title: status.fatal ? 'Your phone cannot reach this desktop' : 'Relay disconnected — reconnecting',
    detail: status.detail !== '' ? status.detail : RELAY_DOWN,
    note: status.fatal ? RELAY_MISSING : '',
  };
}

// ---- deployments ----

/** Where the deploy service listens unless the owner names another address. */
export const DEFAULT_DEPLOYER_URL = 'http://127.0.0.1:65432';

/** The address a save sends: the field trimmed, or the default when it is empty. */
export function deployAddress(field: string): string {
  const trimmed = field.trim();
  return trimmed === '' ? DEFAULT_DEPLOYER_URL : trimmed;
}
