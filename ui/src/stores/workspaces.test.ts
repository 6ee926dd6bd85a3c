import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import type { NewToast } from '../platform/notices';
import { createWorkspaceStore, type WorkspaceStore } from './workspaces';

function harness(ownerAllows = true): { bridge: ScriptedBridge; store: WorkspaceStore; toasts: NewToast[] } {
  const bridge = new ScriptedBridge();
  const store = createWorkspaceStore({
    ...bridge.deps(),
    ownerCheck: async (_action, work) => {
      if (!ownerAllows) throw new Error('The device owner declined.');
      return work();
    },
    now: () => 1700000000000,
  });
  return { bridge, store, toasts: bridge.toasts };
}

describe('the workspace store', () => {
  it.each(['', '{}', '{"workspaces":[]}'])('a stored %j loads as empty', async (stored) => {
    const { bridge, store } = harness();
    bridge.on('load_workspaces', stored);
    await store.getState().loadAll();
    expect(store.getState().workspaces).toEqual([]);
    expect(bridge.callsOf('scan_workspace')).toEqual([]);
  });

  it('a folder that no longer exists loads as a non-git entry with zero counts, hidden flag kept', async () => {
    const { bridge, store } = harness();
    bridge.on(
      'load_workspaces',
      JSON.stringify({ workspaces: [{ id: 'ws-1', name: 'gone', path: '/nowhere', rules: [], lastOpened: '', hidden: true }], activeWorkspaceId: 'ws-1' }),
    );
    bridge.on('scan_workspace', ScriptedBridge.fail('No such folder'));
    await store.getState().loadAll();
    expect(store.getState().workspaces[0]).toMatchObject({ id: 'ws-1', hidden: true, isGit: false, fileCount: 0, configFileCount: 0 });
    expect(store.getState().activeWorkspaceId).toBe('ws-1');
  });

  it('a declined owner check leaves the list as it was', async () => {
    const { bridge, store, toasts } = harness(false);
    bridge.on('scan_workspace', { path: '/src/app', is_git: true, file_count: 3 });
    await store.getState().addWorkspace('/src/app');
    expect(store.getState().workspaces).toEqual([]);
    expect(store.getState().isLoading).toBe(false);
    expect(toasts).toEqual([{ message: 'Workspace not added. The device owner declined.', type: 'error', duration: 7000 }]);
    expect(bridge.callsOf('change_security_setting')).toEqual([]);
  });

  it('an added folder is saved through the owner check, made active and reconciled once', async () => {
    const { bridge, store, toasts } = harness();
    bridge.on('scan_workspace', { path: '/src/app', is_git: false, file_count: 3 });
    bridge.on('change_security_setting', null).on('save_workspaces', null).on('kestrum_mcp_reconcile', null).on('scan_config_files', []);
    await store.getState().addWorkspace('/src/app');
    await settle(30);
    const saved = JSON.parse(String(bridge.callsOf('change_security_setting')[0]?.value)) as { workspaces: { id: string }[]; activeWorkspaceId: string };
    expect(saved).toEqual({
      workspaces: [{ id: 'ws-1700000000000', name: 'app', path: '/src/app', rules: [], lastOpened: '2023-11-14T22:13:20.000Z', hidden: false }],
      activeWorkspaceId: 'ws-1700000000000',
    });
    expect(store.getState().activeWorkspaceId).toBe('ws-1700000000000');
    expect(toasts.at(-1)).toEqual({ message: 'Added workspace: app', type: 'success' });
    store.getState().setWorkspaceHidden('ws-1700000000000', true);
    await settle(30);
    expect(bridge.callsOf('kestrum_mcp_reconcile')).toHaveLength(1);
  });

  it('saves run one after another in call order', async () => {
    const { bridge, store } = harness();
    const order: string[] = [];
    let release: () => void = () => undefined;
    bridge.once('save_workspaces', (args) => new Promise<void>((resolve) => (release = () => (order.push(String(args.dataJson)), resolve()))));
    bridge.on('save_workspaces', (args) => void order.push(String(args.dataJson)));
    bridge.on('kestrum_mcp_reconcile', null);
    store.setState({ workspaces: [{ id: 'a', name: 'a', path: '/a', rules: [], lastOpened: '', hidden: false }] });
    const first = store.getState().persistAll();
    store.getState().setWorkspaceHidden('a', true);
    await settle(10);
    expect(order).toEqual([]);
    release();
    await first;
    await settle(10);
    expect(order.map((o) => (JSON.parse(o) as { workspaces: { hidden: boolean }[] }).workspaces[0]?.hidden)).toEqual([false, true]);
  });
});
