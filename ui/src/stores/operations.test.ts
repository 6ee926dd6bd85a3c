// The dashboard's operation stores against a scripted bridge.
import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createBackgroundTaskStore } from './backgroundTasks';
import { createCognitiveStore } from './cognitive';
import { createComposerStore } from './composer';
import { createDelegationStore } from './delegation';
import { createRadarStore } from './radar';
import { createRewindStore } from './rewind';

describe('radar store', () => {
  it('maps sources and alerts, puts a "radar-alert" on top, and acknowledges', async () => {
    const bridge = new ScriptedBridge()
      .on('radar_list_sources', [{ id: 's1', source_type: 'rss', name: 'Rivals', url: 'https://r.example', config_json: '{}', check_interval_hours: 6, enabled: 1, created_at: 't' }])
      .on('radar_get_alerts', [{ id: 'a1', source_id: 's1', title: 'Price cut', acknowledged: 0, created_at: 't' }])
      .on('radar_acknowledge_alert', null);
    const store = createRadarStore(bridge.deps());
    store.getState().initEvents();
    await Promise.all([store.getState().fetchSources(), store.getState().fetchAlerts(true)]);
    expect(bridge.callsOf('radar_get_alerts')).toEqual([{ unacknowledgedOnly: true, limit: 50 }]);
    expect(store.getState().sources[0]).toMatchObject({ sourceType: 'rss', checkIntervalHours: 6, enabled: true });
    expect(store.getState().alerts[0]).toMatchObject({ id: 'a1', severity: 'info', acknowledged: false });
    bridge.emit('radar-alert', { id: 'a2', source_id: 's1', severity: 'warning', title: 'New product' });
    expect(store.getState().alerts.map((a) => a.id)).toEqual(['a2', 'a1']);
    await store.getState().acknowledgeAlert('a1');
    expect(bridge.callsOf('radar_acknowledge_alert')).toEqual([{ alertId: 'a1' }]);
    expect(store.getState().alerts.find((a) => a.id === 'a1')?.acknowledged).toBe(true);
  });

  it('keeps a failure apart from "not available yet", and clears loading', async () => {
    const bridge = new ScriptedBridge().on('radar_list_sources', ScriptedBridge.fail('database is locked'));
    const store = createRadarStore(bridge.deps());
    await store.getState().fetchSources();
    await store.getState().fetchAlerts();
    expect(store.getState().sourcesRead).toEqual({ status: 'failed', error: 'database is locked' });
    expect(store.getState().alertsRead).toEqual({ status: 'unavailable', error: 'radar_get_alerts is not available yet.' });
    expect(store.getState().isLoading).toBe(false);
  });

  it('updateSource copies only the given fields', async () => {
    const bridge = new ScriptedBridge().on('radar_list_sources', [{ id: 's1', check_interval_hours: 6, config_json: '{}', enabled: true }]).on('radar_update_source', null);
    const store = createRadarStore(bridge.deps());
    await store.getState().fetchSources();
    await store.getState().updateSource('s1', { interval: 12 });
    expect(store.getState().sources[0]).toMatchObject({ checkIntervalHours: 12, configJson: '{}', enabled: true });
  });
});

describe('delegation store', () => {
  const session = (id: string, status: string) => ({ id, title: id, status, action_count: 2, expires_at: 't', permission_boundary: { allowed_tools: ['a'] } });

  it('takes the first active session, refetches on "delegation-action-logged" and after a revoke', async () => {
    let sessions = [session('old', 'completed'), session('now', 'active')];
    const bridge = new ScriptedBridge().on('delegation_get_sessions', () => sessions).on('delegation_revoke', () => {
      sessions = sessions.map((s) => ({ ...s, status: s.status === 'active' ? 'revoked' : s.status }));
      return null;
    });
    const store = createDelegationStore(bridge.deps());
    store.getState().initEvents();
    await store.getState().fetchSessions();
    expect(store.getState().active?.id).toBe('now');
    bridge.emit('delegation-action-logged', null);
    await settle();
    expect(bridge.callsOf('delegation_get_sessions')).toHaveLength(2);
    await store.getState().revokeDelegation('now');
    expect(bridge.callsOf('delegation_revoke')).toEqual([{ sessionId: 'now' }]);
    expect(store.getState().active).toBeNull();
  });
});

