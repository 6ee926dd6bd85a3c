import { describe, expect, it } from 'vitest';
import { ScriptedBridge } from '../testing/scriptedBridge';
import { createMobileJobStore, type MobileJobStore } from './mobileJobs';

function listed(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    prompt: `do ${id}`,
    job_type: 'chat',
    client_slug: '',
    status: 'pending',
    requires_approval: false,
    response_text: '',
    error_message: '',
    created_at: '2026-12-18T10:00:00Z',
    origin: 'platform',
    ...extra,
  };
}

function harness(): { bridge: ScriptedBridge; store: MobileJobStore } {
  const bridge = new ScriptedBridge();
  return { bridge, store: createMobileJobStore(bridge.deps()) };
}

describe('the mobile-jobs store', () => {
  it('initialize subscribes to the four job events once', () => {
    const { bridge, store } = harness();
    store.getState().initialize();
    store.getState().initialize();
    bridge.emit('qir-job-received', { id: 'a', prompt: 'one', job_type: 'chat', client_slug: '', requires_approval: false, created_at: '2026-12-18T10:00:00Z' });
    bridge.emit('qir-job-received', { id: 'b', prompt: 'two', job_type: 'chat', client_slug: '', requires_approval: false, created_at: '2026-12-18T10:00:00Z' });
    bridge.emit('qir-job-progress', { id: 'a', status: 'executing', response_text: 'partial' });
    bridge.emit('qir-job-completed', { id: 'a', response_text: 'whole' });
    bridge.emit('qir-job-failed', { id: 'b', error_message: 'no engine' });
    expect(store.getState().jobs.map((job) => [job.id, job.status, job.responseText, job.errorMessage])).toEqual([
      ['a', 'completed', 'whole', ''],
      ['b', 'failed', '', 'no engine'],
    ]);
  });

  it('a job received again keeps the text already streamed', () => {
    const { bridge, store } = harness();
    store.getState().initialize();
    const received = { id: 'a', prompt: 'Write it', job_type: 'chat', client_slug: 'acme', requires_approval: false, created_at: '2026-12-18T10:00:00Z' };
    bridge.emit('qir-job-received', received);
    bridge.emit('qir-job-progress', { id: 'a', status: 'executing', response_text: 'First lines' });
    bridge.emit('qir-job-received', { ...received, origin: 'phone' });
    expect(store.getState().jobs).toMatchObject([{ id: 'a', responseText: 'First lines', origin: 'phone', status: 'executing' }]);
  });

  it('a fetch adds only new ids: what events said of a listed job stands', async () => {
    const { bridge, store } = harness();
    store.getState().initialize();
    bridge.on('get_pending_jobs', [listed('a', { status: 'executing' })]);
    await store.getState().fetchPendingJobs();
    bridge.emit('qir-job-completed', { id: 'a', response_text: 'done' });
    // The list was read before the completion reached it.
    let answer: (value: unknown) => void = () => undefined;
    bridge.on('get_pending_jobs', () => new Promise((done) => (answer = done)));
    const fetching = store.getState().fetchPendingJobs();
    bridge.emit('qir-job-received', { id: 'c', prompt: 'live', job_type: 'chat', client_slug: '', requires_approval: false, created_at: '2026-12-18T10:00:00Z' });
    answer([listed('a', { status: 'executing' }), listed('b', { status: 'awaiting_approval' }), listed('c', { status: 'pending' })]);
    await fetching;
    expect(store.getState().jobs.map((job) => [job.id, job.status, job.responseText])).toEqual([
      ['a', 'completed', 'done'],
      ['c', 'executing', ''],
      ['b', 'awaiting', ''],
    ]);
  });

  it('"Nothing queued" waits for an answer: a failed fetch keeps its sentence and the listed jobs, without a toast', async () => {
    const { bridge, store } = harness();
    expect(store.getState().read.status).toBe('idle');
    bridge.on('get_pending_jobs', ScriptedBridge.fail('Failed to fetch jobs (502 Bad Gateway): upstream down'));
    await store.getState().fetchPendingJobs();
    expect(store.getState()).toMatchObject({ jobs: [], read: { status: 'failed', error: 'Failed to fetch jobs (502 Bad Gateway): upstream down' } });
    bridge.on('get_pending_jobs', [listed('a')]);
    await store.getState().fetchPendingJobs();
    expect(store.getState().read).toEqual({ status: 'ready', error: null });
    bridge.on('get_pending_jobs', ScriptedBridge.fail('Not authenticated'));
    await store.getState().fetchPendingJobs();
    expect(store.getState()).toMatchObject({ jobs: [{ id: 'a' }], read: { status: 'failed', error: 'Not authenticated' } });
    expect(bridge.toasts).toEqual([]);
  });

  it('while the list is not built the read says so and nothing more is asked', async () => {
    const { bridge, store } = harness();
    await store.getState().fetchPendingJobs();
    await store.getState().fetchPendingJobs();
    expect(store.getState().read).toEqual({ status: 'unavailable', error: 'get_pending_jobs is not available yet.' });
    expect(bridge.callsOf('get_pending_jobs')).toEqual([]);
    expect(bridge.toasts).toEqual([]);
  });

  it('cancel marks the job cancelled once the back end took it; a refused cancel changes nothing', async () => {
    const { bridge, store } = harness();
    bridge.on('get_pending_jobs', [listed('a'), listed('b')]);
    await store.getState().fetchPendingJobs();
    bridge.on('cancel_job', ScriptedBridge.fail('Failed to cancel job (409 Conflict): already done'));
    await store.getState().cancelJob('a');
    expect(store.getState().jobs[0]?.status).toBe('queued');
    bridge.on('cancel_job', null);
    await store.getState().cancelJob('a');
    expect(store.getState().jobs.map((job) => job.status)).toEqual(['cancelled', 'queued']);
    expect(bridge.callsOf('cancel_job')).toEqual([{ jobId: 'a' }, { jobId: 'a' }]);
  });

  it('"Clear finished" drops completed, failed and cancelled jobs and keeps the rest in order', async () => {
    const { bridge, store } = harness();
    const statuses = ['completed', 'pending', 'failed', 'executing', 'cancelled', 'awaiting_approval'];
    bridge.on('get_pending_jobs', statuses.map((status, i) => listed(`j${i}`, { status })));
    await store.getState().fetchPendingJobs();
    store.getState().clearCompleted();
    expect(store.getState().jobs.map((job) => job.id)).toEqual(['j1', 'j3', 'j5']);
  });

  it('the jobs cleared, a cancelled one among them, stay off the list when the next fetch still lists them', async () => {
    const { bridge, store } = harness();
    bridge.on('get_pending_jobs', [listed('done', { status: 'completed' }), listed('mine'), listed('live')]);
    await store.getState().fetchPendingJobs();
    bridge.on('cancel_job', null);
    await store.getState().cancelJob('mine');
    store.getState().clearCompleted();
    // The account service lists the cancelled job as pending until its worker notices.
    bridge.on('get_pending_jobs', [listed('done', { status: 'completed' }), listed('mine'), listed('live'), listed('new')]);
    await store.getState().fetchPendingJobs();
    expect(store.getState().jobs.map((job) => [job.id, job.status])).toEqual([
      ['live', 'queued'],
      ['new', 'queued'],
    ]);
  });
});
