// The workflow recorder's store against a scripted bridge.
import { describe, expect, it } from 'vitest';
import { ScriptedBridge } from '../testing/scriptedBridge';
import { actionLine, createRecorderStore } from './recorder';

const SESSION = {
  id: 'rec-1',
  name: 'Invoices',
  started_at: '2026-01-05T09:00:00Z',
  ended_at: '2026-01-05T09:02:00Z',
  actions: [
    { timestamp: 't1', action_type: 'app_switch', app_name: 'Firefox', window_title: 'Billing', details: { from: '', to: 'Firefox' } },
    { timestamp: 't2', action_type: 'clipboard_change', app_name: 'Firefox', window_title: 'Billing', details: { content_length: 12 } },
  ],
};

function recorder(bridge: ScriptedBridge) {
  const logged: unknown[][] = [];
  const store = createRecorderStore({ ...bridge.deps(), log: (...parts) => logged.push(parts) });
  return { store, logged };
}

describe('workflow recorder', () => {
  it('records, follows the live actions, makes a procedure of the whole session and saves it as a pack', async () => {
    const bridge = new ScriptedBridge()
      .on('recorder_start', 'rec-1')
      .on('recorder_stop', SESSION)
      .on('recorder_generate_procedure', { name: 'Send invoices', description: 'Copies the totals', steps: [{ description: 'Open billing', tool: 'x' }, {}] })
      .on('recorder_save_as_skill', 'send-invoices');
    const { store } = recorder(bridge);
    store.getState().initialize();
    store.getState().initialize();

    await store.getState().startRecording('Invoices');
    expect(bridge.callsOf('recorder_start')).toEqual([{ name: 'Invoices' }]);
    expect(store.getState()).toMatchObject({ recording: true, sessionId: 'rec-1', liveActions: [] });
    bridge.emit('recorder-action', { action: SESSION.actions[0] });
    bridge.emit('recorder-action', { action: SESSION.actions[1] });
    // Listened to once, however often the start-up asks.
    expect(store.getState().liveActions.map(actionLine)).toEqual(['Switched to Firefox', 'Clipboard changed in Firefox']);

    await store.getState().stopRecording();
    expect(store.getState().recording).toBe(false);
    expect(store.getState().session?.actions).toHaveLength(2);

    await store.getState().generateProcedure();
    // The session goes back as the back end gave it, with every field of every action.
    expect(JSON.parse(String(bridge.callsOf('recorder_generate_procedure')[0]?.sessionJson))).toEqual(SESSION);
    expect(store.getState().generatedProcedure?.steps.map((step) => step.description)).toEqual(['Open billing', '']);

    await store.getState().saveAsSkill('Invoices pack');
    const saved = bridge.callsOf('recorder_save_as_skill')[0];
    expect(saved?.packName).toBe('Invoices pack');
    expect(JSON.parse(String(saved?.procedureJson))).toMatchObject({ name: 'Send invoices', steps: [{ description: 'Open billing', tool: 'x' }, { description: '' }] });
    expect(store.getState()).toMatchObject({ session: null, generatedProcedure: null, liveActions: [] });
  });

  it('follows a recording started or ended elsewhere from its status events', () => {
    const bridge = new ScriptedBridge();
    const { store } = recorder(bridge);
    store.getState().initialize();
    bridge.emit('recorder-status', { recording: true, session_id: 'rec-9' });
    expect(store.getState()).toMatchObject({ recording: true, sessionId: 'rec-9' });
    bridge.emit('recorder-status', { recording: false, session_id: 'rec-9', action_count: 0 });
    expect(store.getState()).toMatchObject({ recording: false, sessionId: 'rec-9' });
  });

  it('logs the failures of start, stop and generation and keeps its state; saving needs a procedure and passes its failure on', async () => {
    const bridge = new ScriptedBridge()
      .on('recorder_start', ScriptedBridge.fail('Already recording'))
      .on('recorder_stop', ScriptedBridge.fail('Not recording'))
      .on('recorder_generate_procedure', ScriptedBridge.fail('No cloud API key configured'));
    const { store, logged } = recorder(bridge);
    await store.getState().startRecording('x');
    await store.getState().stopRecording();
    expect(store.getState()).toMatchObject({ recording: false, session: null });
    await expect(store.getState().saveAsSkill('pack')).rejects.toThrow('No procedure generated');
    expect(bridge.callsOf('recorder_save_as_skill')).toEqual([]);

    store.setState({ session: { name: 'x', actions: [] } });
    await store.getState().generateProcedure();
    expect(logged.map((parts) => `${String(parts[0])} ${String(parts[1])}`)).toEqual([
      'Failed to start recording: Error: Already recording',
      'Failed to stop recording: Error: Not recording',
      'Failed to generate procedure: Error: No cloud API key configured',
    ]);
    expect(store.getState().session).not.toBeNull();

    store.setState({ generatedProcedure: { name: 'p', description: '', steps: [] } });
    bridge.on('recorder_save_as_skill', ScriptedBridge.fail('The QIR Pack name is empty.'));
    await expect(store.getState().saveAsSkill('pack')).rejects.toThrow('The QIR Pack name is empty.');
    expect(store.getState().generatedProcedure).not.toBeNull();
    store.getState().discard();
    expect(store.getState()).toMatchObject({ session: null, generatedProcedure: null });
  });

  it('listens to nothing outside the desktop shell', () => {
    const bridge = new ScriptedBridge();
    const store = createRecorderStore({ ...bridge.deps(), inShell: () => false, log: () => undefined });
    store.getState().initialize();
    bridge.emit('recorder-status', { recording: true, session_id: 'rec-1' });
    expect(store.getState().recording).toBe(false);
  });
});