describe('composer store', () => {
  it('records, generates and saves; reset clears everything', async () => {
    const bridge = new ScriptedBridge()
      .on('composer_start', null)
      .on('composer_stop', { id: 'c1', actions: [{ kind: 'click' }] })
      .on('composer_generate', { manifest: { name: 'Invoices', description: 'Sends them' }, procedures: [1], parameters: [], commands: [1, 2] })
      .on('composer_save', null);
    const store = createComposerStore(bridge.deps());
    await store.getState().startRecording('Invoices');
    expect(store.getState().isRecording).toBe(true);
    const session = await store.getState().stopRecording();
    expect(store.getState()).toMatchObject({ isRecording: false, session: { id: 'c1' } });
    await store.getState().generate(session!);
    expect(JSON.parse(bridge.callsOf('composer_generate')[0]?.sessionJson as string)).toMatchObject({ id: 'c1' });
    expect(store.getState().pack?.manifest.name).toBe('Invoices');
    expect(await store.getState().save(store.getState().pack!)).toBe(true);
    store.getState().reset();
    expect(store.getState()).toMatchObject({ isRecording: false, isGenerating: false, isSaving: false, session: null, pack: null });
  });

  it('a failed call leaves the store as it was, flags cleared, with its sentence', async () => {
    const bridge = new ScriptedBridge().on('composer_start', null).on('composer_stop', ScriptedBridge.fail('No active session'));
    const store = createComposerStore(bridge.deps());
    await store.getState().startRecording('x');
    await store.getState().stopRecording();
    expect(store.getState()).toMatchObject({ isRecording: true, session: null, error: 'No active session', unavailable: false });
    const saved = await store.getState().save({ manifest: { name: '', description: '' }, procedures: [], parameters: [], commands: [] });
    expect(saved).toBe(false);
    expect(store.getState()).toMatchObject({ isSaving: false, unavailable: true, error: 'composer_save is not available yet.' });
  });
});

describe('rewind store', () => {
  it('applies only the latest request, and refetches on a new snapshot only for today', async () => {
    let release: (v: unknown) => void = () => undefined;
    const today = new Date(2026, 2, 10, 9, 0);
    const bridge = new ScriptedBridge()
      .once('rewind_get_timeline', () => new Promise((done) => (release = done)))
      .on('rewind_get_timeline', (args) => [{ id: 1, timestamp: 't', active_app: String(args.date) }]);
    const store = createRewindStore({ ...bridge.deps(), now: () => today });
    store.getState().initEvents();
    const slow = store.getState().fetchTimeline('2026-03-09');
    await store.getState().fetchTimeline();
    release([{ id: 9, active_app: 'stale' }]);
    await slow;
    expect(store.getState().timeline.map((e) => e.active_app)).toEqual(['2026-03-10']);
    bridge.emit('rewind-snapshot-created', null);
    await settle();
    expect(bridge.callsOf('rewind_get_timeline')).toHaveLength(3);
    await store.getState().fetchTimeline('2026-03-01');
    bridge.emit('rewind-snapshot-created', null);
    await settle();
    expect(bridge.callsOf('rewind_get_timeline')).toHaveLength(4);
  });

  it('a failed day is empty with its failure, outside the shell nothing is asked', async () => {
    const bridge = new ScriptedBridge().on('rewind_get_timeline', ScriptedBridge.fail('disk I/O error'));
    const store = createRewindStore({ ...bridge.deps(), now: () => new Date() });
    await store.getState().fetchTimeline('2026-03-09');
    expect(store.getState()).toMatchObject({ timeline: [], isLoading: false, read: { status: 'failed', error: 'disk I/O error' } });
    const outside = createRewindStore({ ...bridge.deps(), inShell: () => false, now: () => new Date() });
    await outside.getState().fetchTimeline('2026-03-09');
    expect(await outside.getState().query('mail')).toEqual([]);
    expect(bridge.callsOf('rewind_get_timeline')).toHaveLength(1);
  });
});

