import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createServerStatusStore, serverUnavailable } from './serverStatus';

function harness() {
  const bridge = new ScriptedBridge();
  const store = createServerStatusStore(bridge.deps());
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
