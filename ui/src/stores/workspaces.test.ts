import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import type { NewToast } from '../platform/notices';
import { PLATFORM_WORDS } from '../platform/platform';
import { createWorkspaceStore, type WorkspaceEntry, type WorkspaceStore } from './workspaces';

function harness(ownerAllows = true): { bridge: ScriptedBridge; store: WorkspaceStore; toasts: NewToast[] } {
  const bridge = new ScriptedBridge();
  const store = createWorkspaceStore({
    ...bridge.deps(),
    ownerCheck: async (_action, work) => {
      if (!ownerAllows) throw new Error('The device owner declined.');
      return work();
    },
    ownerCheckWords: PLATFORM_WORDS.linux.ownerCheck,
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

function entry(id: string, path: string, isGit = true): WorkspaceEntry {
  return { id, name: id, path, rules: [], lastOpened: '', hidden: false, isGit };
}

/** A store with two git workspaces, the first active, and the saves answered. */
function twoWorkspaces() {
  const h = harness();
  h.bridge.on('save_workspaces', null).on('kestrum_mcp_reconcile', null).on('scan_config_files', []).on('git_branches', ['main']).on('git_status', []);
  h.store.setState({ workspaces: [entry('one', '/w/one'), entry('two', '/w/two')], activeWorkspaceId: 'one' });
  return h;
}

describe('the active workspace\'s lists', () => {
  it('a failed read keeps its text and is no empty list; an answer clears it', async () => {
    const { bridge, store } = twoWorkspaces();
    expect(store.getState().lists.commits).toEqual({ loaded: false, error: null });
    bridge.once('git_log', ScriptedBridge.fail('git could not be run'));
    await store.getState().fetchCommits('/w/one');
    expect(store.getState().lists.commits).toEqual({ loaded: true, error: 'git could not be run' });
    bridge.once('git_log', []);
    await store.getState().fetchCommits('/w/one');
    expect(store.getState().lists.commits).toEqual({ loaded: true, error: null });
    expect(bridge.callsOf('git_log').at(-1)).toEqual({ path: '/w/one', count: 30 });
  });

  it('a slow answer for the previous workspace never lands on the next one', async () => {
    const { bridge, store } = twoWorkspaces();
    let answerOld: (rows: unknown) => void = () => undefined;
    bridge.once('git_log', () => new Promise((done) => (answerOld = done)));
    const old = store.getState().fetchCommits('/w/one');
    bridge.on('git_log', [{ hash: 'b2', short_hash: 'b2', author: 'Bo', date: '', message: 'two' }]);
    store.getState().setActiveWorkspace('two');
    await settle(30);
    answerOld([{ hash: 'a1', short_hash: 'a1', author: 'Al', date: '', message: 'one' }]);
    await old;
    expect(store.getState().commits.map((c) => c.hash)).toEqual(['b2']);
  });

  it('selecting a commit reads its diff; clearing it reads nothing', async () => {
    const { bridge, store } = twoWorkspaces();
    bridge.on('git_diff', [{ file: 'a.ts', additions: 2, deletions: 1, patch: '+x' }]);
    store.getState().selectCommit('abc');
    await settle(10);
    expect(bridge.callsOf('git_diff')).toEqual([{ path: '/w/one', commitHash: 'abc' }]);
    expect(store.getState().diffFiles).toEqual([{ file: 'a.ts', additions: 2, deletions: 1, patch: '+x' }]);
    store.getState().selectCommit(null);
    expect(store.getState()).toMatchObject({ selectedCommitHash: null, diffFiles: [] });
    expect(bridge.callsOf('git_diff')).toHaveLength(1);
  });
});

describe('config files', () => {
  it('a failed read leaves the editor closed, takes no edits and saves nothing', async () => {
    const { bridge, store } = twoWorkspaces();
    bridge.on('read_project_file', ScriptedBridge.fail('CLAUDE.md is 9 MB — too large to open here')).on('write_project_file', null);
    await store.getState().openConfigFile('CLAUDE.md');
    expect(store.getState()).toMatchObject({
      activeConfigFile: null,
      configFileDirty: false,
      configFileFailure: { relativePath: 'CLAUDE.md', error: 'CLAUDE.md is 9 MB — too large to open here' },
    });
    store.getState().setConfigFileContent('typed over a file never seen');
    await store.getState().saveConfigFile();
    expect(store.getState().configFileContent).toBe('');
    expect(bridge.callsOf('write_project_file')).toEqual([]);
    bridge.on('read_project_file', '# Rules');
    await store.getState().openConfigFile('CLAUDE.md');
    expect(store.getState()).toMatchObject({ activeConfigFile: 'CLAUDE.md', configFileContent: '# Rules', configFileFailure: null });
  });

  it('Save writes the editor\'s text, then rescans and refreshes', async () => {
    const { bridge, store, toasts } = twoWorkspaces();
    bridge.on('read_project_file', 'old').on('write_project_file', null).on('scan_workspace', { path: '/w/one', is_git: true }).on('git_log', []);
    await store.getState().openConfigFile('CLAUDE.md');
    store.getState().setConfigFileContent('new text');
    expect(store.getState().configFileDirty).toBe(true);
    await store.getState().saveConfigFile();
    expect(bridge.callsOf('write_project_file')).toEqual([{ workspacePath: '/w/one', relativePath: 'CLAUDE.md', content: 'new text' }]);
    expect(store.getState().configFileDirty).toBe(false);
    expect(toasts.at(-1)).toEqual({ message: 'Saved CLAUDE.md', type: 'success' });
    expect(bridge.callsOf('scan_config_files')).toEqual([{ path: '/w/one' }]);
    expect(bridge.callsOf('scan_workspace')).toEqual([{ path: '/w/one' }]);
  });

  it('+ Create writes the template, rescans, refreshes and opens the new file; a failure says so', async () => {
    const { bridge, store, toasts } = twoWorkspaces();
    bridge.on('write_project_file', null).on('scan_workspace', { path: '/w/one', is_git: false }).on('read_project_file', '# T\n');
    await store.getState().createConfigFile('qir-rules.md', '# T\n');
    expect(bridge.callsOf('write_project_file')).toEqual([{ workspacePath: '/w/one', relativePath: 'qir-rules.md', content: '# T\n' }]);
    expect(toasts.at(-1)).toEqual({ message: 'Created qir-rules.md', type: 'success' });
    expect(bridge.callsOf('scan_config_files')).toHaveLength(1);
    expect(bridge.callsOf('scan_workspace')).toHaveLength(1);
    expect(store.getState().activeConfigFile).toBe('qir-rules.md');
    bridge.on('write_project_file', ScriptedBridge.fail('Failed to write x: denied'));
    await store.getState().createConfigFile('x', '');
    expect(toasts.at(-1)).toEqual({ message: 'Failed to create: Failed to write x: denied', type: 'error' });
  });
});

describe('the owner-check words on Linux', () => {
  it('a save that needs the owner names the password', async () => {
    const { bridge, store, toasts } = harness();
    bridge.on('save_workspaces', ScriptedBridge.fail('SECURITY_AUTH_REQUIRED: qir_workspaces'));
    await store.getState().persistAll();
    expect(toasts).toEqual([{ message: 'Workspaces were not saved: adding a folder needs your password. Add it from the Code page.', type: 'error', duration: 7000 }]);
  });

  it('the offer to add a created folder names the password', () => {
    const { bridge, store, toasts } = harness();
    store.getState().initEvents();
    bridge.emit('workspace-add-requested', { path: '/home/ada/site', name: 'site' });
    expect(toasts[0]?.message).toBe('QIR created site. Add /home/ada/site as a workspace? You confirm with your password.');
  });
});

describe('rules', () => {
  it('are added, changed, toggled and removed on their workspace, each change saved', async () => {
    const { bridge, store } = twoWorkspaces();
    store.getState().addRule('two', 'Tone', 'Be brief');
    const ruleId = store.getState().workspaces[1]?.rules[0]?.id ?? '';
    expect(ruleId).toBe('rule-1700000000000');
    store.getState().updateRule('two', ruleId, { label: 'Style' });
    store.getState().toggleRule('two', ruleId);
    expect(store.getState().workspaces[1]?.rules).toEqual([{ id: ruleId, label: 'Style', content: 'Be brief', enabled: false }]);
    store.getState().removeRule('two', ruleId);
    await settle(40);
    const saved = bridge.callsOf('save_workspaces').map((a) => (JSON.parse(String(a.dataJson)) as { workspaces: WorkspaceEntry[] }).workspaces[1]?.rules.length);
    expect(saved).toEqual([1, 1, 1, 0]);
  });
});

describe('loading the list', () => {
  it('keeps a workspace chosen while the list was loading', async () => {
    const { bridge, store } = twoWorkspaces();
    bridge.on('load_workspaces', JSON.stringify({ workspaces: [entry('one', '/w/one'), entry('two', '/w/two')], activeWorkspaceId: 'one' }));
    let finishScan: (v: unknown) => void = () => undefined;
    bridge.once('scan_workspace', () => new Promise((done) => (finishScan = done)));
    bridge.on('scan_workspace', { is_git: true }).on('git_log', []);
    const loading = store.getState().loadAll();
    await settle(10);
    store.getState().setActiveWorkspace('two');
    finishScan({ is_git: true });
    await loading;
    expect(store.getState().activeWorkspaceId).toBe('two');
  });

  it('the stored choice is active, and known, before the folders are scanned', async () => {
    const { bridge, store } = harness();
    bridge.on('load_workspaces', JSON.stringify({ workspaces: [entry('one', '/w/one'), entry('two', '/w/two')], activeWorkspaceId: 'two' }));
    let finishScan: (v: unknown) => void = () => undefined;
    bridge.once('scan_workspace', () => new Promise((done) => (finishScan = done)));
    bridge.on('scan_workspace', { is_git: false });
    const pending = store.getState().choicePending();
    expect(pending).not.toBeNull();
    const loading = store.getState().loadAll();
    await pending;
    expect(store.getState()).toMatchObject({ activeWorkspaceId: 'two', choiceKnown: true, workspaces: [] });
    expect(store.getState().choicePending()).toBeNull();
    finishScan({ is_git: true });
    await loading;
    expect(store.getState().workspaces.map((w) => w.id)).toEqual(['one', 'two']);
    expect(store.getState().activeWorkspaceId).toBe('two');
  });

  it.each([
    ['nothing stored', () => '{}'],
    ['a failed read', ScriptedBridge.fail('database is locked')],
  ])('%s still settles the choice, with no workspace active', async (_, answer) => {
    const { bridge, store } = harness();
    bridge.on('load_workspaces', answer);
    const pending = store.getState().choicePending();
    await store.getState().loadAll();
    await pending;
    expect(store.getState()).toMatchObject({ activeWorkspaceId: null, choiceKnown: true });
  });
});
