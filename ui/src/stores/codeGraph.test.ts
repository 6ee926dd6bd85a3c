import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createCodeGraphStore, QUERY_FAILED } from './codeGraph';

function harness(inShell = true) {
  const bridge = new ScriptedBridge();
  const store = createCodeGraphStore({ ...bridge.deps(), inShell: () => inShell });
  return { bridge, store };
}

const GRAPH = {
  nodes: [
    { id: 'a', label: 'auth', file_type: 'function' },
    { id: 'b', label: 'Db', file_type: 'class' },
  ],
  edges: [{ source: 'a', target: 'b', relation: 'calls' }],
};

describe('the code-graph store', () => {
  it('an engine that cannot be asked reads as not installed, keeping the failure text', async () => {
    const { store } = harness();
    await store.getState().checkStatus();
    expect(store.getState().status).toEqual({ python_installed: false, nodrix_installed: false, version: null, unavailable: null });
    expect(store.getState().statusError).toBe('nodrix_status is not available yet.');
  });

  it('an extraction stores its record, loads the graph and summarises it once', async () => {
    const { bridge, store } = harness();
    bridge.on('nodrix_extract', { running: false, has_graph: true, node_count: 2, edge_count: 1, graph_html_path: null }).on('nodrix_load_graph', GRAPH);
    await store.getState().extract('/w/one');
    expect(store.getState()).toMatchObject({ extracting: false, extraction: { has_graph: true, node_count: 2 }, graph: GRAPH, error: '' });
    expect(store.getState().summary?.mostConnected.map((e) => e.id)).toEqual(['a', 'b']);
  });

  it('a failed extraction keeps its text as the error', async () => {
    const { bridge, store } = harness();
    bridge.on('nodrix_extract', ScriptedBridge.fail('The code-graph engine is not installed.'));
    await store.getState().extract('/w/one');
    expect(store.getState()).toMatchObject({ extracting: false, error: 'The code-graph engine is not installed.', graph: null });
  });

  it('a failed query shows the fixed sentence, never the engine\'s text', async () => {
    const { bridge, store } = harness();
    bridge.on('nodrix_workspace_status', { has_graph: false });
    await store.getState().checkWorkspace('/w/one');
    bridge.on('nodrix_query', ScriptedBridge.fail('Failed to run nodrix query: Traceback …'));
    await store.getState().query('/w/one', 'what calls auth?');
    expect(store.getState().queryResult).toBe(QUERY_FAILED);
    expect(bridge.callsOf('nodrix_query')).toEqual([{ workspacePath: '/w/one', query: 'what calls auth?' }]);
    store.getState().clearQuery();
    expect(store.getState().queryResult).toBe('');
  });

  it("an install reports its progress, and its failure as the engine's text", async () => {
    const { bridge, store } = harness();
    bridge.on('nodrix_install', ScriptedBridge.fail("Couldn't download the Nodrix engine after 3 attempts: offline"));
    await store.getState().install();
    expect(store.getState()).toMatchObject({ installing: false, progress: '', error: "Couldn't download the Nodrix engine after 3 attempts: offline" });
    bridge.on('nodrix_install', null).on('nodrix_status', { python_installed: false, nodrix_installed: true, version: '0.4.1' });
    await store.getState().install();
    expect(store.getState()).toMatchObject({ installing: false, progress: 'Installed successfully', status: { nodrix_installed: true, version: '0.4.1' } });
  });

  it('a status answer for another workspace is dropped after a switch', async () => {
    const { bridge, store } = harness();
    let answerOld: (value: unknown) => void = () => undefined;
    bridge.once('nodrix_workspace_status', () => new Promise((done) => (answerOld = done)));
    const old = store.getState().checkWorkspace('/w/one');
    bridge.on('nodrix_workspace_status', { has_graph: false, node_count: 0 });
    await store.getState().checkWorkspace('/w/two');
    answerOld({ has_graph: true, node_count: 99 });
    await old;
    expect(store.getState()).toMatchObject({ workspacePath: '/w/two', extraction: { has_graph: false, node_count: 0 } });
  });

  it('"nodrix-progress" is heard once, and only inside the shell', async () => {
    const { bridge, store } = harness();
    const first = store.getState().initEvents();
    expect(store.getState().initEvents()).toBe(first);
    bridge.emit('nodrix-progress', 'Downloading 40%');
    await settle();
    expect(store.getState().progress).toBe('Downloading 40%');
    const outside = harness(false);
    outside.store.getState().initEvents();
    outside.bridge.emit('nodrix-progress', 'x');
    expect(outside.store.getState().progress).toBe('');
  });
});
