import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import type { AutomationDefinition, ConsentPreview } from '../lib/automations';
import { createAutomationStore, type AutomationStore } from './automations';

const NOW = Date.parse('2026-12-18T12:00:00Z');

function harness(ownerAllows = true): { bridge: ScriptedBridge; store: AutomationStore; checks: string[] } {
  const bridge = new ScriptedBridge();
  const checks: string[] = [];
  const store = createAutomationStore({
    ...bridge.deps(),
    ownerCheck: async (action, work) => {
      checks.push(action);
      if (!ownerAllows) throw new Error('Not saved: the device owner declined.');
      return work();
    },
    now: () => NOW,
    log: () => undefined,
  });
  return { bridge, store, checks };
}

const LISTED = { id: 'a1', name: 'Nightly', description: '', enabled: true, site: '', trigger: { type: 'schedule', config: {} }, actions: [], run_count: 2, last_run: null };
const DEFINITION: AutomationDefinition = { name: 'Nightly', description: '', enabled: true, site: '', trigger: { type: 'schedule', config: { time: '09:00' } }, actions: [{ type: 'notification', config: { title: 'Hi' } }] };

function preview(needs: boolean): ConsentPreview {
  return { needs_consent: needs, hash: 'h'.repeat(64), manifest: { entries: [] } };
}