describe('cognitive store', () => {
  it('"cognitive-state-changed" replaces the reading; failures are logged with their prefix', async () => {
    const logs: unknown[][] = [];
    const bridge = new ScriptedBridge().on('get_cognitive_state', { state: 'focused', confidence: 0.7 }).on('cognitive_set_enabled', ScriptedBridge.fail('locked'));
    const store = createCognitiveStore({ ...bridge.deps(), log: (...parts) => logs.push(parts) });
    store.getState().initEvents();
    await store.getState().fetchState();
    expect(store.getState().current).toMatchObject({ state: 'focused', confidence: 0.7 });
    bridge.emit('cognitive-state-changed', { state: 'flow', confidence: 0.9 });
    expect(store.getState().current?.state).toBe('flow');
    await store.getState().setEnabled(false);
    expect(store.getState().enabled).toBeNull();
    expect(logs[0]?.[0]).toBe('[cognitive] set enabled failed:');
  });

  it('reads the state again each time the event stream opens, so a change announced before it was open still shows', async () => {
    // The reading at the chip's first read, then the one the engine announced to nobody.
    const bridge = new ScriptedBridge().once('get_cognitive_state', { state: 'normal', confidence: 0.4 }).on('get_cognitive_state', { state: 'flow', confidence: 0.8 });
    const opens = new Set<() => void>();
    const store = createCognitiveStore({
      ...bridge.deps(),
      log: () => undefined,
      onStreamOpen: (handler) => {
        opens.add(handler);
        return () => opens.delete(handler);
      },
    });
    const stop = store.getState().initEvents();
    // Nobody has asked for a reading yet: the stream opening asks for none.
    for (const open of opens) open();
    await settle();
    expect(bridge.callsOf('get_cognitive_state')).toHaveLength(0);
    await store.getState().fetchState();
    expect(store.getState().current?.state).toBe('normal');
    for (const open of opens) open();
    await settle();
    expect(store.getState().current).toMatchObject({ state: 'flow', confidence: 0.8 });
    // Two reads at once: the older answer, arriving last, does not replace the newer one.
    let answerOld: (value: unknown) => void = () => undefined;
    bridge.once('get_cognitive_state', () => new Promise((done) => (answerOld = done))).once('get_cognitive_state', { state: 'focused', confidence: 0.7 });
    const older = store.getState().fetchState();
    await store.getState().fetchState();
    answerOld({ state: 'normal', confidence: 0.4 });
    await older;
    expect(store.getState().current?.state).toBe('focused');
    stop();
    expect(opens.size).toBe(0);
  });
});

describe('background-task store', () => {
  it('maps the list and follows the task events', async () => {
    const bridge = new ScriptedBridge().on('list_background_tasks', [{ id: 't1', title: 'Fix', status: 'running', progress: 10, task_type: 'code', parent_id: null }]);
    const store = createBackgroundTaskStore({ ...bridge.deps(), now: () => 0 });
    await store.getState().initialize();
    await settle();
    expect(store.getState().tasks[0]).toMatchObject({ id: 't1', taskType: 'code', parentId: null });
    bridge.emit('bg-task-created', { task: { id: 't2', title: 'Child', status: 'pending', parent_id: 't1' } });
    bridge.emit('bg-task-progress', { id: 't1', status: 'running', progress: 60, progress_label: 'Testing' });
    bridge.emit('bg-task-completed', { id: 't2', status: 'completed', result_text: 'ok' });
    for (let i = 0; i < 205; i++) bridge.emit('bg-task-log', { id: 't1', line: `line ${i}` });
    const [child, parent] = store.getState().tasks;
    expect(child).toMatchObject({ id: 't2', status: 'completed', progress: 100, resultText: 'ok' });
    expect(parent).toMatchObject({ progress: 60, progressLabel: 'Testing' });
    expect(parent?.logTail).toHaveLength(200);
    expect(parent?.logTail[0]).toBe('line 5');
    expect(store.getState().getChildTasks('t1').map((t) => t.id)).toEqual(['t2']);
    expect(store.getState().getRootTasks().map((t) => t.id)).toEqual(['t1']);
  });
});
