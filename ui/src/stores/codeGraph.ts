// The code-graph engine as the code view sees it: whether it is installed, the active
// workspace's graph and its summaries, extraction and questions about the graph.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { refusalText } from '../platform/preview';
import { graphOf, summariseGraph, type CodeGraph, type GraphSummary } from '../lib/codeGraph';
import { latestRequest } from '../lib/latestRequest';

export interface EngineStatus {
  python_installed: boolean;
  nodrix_installed: boolean;
  version: string | null;
  /** Why this build cannot download the engine and where it goes by hand; null when it can. */
  unavailable: string | null;
}

export interface GraphStatus {
  running: boolean;
  has_graph: boolean;
  node_count: number;
  edge_count: number;
  graph_html_path: string | null;
}

export const QUERY_FAILED = 'Query failed. Make sure nodrix is installed and a graph exists for this workspace.';

export interface CodeGraphState {
  status: EngineStatus | null;
  /** The text of a failed status read (the view tells "not available yet" apart). */
  statusError: string | null;
  /** The workspace that extraction, graph and summary belong to. */
  workspacePath: string | null;
  extraction: GraphStatus | null;
  graph: CodeGraph | null;
  summary: GraphSummary | null;
  installing: boolean;
  extracting: boolean;
  querying: boolean;
  queryResult: string;
  progress: string;
  error: string;
  checkStatus: () => Promise<void>;
  install: () => Promise<void>;
  checkWorkspace: (path: string) => Promise<void>;
  extract: (path: string) => Promise<void>;
  loadGraph: (path: string) => Promise<void>;
  query: (path: string, text: string) => Promise<void>;
  clearQuery: () => void;
  initEvents: () => Unlisten;
}

export type CodeGraphStore = StoreApi<CodeGraphState>;

const NOT_INSTALLED: EngineStatus = { python_installed: false, nodrix_installed: false, version: null, unavailable: null };

function rec(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

function engineStatusOf(answer: unknown): EngineStatus {
  const r = rec(answer);
  return {
    python_installed: r.python_installed === true,
    nodrix_installed: r.nodrix_installed === true,
    version: typeof r.version === 'string' ? r.version : null,
    unavailable: typeof r.unavailable === 'string' && r.unavailable !== '' ? r.unavailable : null,
  };
}

function graphStatusOf(answer: unknown): GraphStatus {
  const r = rec(answer);
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    running: r.running === true,
    has_graph: r.has_graph === true,
    node_count: n(r.node_count),
    edge_count: n(r.edge_count),
    graph_html_path: typeof r.graph_html_path === 'string' ? r.graph_html_path : null,
  };
}

export function createCodeGraphStore(deps: BridgeDeps): CodeGraphStore {
  let listening: Unlisten | null = null;
  // Answers about one workspace are dropped once another workspace was asked about.
  const workspaceRequests = latestRequest();
  let ticket = 0;

  return createStore<CodeGraphState>()((set, get) => {
    /** Starts a request for `path`; the data of another workspace is cleared first. */
    function beginFor(path: string): number {
      if (get().workspacePath !== path) {
        set({ workspacePath: path, extraction: null, graph: null, summary: null, queryResult: '', error: '' });
      }
      ticket = workspaceRequests.begin();
      return ticket;
    }
    const current = (mine: number, path: string) => workspaceRequests.isLatest(mine) && get().workspacePath === path;

    return {
      status: null,
      statusError: null,
      workspacePath: null,
      extraction: null,
      graph: null,
      summary: null,
      installing: false,
      extracting: false,
      querying: false,
      queryResult: '',
      progress: '',
      error: '',

      checkStatus: async () => {
        try {
          set({ status: engineStatusOf(await deps.invoke('nodrix_status')), statusError: null });
        } catch (error) {
          set({ status: NOT_INSTALLED, statusError: refusalText(error) });
        }
      },

      install: async () => {
        set({ installing: true, progress: 'Installing Nodrix...', error: '' });
        try {
          await deps.invoke('nodrix_install');
          await get().checkStatus();
          set({ progress: 'Installed successfully' });
        } catch (error) {
          set({ progress: '', error: refusalText(error) });
        } finally {
          set({ installing: false });
        }
      },

      checkWorkspace: async (path) => {
        const mine = beginFor(path);
        try {
          const answer = await deps.invoke('nodrix_workspace_status', { workspacePath: path });
          if (current(mine, path)) set({ extraction: graphStatusOf(answer) });
        } catch {
          if (current(mine, path)) set({ extraction: null });
          return;
        }
        if (current(mine, path) && get().extraction?.has_graph && get().graph === null) await get().loadGraph(path);
      },

      extract: async (path) => {
        const mine = beginFor(path);
        set({ extracting: true, progress: 'Analyzing codebase...', error: '' });
        try {
          const answer = await deps.invoke('nodrix_extract', { workspacePath: path });
          if (!current(mine, path)) return;
          const extraction = graphStatusOf(answer);
          set({ extraction, graph: null, summary: null });
          if (extraction.has_graph) await get().loadGraph(path);
        } catch (error) {
          if (current(mine, path)) set({ error: refusalText(error) });
        } finally {
          set({ extracting: false });
        }
      },

      loadGraph: async (path) => {
        if (get().workspacePath !== path) beginFor(path);
        const mine = ticket;
        try {
          const graph = graphOf(await deps.invoke('nodrix_load_graph', { workspacePath: path }));
          if (!workspaceRequests.isLatest(mine) && get().workspacePath !== path) return;
          // The summaries are worked out once per loaded graph, not on every render.
          set({ graph, summary: graph ? summariseGraph(graph) : null });
        } catch {
          if (get().workspacePath === path) set({ graph: null, summary: null });
        }
      },

      query: async (path, text) => {
        set({ querying: true });
        try {
          const answer = await deps.invoke<unknown>('nodrix_query', { workspacePath: path, query: text });
          if (get().workspacePath === path) set({ queryResult: typeof answer === 'string' ? answer : JSON.stringify(answer) });
        } catch {
          // The engine's own failure text says nothing the user can act on here.
          if (get().workspacePath === path) set({ queryResult: QUERY_FAILED });
        } finally {
          set({ querying: false });
        }
      },

      clearQuery: () => set({ queryResult: '' }),

      initEvents: () => {
        if (listening) return listening;
        if (!deps.inShell()) return () => undefined;
        const off = deps.listen('nodrix-progress', (payload) => {
          if (typeof payload === 'string') set({ progress: payload });
          else if (typeof rec(payload).message === 'string') set({ progress: String(rec(payload).message) });
        });
        listening = () => {
          off();
          listening = null;
        };
        return listening;
      },
    };
  });
}