describe('the automation store', () => {
  it('a failed list read keeps its text and lists nothing; "not available yet" is told apart by the view', async () => {
    const { bridge, store } = harness();
    bridge.on('get_automations', ScriptedBridge.fail('The local database is not ready.'));
    await store.getState().fetchAutomations();
    expect(store.getState()).toMatchObject({ automations: [], loaded: false, loadError: 'The local database is not ready.', isLoading: false });
    bridge.on('get_automations', [LISTED]);
    await store.getState().fetchAutomations();
    expect(store.getState()).toMatchObject({ loaded: true, loadError: null });
    expect(store.getState().automations.map((a) => a.id)).toEqual(['a1']);
  });

  it.each([
    ['running changes nothing', 'running', 2, 0],
    ['completed counts a run and reads the runs again', 'completed', 3, 1],
    ['failed counts a run too', 'failed', 3, 1],
  ])('"automation-run" %s', async (_name, status, count, fetches) => {
    const { bridge, store } = harness();
    bridge.on('get_automations', [LISTED]);
    bridge.on('get_automation_runs', []);
    await store.getState().fetchAutomations();
    // Followed from the store's creation, once: no view has to ask first.
    bridge.emit('automation-run', { automation_id: 'a1', status });
    await settle();
    const listed = store.getState().automations[0];
    expect(listed?.run_count).toBe(count);
    expect(listed?.last_run).toBe(fetches ? new Date(NOW).toISOString() : null);
    expect(bridge.callsOf('get_automation_runs')).toEqual(fetches ? [{ automationId: 'a1' }] : []);
  });

  it('a save asks the owner only when the preview needs consent, and carries the shown hash', async () => {
    for (const needs of [true, false]) {
      const { bridge, store, checks } = harness();
      bridge.on('save_automation_with_consent', { ...LISTED, id: 'new-id' });
      bridge.on('automation_consent_status', { state: needs ? 'approved' : 'not_needed', reasons: [], asks_every_run: 0 });
      const result = await store.getState().saveWithConsent(null, DEFINITION, preview(needs));
      await settle();
      expect(result).toEqual({ ok: true });
      expect(checks).toEqual(needs ? ['approve "Nightly" to run on its own'] : []);
      expect(bridge.callsOf('save_automation_with_consent')).toEqual([{ id: null, data: JSON.stringify(DEFINITION), shownHash: 'h'.repeat(64) }]);
      expect(store.getState().automations.map((a) => a.id)).toEqual(['new-id']);
      expect(bridge.toasts.map((t) => t.message)).toEqual(['Created: Nightly']);
      expect(bridge.callsOf('automation_consent_status')).toEqual([{ id: 'new-id' }]);
    }
  });

  it('an edit replaces the listed automation; a refusal answers its sentence and changes nothing', async () => {
    const { bridge, store } = harness();
    bridge.on('get_automations', [LISTED]);
    await store.getState().fetchAutomations();
    bridge.once('save_automation_with_consent', ScriptedBridge.fail('Not saved: what this automation does changed since it was shown. Review it again.'));
    expect(await store.getState().saveWithConsent('a1', { ...DEFINITION, name: 'Renamed' }, preview(false))).toEqual({
      ok: false,
      error: 'Not saved: what this automation does changed since it was shown. Review it again.',
    });
    expect(store.getState().automations[0]?.name).toBe('Nightly');
    bridge.on('save_automation_with_consent', { ...LISTED, name: 'Renamed' });
    bridge.on('automation_consent_status', { state: 'not_needed', reasons: [], asks_every_run: 0 });
    expect(await store.getState().saveWithConsent('a1', { ...DEFINITION, name: 'Renamed' }, preview(false))).toEqual({ ok: true });
    expect(store.getState().automations.map((a) => [a.id, a.name])).toEqual([['a1', 'Renamed']]);
    expect(bridge.toasts.map((t) => t.message)).toEqual(['Automation updated']);
  });

  it('a declined owner check is a refusal, with nothing sent', async () => {
    const { bridge, store } = harness(false);
    const result = await store.getState().saveWithConsent(null, DEFINITION, preview(true));
    expect(result).toEqual({ ok: false, error: 'Not saved: the device owner declined.' });
    expect(bridge.callsOf('save_automation_with_consent')).toEqual([]);
  });

  it('a non-text refusal has the fixed sentence', async () => {
    const { bridge, store } = harness();
    bridge.on('save_automation_with_consent', () => {
      throw { code: 1 };
    });
    expect(await store.getState().saveWithConsent(null, DEFINITION, preview(false))).toEqual({ ok: false, error: 'The request was refused.' });
  });

  it('create, run, toggle and delete: their toasts, and failures of toggle and delete change nothing', async () => {
    const { bridge, store } = harness();
    bridge.on('get_automations', [LISTED]);
    await store.getState().fetchAutomations();
    bridge.on('create_automation', { ...LISTED, id: 'a2', name: 'Site Down Alert' });
    await store.getState().createAutomation({ ...DEFINITION, name: 'Site Down Alert' });
    bridge.on('run_automation', ScriptedBridge.fail('runner stopped'));
    await store.getState().runAutomation('a1');
    bridge.on('run_automation', { run_id: 'r1', status: 'failed', actions: [{ type: 'webhook', status: 'error', error: 'HTTP 500' }], error: 'HTTP 500' });
    await store.getState().runAutomation('a1');
    bridge.on('run_automation', { run_id: 'r2', status: 'completed', actions: [], error: null });
    await store.getState().runAutomation('a1');
    bridge.on('toggle_automation', ScriptedBridge.fail('locked'));
    await store.getState().toggleAutomation('a1');
    bridge.on('delete_automation', ScriptedBridge.fail('locked'));
    await store.getState().deleteAutomation('a1');
    expect(store.getState().automations.map((a) => [a.id, a.enabled])).toEqual([
      ['a1', true],
      ['a2', true],
    ]);
    bridge.on('toggle_automation', null);
    bridge.on('delete_automation', null);
    await store.getState().toggleAutomation('a1');
    await store.getState().deleteAutomation('a2');
    expect(store.getState().automations.map((a) => [a.id, a.enabled])).toEqual([['a1', false]]);
    expect(bridge.toasts.map((t) => `${t.type}: ${t.message}`)).toEqual([
      'success: Created: Site Down Alert',
      'error: Execution failed: runner stopped',
      'error: Execution failed: HTTP 500',
      'success: Automation executed',
      'success: Automation deleted',
    ]);
    expect(bridge.callsOf('create_automation')[0]?.data).toBe(JSON.stringify({ ...DEFINITION, name: 'Site Down Alert' }));
  });
});
