import { describe, expect, it } from 'vitest';
import { ScriptedBridge } from '../testing/scriptedBridge';
import { createAdminDataStore, PANEL_FAILED } from './adminData';

function store(script: (bridge: ScriptedBridge) => void) {
  const bridge = new ScriptedBridge();
  script(bridge);
  return { bridge, admin: createAdminDataStore(bridge.deps()).getState() };
}

const commands = (bridge: ScriptedBridge) => bridge.calls.map((call) => [call.command, call.args]);

describe('cached lists', () => {
  it('an empty cache runs one sync, then reads again', async () => {
    const { bridge, admin } = store((b) => b.once('admin_get_cached', null).once('admin_get_cached', { tools: [{ name: 'a' }] }).on('admin_sync_now', null));
    expect(await admin.getTools()).toEqual([{ name: 'a' }]);
    expect(commands(bridge)).toEqual([
      ['admin_get_cached', { cacheKey: 'tools:registry' }],
      ['admin_sync_now', {}],
      ['admin_get_cached', { cacheKey: 'tools:registry' }],
    ]);
  });

  it('a filled cache answers without a sync', async () => {
    const { bridge, admin } = store((b) => b.on('admin_get_cached', { memories: [{ id: 'm' }] }));
    expect(await admin.getMemories()).toEqual([{ id: 'm' }]);
    expect(bridge.callsOf('admin_sync_now')).toEqual([]);
  });

  it.each([
    ['a failed read', (b: ScriptedBridge) => b.on('admin_get_cached', ScriptedBridge.fail('Admin API unreachable: refused'))],
    ['a failed sync', (b: ScriptedBridge) => b.on('admin_get_cached', {}).on('admin_sync_now', ScriptedBridge.fail('Admin API error: 500'))],
    ['a sync that fills nothing', (b: ScriptedBridge) => b.on('admin_get_cached', {}).on('admin_sync_now', null)],
    ['a reply without the list', (b: ScriptedBridge) => b.on('admin_get_cached', { conversations: 'none' })],
  ])('%s reads as an empty list', async (_, script) => {
    const { admin } = store(script);
    expect(await admin.getConversations()).toEqual([]);
  });
});

describe('reports', () => {
  it('a cached report needs no refresh; an empty one asks the tool service', async () => {
    const cached = store((b) => b.on('admin_get_cached', { mrr: 1 }));
    expect(await cached.admin.getIntelligence('intelligence.revenue')).toEqual({ mrr: 1 });
    expect(commands(cached.bridge)).toEqual([['admin_get_cached', { cacheKey: 'intel:intelligence.revenue' }]]);

    const fresh = store((b) => b.on('admin_get_cached', {}).on('admin_refresh_intelligence', { mrr: 2 }));
    expect(await fresh.admin.getIntelligence('intelligence.revenue')).toEqual({ mrr: 2 });
    expect(fresh.bridge.callsOf('admin_refresh_intelligence')).toEqual([{ toolKey: 'intelligence.revenue' }]);
  });

  it('a failed refresh rejects for the view to keep as a failure', async () => {
    const { admin } = store((b) => b.on('admin_get_cached', null).on('admin_refresh_intelligence', ScriptedBridge.fail('FastAPI unreachable: refused')));
    await expect(admin.getIntelligence('intelligence.billing')).rejects.toThrow('FastAPI unreachable: refused');
  });
});

describe('system panels and single reads', () => {
  it('an empty panel runs its tool; a failure is "Failed to load"', async () => {
    const run = store((b) => b.on('admin_get_cached', {}).on('admin_execute_tool', { up: 3 }));
    expect(await run.admin.getSystemPanel('docker.list_containers')).toEqual({ up: 3 });
    expect(run.bridge.callsOf('admin_execute_tool')).toEqual([{ name: 'docker.list_containers', params: {} }]);

    const failed = store((b) => b.on('admin_get_cached', null).on('admin_execute_tool', ScriptedBridge.fail('Admin API error: 502')));
    expect(await failed.admin.getSystemPanel('redis.info')).toEqual({ error: PANEL_FAILED });
  });

  it('a conversation without cached detail has no messages; one with detail lists them', async () => {
    const none = store((b) => b.on('admin_get_cached', {}));
    expect(await none.admin.getConversationMessages('c1')).toBeNull();
    expect(none.bridge.callsOf('admin_get_cached')).toEqual([{ cacheKey: 'conversations:detail:c1' }]);
    const some = store((b) => b.on('admin_get_cached', { messages: [{ role: 'user' }] }));
    expect(await some.admin.getConversationMessages('c1')).toEqual([{ role: 'user' }]);
  });

  it('a probe is up only when the back end says true', async () => {
    const { admin, bridge } = store((b) => b.once('admin_check_service', true).once('admin_check_service', 'yes'));
    expect(await admin.checkService('http://127.0.0.1:11434/api/version')).toBe(true);
    expect(await admin.checkService('http://127.0.0.1:8888/')).toBe(false);
    expect(bridge.callsOf('admin_check_service')[0]).toEqual({ url: 'http://127.0.0.1:11434/api/version' });
  });

  it('searches, adds and deletes with the arguments the back end reads; refusals reach the caller', async () => {
    const { admin, bridge } = store((b) =>
      b
        .on('admin_search_memories', { results: [{ id: 'r' }] })
        .on('admin_add_memory', null)
        .on('admin_delete_memory', ScriptedBridge.fail('Admin API error: 403'))
        .on('admin_delete_conversation', ScriptedBridge.fail('Admin API unreachable: refused')),
    );
    expect(await admin.searchMemories('tea')).toEqual([{ id: 'r' }]);
    await admin.addMemory('Likes tea', 'preference');
    await expect(admin.deleteMemory('m1')).rejects.toThrow('Admin API error: 403');
    await expect(admin.deleteConversation('c1')).rejects.toThrow('Admin API unreachable: refused');
    expect(commands(bridge)).toEqual([
      ['admin_search_memories', { query: 'tea' }],
      ['admin_add_memory', { content: 'Likes tea', category: 'preference' }],
      ['admin_delete_memory', { id: 'm1' }],
      ['admin_delete_conversation', { id: 'c1' }],
    ]);
  });
});
