import { describe, expect, it, vi } from 'vitest';
import type { ServerHealth } from '../lib/dashboard';
import { fakeTimersInEachTest, timers } from '../testing/chatDeps';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createServerStatusStore, RESTART_READ_MS, RESTART_READS, serverUnavailable } from './serverStatus';

function harness() {
  const bridge = new ScriptedBridge();
  const store = createServerStatusStore({ ...bridge.deps(), ...timers });
  return { bridge, store };
}

describe('the servers as the back end reports them', () => {
  it('a connector that failed to start is unavailable, a running one is not', async () => {
    const { bridge, store } = harness();
    bridge.on('mcp_get_status', [
      { server_id: 'web-search', name: 'Web Search', status: 'error', tool_count: 0, error: "Refusing connector 'web-search.mjs'", code: 'broken_install' },
      { server_id: 'everything', name: 'Everything', status: 'running', tool_count: 12, error: null, code: null },
      { name: 'no id' },
    ]);
    store.getState().start();
    await settle();
    expect(serverUnavailable(store.getState().byId['web-search'])).toBe(true);
    expect(store.getState().byId['web-search']?.error).toBe("Refusing connector 'web-search.mjs'");
    expect(serverUnavailable(store.getState().byId.everything)).toBe(false);
    expect(Object.keys(store.getState().byId)).toEqual(['web-search', 'everything']);
  });

  it('knows which servers this build cannot run, on or off, from the runtime health', async () => {
    const { bridge, store } = harness();
    const sentence = 'Google Ads is not available in this build: its connector script google-ads.mjs does not ship with it.';
    bridge.on('mcp_runtime_health', [
      { id: 'google-ads', user_enabled: false, runtime_status: 'unavailable', detail: sentence },
      { id: 'keys', user_enabled: true, runtime_status: 'missing_api_key', detail: 'Set B in this server\'s settings' },
      { id: 'blank', user_enabled: true, runtime_status: 'unavailable', detail: '' },
    ]);
    await store.getState().readUnavailable();
    expect(store.getState().unavailable).toEqual({ 'google-ads': sentence });
    // A failed read keeps what was known.
    bridge.on('mcp_runtime_health', ScriptedBridge.fail('settings are locked'));
    await store.getState().readUnavailable();
    expect(store.getState().unavailable).toEqual({ 'google-ads': sentence });
  });

  it('follows the status events, and knows nothing while the status cannot be read', async () => {
    const { bridge, store } = harness();
    const off = store.getState().start();
    await settle();
    expect(store.getState().byId).toEqual({});
    bridge.emit('mcp-server-status', { server_id: 'system-automation', status: 'error', error: 'not shipped', code: 'broken_install' });
    expect(serverUnavailable(store.getState().byId['system-automation'])).toBe(true);
    bridge.emit('mcp-server-status', { server_id: 'system-automation', status: 'running', tool_count: 3 });
    expect(serverUnavailable(store.getState().byId['system-automation'])).toBe(false);
    off();
    bridge.emit('mcp-server-status', { server_id: 'system-automation', status: 'error' });
    expect(serverUnavailable(store.getState().byId['system-automation'])).toBe(false);
  });
});

describe('a server the health pass restarts', () => {
  fakeTimersInEachTest();

  const status = (id: string, state: string, extra: Record<string, unknown> = {}) => ({ server_id: id, name: 'Everything', status: state, tool_count: 0, error: null, code: null, ...extra });
  async function nextRead(): Promise<void> {
    await vi.advanceTimersByTimeAsync(RESTART_READ_MS);
    await settle();
  }

  it('is read from the list until it runs again, since a server of the user that starts again sends nothing', async () => {
    const { bridge, store } = harness();
    bridge.on('mcp_get_status', [status('everything', 'running', { tool_count: 12 })]);
    const seen: ServerHealth[] = [];
    store.getState().onHealth((health) => seen.push(health));
    store.getState().start();
    await settle();
    bridge.emit('mcp-server-status', { server_id: 'everything', status: 'restarting' });
    expect(store.getState().byId.everything?.status).toBe('restarting');
    // Not yet started: the list says stopped, and a fresh read of the list keeps "restarting".
    bridge.on('mcp_get_status', [status('everything', 'stopped')]);
    await nextRead();
    await store.getState().refresh();
    expect(store.getState().byId.everything?.status).toBe('restarting');
    bridge.on('mcp_get_status', [status('everything', 'running', { tool_count: 12 })]);
    await nextRead();
    expect(store.getState().byId.everything).toEqual({ status: 'running', toolCount: 12, error: null, code: null });
    expect(seen.map((health) => [health.status, health.name, health.tool_count])).toEqual([
      ['restarting', 'everything', 0],
      ['running', 'Everything', 12],
    ]);
    const reads = bridge.callsOf('mcp_get_status').length;
    await nextRead();
    expect(bridge.callsOf('mcp_get_status').length).toBe(reads);
  });

  it('keeps the error its event told over the list, which stores no failure of a restart and says stopped', async () => {
    const { bridge, store } = harness();
    bridge.on('mcp_get_status', [status('everything', 'stopped')]);
    store.getState().start();
    await settle();
    bridge.emit('mcp-server-status', { server_id: 'everything', status: 'restarting' });
    bridge.emit('mcp-server-status', { server_id: 'everything', status: 'error', error: 'failed to spawn everything-node', code: 'not_installed' });
    const reads = bridge.callsOf('mcp_get_status').length;
    await nextRead();
    expect(bridge.callsOf('mcp_get_status').length).toBe(reads);
    await store.getState().refresh();
    const failed = { status: 'error', toolCount: 0, error: 'failed to spawn everything-node', code: 'not_installed' };
    expect(store.getState().byId.everything).toEqual(failed);
    expect(await store.getState().health()).toEqual([{ server_id: 'everything', name: 'Everything', status: 'error', tool_count: 0, error: 'failed to spawn everything-node' }]);
    // The user stopping it, or the list no longer naming it, is the new word.
    bridge.emit('mcp-server-status', { server_id: 'everything', status: 'stopped', tool_count: 0 });
    await store.getState().refresh();
    expect(store.getState().byId.everything?.status).toBe('stopped');
  });

  it('stops reading after a bounded number of reads while it never runs', async () => {
    const { bridge, store } = harness();
    bridge.on('mcp_get_status', []);
    store.getState().start();
    await settle();
    bridge.emit('mcp-server-status', { server_id: 'everything', status: 'restarting' });
    bridge.on('mcp_get_status', ScriptedBridge.fail('busy'));
    for (let i = 0; i < RESTART_READS + 5; i++) await nextRead();
    expect(bridge.callsOf('mcp_get_status').length).toBe(1 + RESTART_READS);
    expect(store.getState().byId.everything?.status).toBe('restarting');
  });
});

