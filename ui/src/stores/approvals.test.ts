import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { approvalDetails, categorize, describeAction } from '../lib/approvalText';
import { approvalPosition, createApprovalStore, type ApprovalStore } from './approvals';
import type { NewToast } from '../platform/notices';

function harness(): { bridge: ScriptedBridge; store: ApprovalStore; toasts: NewToast[] } {
  const bridge = new ScriptedBridge();
  const store = createApprovalStore({ ...bridge.deps(), deviceCheck: () => 'Touch ID' });
  store.getState().initEvents();
  return { bridge, store, toasts: bridge.toasts };
}

function request(id: string, conversation: string, tool = 'write_file', input: Record<string, unknown> = { path: 'notes.md' }) {
  return { id, conversation_id: conversation, tool_name: tool, server_id: 'builtin', server_name: '', input, site_domain: '', needs_voice_auth: false, approve_on_phone: false };
}

describe('the approval queue', () => {
  it('approve sends the decision and the executed event files it in the history', async () => {
    const { bridge, store } = harness();
    bridge.on('approve_action', null);
    bridge.emit('approval-requested', request('a1', 'c1'));
    bridge.emit('approval-requested', request('a1', 'c1'));
    expect(store.getState().pending).toHaveLength(1);
    expect(store.getState().pending[0]).toMatchObject({ description: 'write file', category: 'other', status: 'pending' });

    expect(await store.getState().approve('a1')).toBe(true);
    expect(bridge.callsOf('approve_action')).toEqual([{ actionId: 'a1' }]);
    expect(store.getState().pending[0]?.status).toBe('approved');
    expect(store.getState().taskLog.c1).toEqual([{ id: 'a1', description: 'write file', status: 'approved' }]);

    bridge.emit('approval-executed', { id: 'a1', result: 'Wrote notes.md', is_error: false });
    expect(store.getState().pending).toEqual([]);
    expect(store.getState().history[0]).toMatchObject({ id: 'a1', status: 'executed', result: 'Wrote notes.md' });
    expect(store.getState().taskLog.c1?.[0]?.status).toBe('done');
  });

  it('a refused approval goes back to waiting with its toast', async () => {
    const { bridge, store, toasts } = harness();
    bridge.on('approve_action', ScriptedBridge.fail('QIR is locked.'));
    bridge.emit('approval-requested', request('a1', 'c1'));
    expect(await store.getState().approve('a1')).toBe(false);
    expect(store.getState().pending[0]?.status).toBe('pending');
    expect(store.getState().taskLog.c1?.[0]?.status).toBe('waiting');
    expect(toasts).toEqual([{ message: 'Approval failed: QIR is locked.', type: 'error' }]);
  });

  it('a pipeline ship asks the device owner first; a cancelled check leaves it pending', async () => {
    const { bridge, store, toasts } = harness();
    bridge.once('local_auth_verify', ScriptedBridge.fail('Cancelled by the user.'));
    bridge.emit('approval-requested', request('k1', 'c1', 'kestrum_ship', { workspace: '/src/app' }));
    expect(store.getState().pending[0]?.description).toBe('Kestrum ship in app (/src/app)');
    await store.getState().approve('k1');
    expect(bridge.callsOf('local_auth_verify')).toEqual([{ reason: 'authorize "kestrum_ship"', tool: 'kestrum_ship' }]);
    expect(bridge.callsOf('approve_action')).toEqual([]);
    expect(store.getState().pending[0]?.status).toBe('pending');
    expect(toasts[0]?.message).toBe('Approval failed: Cancelled by the user.');

    bridge.once('local_auth_verify', 'token-1');
    bridge.on('approve_action', null);
    await store.getState().approve('k1');
    expect(bridge.callsOf('approve_action')).toEqual([{ actionId: 'k1', authToken: 'token-1' }]);
  });

  it('reject and reject-all leave the queue even when the back end fails', async () => {
    const { bridge, store } = harness();
    bridge.on('reject_action', ScriptedBridge.fail('gone'));
    for (const id of ['a', 'b', 'c']) bridge.emit('approval-requested', request(id, 'c1'));
    await store.getState().reject('a');
    await store.getState().rejectAll();
    expect(store.getState().pending).toEqual([]);
    expect(store.getState().history.map((r) => [r.id, r.status])).toEqual([
      ['c', 'rejected'],
      ['b', 'rejected'],
      ['a', 'rejected'],
    ]);
    expect(store.getState().taskLog.c1?.map((e) => e.status)).toEqual(['denied', 'denied', 'denied']);
  });

  it('approve-all skips requests for the phone and counts failures once', async () => {
    const { bridge, store, toasts } = harness();
    bridge.once('approve_action', ScriptedBridge.fail('x')).once('approve_action', ScriptedBridge.fail('y'));
    bridge.emit('approval-requested', request('a', 'c1'));
    bridge.emit('approval-requested', { ...request('p', 'c1'), approve_on_phone: true });
    bridge.emit('approval-requested', request('b', 'c2'));
    await store.getState().approveAll();
    expect(bridge.callsOf('approve_action').map((a) => a.actionId)).toEqual(['a', 'b']);
    expect(toasts).toEqual([{ message: '2 approvals failed — the actions are still waiting.', type: 'error' }]);
  });

  it('expiry withdraws the request with its toast; an executed one stays quiet', () => {
    const { bridge, store, toasts } = harness();
    bridge.emit('approval-requested', request('a', 'c1'));
    bridge.emit('approval-requested', request('b', 'c1'));
    bridge.emit('approval-executed', { id: 'a', result: 'ok', is_error: false });
    bridge.emit('approval-expired', { id: 'a', reason: 'expired' });
    expect(toasts).toEqual([]);
    bridge.emit('approval-expired', { id: 'b', reason: 'cancelled' });
    expect(toasts).toEqual([{ message: '"write file" was cancelled because its run stopped. It was not performed.', type: 'warning' }]);
    expect(store.getState().history[0]).toMatchObject({ id: 'b', status: 'cancelled' });
  });

  it('a second request of a conversation is change 2 and lists the first as earlier', () => {
    const { bridge, store } = harness();
    bridge.emit('approval-requested', request('a', 'c1'));
    bridge.emit('approval-requested', request('x', 'c2'));
    bridge.emit('approval-requested', request('b', 'c1'));
    const state = store.getState();
    const second = state.pending.find((r) => r.id === 'b');
    if (!second) throw new Error('missing');
    const position = approvalPosition(state, second);
    expect(position.ordinal).toBe(2);
    expect(position.earlier.map((e) => e.id)).toEqual(['a']);
    expect(position.otherPending.map((r) => r.id)).toEqual(['x']);
  });

  it('a tool result finishes the approved request of that conversation and tool', async () => {
    const { bridge, store } = harness();
    bridge.on('approve_action', null);
    bridge.emit('approval-requested', request('a', 'c1'));
    await store.getState().approve('a');
    await settle();
    bridge.emit('chat-tool-result', { conversation_id: 'c1', tool_name: 'write_file', result: 'denied', is_error: true });
    expect(store.getState().history[0]).toMatchObject({ id: 'a', status: 'failed' });
  });
});

