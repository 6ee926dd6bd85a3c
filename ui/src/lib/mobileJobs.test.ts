import { describe, expect, it } from 'vitest';
import {
  addFetched,
  deployAddress,
  isActiveJob,
  jobClosure,
  jobCompleted,
  jobFailed,
  jobProgress,
  jobReceived,
  jobStatusLabel,
  mapJobStatus,
  mergeRelay,
  originLine,
  relativeTime,
  relayAfterRead,
  relayOf,
  relayView,
  withoutFinished,
  type MobileJob,
} from './mobileJobs';

const job = (id: string, extra: Partial<MobileJob> = {}): MobileJob => ({
  id,
  prompt: `do ${id}`,
  jobType: 'chat',
  clientSlug: '',
  status: 'executing',
  requiresApproval: false,
  responseText: '',
  errorMessage: '',
  createdAt: '2026-12-18T10:00:00Z',
  origin: null,
  ...extra,
});

describe('a job status as the page shows it', () => {
  it.each([
    ['awaiting_approval', 'Needs approval'],
    ['executing', 'Running'],
    ['claimed', 'Running'],
    ['planning', 'Running'],
    ['approved', 'Running'],
    ['completed', 'Done'],
    ['failed', 'Failed'],
    ['cancelled', 'Cancelled'],
    ['pending', 'Queued'],
    ['something new', 'Queued'],
    [null, 'Queued'],
  ])('%j shows %s', (status, label) => {
    expect(jobStatusLabel(mapJobStatus(status))).toBe(label);
  });

  it('a status the page does not list reads as queued', () => {
    expect(jobStatusLabel('paused')).toBe('Queued');
  });
});

describe('where a job came from', () => {
  it.each([
    ['platform', 'Submitted by the Torvan platform'],
    ['phone', 'From your phone · end-to-end encrypted'],
    ['phone_legacy', 'From your phone · not end-to-end encrypted'],
    ['refused', 'Refused: not end-to-end encrypted by a paired phone'],
    ['satellite', ''],
    [null, ''],
  ])('%j: %j', (origin, line) => {
    expect(originLine(origin)).toBe(line);
  });
});

describe('how long ago a job was made', () => {
  const now = Date.parse('2026-12-18T12:00:00Z');
  it.each([
    ['2026-12-18T12:00:00Z', '0s ago'],
    ['2026-12-18T11:59:01Z', '59s ago'],
    ['2026-12-18T11:59:00Z', '1m ago'],
    ['2026-12-18T11:58:29Z', '2m ago'],
    ['2026-12-18T11:00:01Z', '60m ago'],
    ['2026-12-18T11:00:00Z', '1h ago'],
    ['2026-12-18T09:30:00Z', '3h ago'],
    ['2026-12-16T12:00:01Z', '48h ago'],
    ['2026-12-16T12:00:00Z', '2d ago'],
    ['2026-11-22T01:00:00Z', '26d ago'],
    ['2026-12-18 11:59:30', '30s ago'],
    ['2026-12-18T12:00:05Z', '0s ago'],
    ['yesterday', ''],
    ['', ''],
    ['2026-12-18T10:00', ''],
  ])('%j: %j', (createdAt, text) => {
    expect(relativeTime(createdAt, now)).toBe(text);
  });
});

describe('the worker events', () => {
  it('a received job is appended as running; received again it takes the new fields and keeps its streamed text', () => {
    const payload = { id: 'j1', prompt: 'Write the report', job_type: 'chat', client_slug: 'acme', requires_approval: true, created_at: '2026-12-18T10:00:00Z' };
    let jobs = jobReceived([], payload);
    expect(jobs).toEqual([job('j1', { prompt: 'Write the report', clientSlug: 'acme', requiresApproval: true })]);
    jobs = jobProgress(jobs, { id: 'j1', status: 'executing', response_text: 'Half of it' });
    jobs = jobReceived(jobs, { ...payload, prompt: 'Write the report again', origin: 'phone' });
    expect(jobs).toEqual([job('j1', { prompt: 'Write the report again', clientSlug: 'acme', requiresApproval: true, responseText: 'Half of it', origin: 'phone' })]);
  });

  it('progress without a status runs; completion and failure end the job', () => {
    const jobs = [job('a', { status: 'queued' }), job('b'), job('c')];
    const progressed = jobProgress(jobs, { id: 'a', response_text: 'started' });
    expect(progressed[0]).toMatchObject({ status: 'executing', responseText: 'started' });
    expect(jobProgress(jobs, { id: 'a', status: 'awaiting_approval' })[0]).toMatchObject({ status: 'awaiting', responseText: '' });
    expect(jobCompleted(jobs, { id: 'b', response_text: 'All done' })[1]).toMatchObject({ status: 'completed', responseText: 'All done' });
    expect(jobFailed(jobs, { id: 'c', error_message: 'No engine' })[2]).toMatchObject({ status: 'failed', errorMessage: 'No engine' });
    expect(jobCompleted(jobs, { id: 'unknown' })).toEqual(jobs);
  });
});