describe('the plain sentence of a request', () => {
  const cases: [string, Record<string, unknown>, string, string][] = [
    ['send_email', { to: ['ann@example.com', 'bo@example.com'], subject: 'Invoice' }, 'Email ann@example.com, bo@example.com: Invoice', 'communication'],
    ['run_system_command', { script: 'screencapture -x /tmp/a.png' }, 'Takes a picture of all your screens (it is sent to the model)', 'data'],
    ['execute_command', { command: 'pbpaste | wc -c' }, 'Reads your clipboard', 'data'],
    ['execute_command', { command: 'ls -la\nrm x' }, 'Runs a script QIR cannot summarise: check the details (ls -la)', 'other'],
    ['wp_create_draft', { title: 't'.repeat(200) }, `Create a draft post "${'t'.repeat(59)}…" (example.com)`, 'other'],
    ['wp_update_status', { id: 12, status: 'draft' }, 'Unpublish page #12 (back to draft) (example.com)', 'other'],
    ['wp_update_field', { id: 'options:general', field: 'acf:hero_block/cta-text' }, 'Change the custom field "hero block › cta text" on general settings (example.com)', 'other'],
    ['qir_screenshot', {}, 'Look at your screen (it is sent to the model)', 'data'],
    ['read_document_content', { app: 'pages' }, 'Read the open document in Pages', 'data'],
    ['kestrum_intake_run', { text: 'add a login page' }, 'Kestrum intake --run (no workspace named — it will be refused): add a login page', 'other'],
    ['open_app', { app: 'Safari' }, 'open app: Safari', 'system'],
    ['ps_apply_filter', { name: 'blur' }, 'ps apply filter: blur', 'creative'],
  ];
  it.each(cases)('%s', (tool, input, sentence, category) => {
    const description = describeAction(tool, input, 'example.com');
    expect(description).toBe(sentence);
    expect(categorize(tool, description)).toBe(category);
  });

  it('a mail request shows its recipients and body as rows', () => {
    const rows = approvalDetails('send_email', { to: 'ann@example.com', subject: 'Hi', body: 'Short body' });
    expect(rows.map((r) => [r.label, r.value, r.block])).toEqual([
      ['To', 'ann@example.com', false],
      ['Subject', 'Hi', false],
      ['Body', 'Short body', true],
    ]);
  });

  it('other tools list their input, structured values as blocks', () => {
    const rows = approvalDetails('write_file', { path: 'a.md', options: { append: true } });
    expect(rows.map((r) => [r.label, r.block])).toEqual([
      ['Tool', false],
      ['path', false],
      ['options', true],
    ]);
    expect(approvalDetails('noop', {}).map((r) => [r.label, r.value])).toEqual([
      ['Tool', 'noop'],
      ['Input', '(none)'],
    ]);
  });
});