describe('the list fetch', () => {
  it('adds only the ids not listed, with the mapped status and empty texts for missing ones', () => {
    const shown = [job('a', { status: 'completed', responseText: 'done by an event' })];
    const fetched = [
      { id: 'a', prompt: 'do a', status: 'executing', response_text: '' },
      { id: 'b', prompt: 'do b', job_type: 'deploy', status: 'planning', created_at: '2026-12-18T10:00:00Z', origin: 'platform' },
      { id: 'b', prompt: 'twice' },
      { prompt: 'no id' },
    ];
    expect(addFetched(shown, fetched)).toEqual([
      shown[0],
      { id: 'b', prompt: 'do b', jobType: 'deploy', clientSlug: '', status: 'executing', requiresApproval: false, responseText: '', errorMessage: '', createdAt: '2026-12-18T10:00:00Z', origin: 'platform' },
    ]);
    expect(addFetched(shown, 'not a list')).toEqual(shown);
  });

  it('"Clear finished" drops completed, failed and cancelled jobs only', () => {
    const jobs = (['queued', 'awaiting', 'executing', 'completed', 'failed', 'cancelled'] as const).map((status) => job(status, { status }));
    expect(withoutFinished(jobs).map((j) => j.id)).toEqual(['queued', 'awaiting', 'executing']);
    expect(jobs.filter(isActiveJob).map((j) => j.id)).toEqual(['queued', 'awaiting', 'executing']);
  });
});

describe('the closing banner', () => {
  it.each<[string, MobileJob[], ReturnType<typeof jobClosure>]>([
    ['nothing', [], { tone: 'ready', title: 'The desktop worker is ready', description: '0 completed · 0 failed · 0 awaiting approval.' }],
    ['one running', [job('a'), job('b', { status: 'completed' })], { tone: 'neutral', title: '1 mobile job in progress', description: '1 completed · 0 failed · 0 awaiting approval.' }],
    ['two waiting', [job('a', { status: 'awaiting' }), job('b', { status: 'queued' })], { tone: 'neutral', title: '2 mobile jobs in progress', description: '0 completed · 0 failed · 1 awaiting approval.' }],
    ['a failure first', [job('a'), job('b', { status: 'failed' }), job('c', { status: 'failed' })], { tone: 'attention', title: '2 mobile jobs failed', description: '0 completed · 2 failed · 0 awaiting approval.' }],
  ])('%s', (_, jobs, closure) => {
    expect(jobClosure(jobs)).toEqual(closure);
  });
});

describe('the relay in words', () => {
  it.each<[string, unknown, ReturnType<typeof relayView>]>([
    [
      'one phone',
      { connected: true, e2e: 'v2', sessions: 1 },
      { connected: true, tone: 'ok', line: 'Relay connected · end-to-end encrypted with your paired phone. Only your phone and this computer can read jobs and approvals.' },
    ],
    [
      'three phones',
      { connected: true, e2e: 'v2', sessions: 3 },
      { connected: true, tone: 'ok', line: 'Relay connected · end-to-end encrypted with 3 paired phones. Only your phone and this computer can read jobs and approvals.' },
    ],
    [
      'legacy',
      { connected: true, e2e: 'legacy', sessions: 0 },
      {
        connected: true,
        tone: 'warn',
        line: 'Relay connected · encrypted with a key the server holds, not end-to-end. Pair your phone again from QIR Mobile to turn on end-to-end encryption.',
      },
    ],
    [
      'none',
      { connected: true, e2e: 'none', sessions: 0 },
      {
        connected: true,
        tone: 'warn',
        line: 'Relay connected · no phone is paired with end-to-end encryption, so nothing is sent to a phone. Pair one in Settings → General → Phone approvals.',
      },
    ],
    [
      'disconnected',
      { connected: false, e2e: 'none' },
      {
        connected: false,
        tone: 'warn',
        title: 'Relay disconnected — reconnecting',
        detail: 'The relay connection is down, so jobs queued from QIR Mobile will not arrive until it is back.',
        note: '',
      },
    ],
    [
      'fatal',
      { connected: false, fatal: true, detail: 'The relay endpoint answered 404.' },
      {
        connected: false,
        tone: 'danger',
        title: 'Your phone cannot reach this desktop',
        detail: 'The relay endpoint answered 404.',
        note: 'This needs fixing on the server, not here — the relay endpoint is missing. An empty list below means nothing could reach this desktop, not that nothing was sent.',
      },
    ],
  ])('%s', (_, answer, view) => {
    expect(relayView(relayOf(answer))).toEqual(view);
  });

  it('a "relay-status" payload goes over what was known; with nothing known it is not connected', () => {
    expect(mergeRelay(null, { fatal: true })).toMatchObject({ connected: false, fatal: true });
    const known = relayOf({ connected: false, e2e: 'v2', sessions: 2 });
    expect(mergeRelay(known, { connected: true, detail: '' })).toEqual({ connected: true, e2e: 'v2', sessions: 2, fatal: false, detail: '' });
    expect(mergeRelay(known, { connected: 'yes' })).toEqual(known);
  });

  it('a read keeps the reason the last event gave, and the events heard since it was asked for go over it', () => {
    const down = mergeRelay(relayOf({ connected: true, e2e: 'v2', sessions: 1 }), { connected: false, fatal: true, detail: 'The relay answered 404.' });
    const answer = { connected: true, e2e: 'v2', sessions: 3 };
    expect(relayAfterRead(down, answer, [])).toEqual({ connected: true, e2e: 'v2', sessions: 3, fatal: true, detail: 'The relay answered 404.' });
    expect(relayAfterRead(down, answer, [{ connected: false, fatal: true, detail: 'The relay answered 404.' }])).toEqual({
      connected: false,
      e2e: 'v2',
      sessions: 3,
      fatal: true,
      detail: 'The relay answered 404.',
    });
    expect(relayAfterRead(null, answer, [{ connected: false }, { connected: true, fatal: false, detail: '' }])).toEqual({ connected: true, e2e: 'v2', sessions: 3, fatal: false, detail: '' });
  });
});

describe('the deploy address saved', () => {
  it.each([
    ['', 'http://127.0.0.1:65432'],
    ['   ', 'http://127.0.0.1:65432'],
    ['  https://deploy.example.com  ', 'https://deploy.example.com'],
  ])('%j saves %j', (field, sent) => {
    expect(deployAddress(field)).toBe(sent);
  });
});
