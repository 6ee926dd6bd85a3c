// What the back end says of each configured MCP server: running, stopped, or failed to start
// (a connector this build does not ship, a missing program or key). A server the user enabled
// but that failed is shown as unavailable, never as enabled.
//
// The health pass restarts a server whose process died: it says "restarting", then "error" when
// the start fails, and stores no failure, so the status list calls that server "stopped"
// afterwards; a user's server that starts again sends nothing more. So the events' word stands
// over a listed "stopped", and after a "restarting" the list is read until the server runs.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps, Timers } from '../platform/bridgeDeps';
import { errorText, type Unlisten } from '../platform/bridge';
import type { ServerHealth } from '../lib/dashboard';

export interface ServerState {
  status: string;
  toolCount: number;
  /** The failure's text, when the server failed. */
  error: string | null;
  code: string | null;
}

export interface ServerStatusState {
  byId: Record<string, ServerState>;
  /** The servers this build cannot run, switched on or not, each with the sentence saying so. */
  unavailable: Record<string, string>;
  /** Where the last full read stands; its failure's text when it failed. */
  read: 'idle' | 'loading' | 'ready' | 'failed';
  readError: string | null;
  /** Reads every server's state again. */
  refresh: () => Promise<void>;
  /** Reads which servers this build cannot run, judged from the settings without starting any. */
  readUnavailable: () => Promise<void>;
  /** Follows the servers' state as it changes; the returned function stops that. */
  start: () => Unlisten;
  /** Records what a direct answer (a retry, a fresh status read) said of one server. */
  put: (id: string, state: ServerState) => void;
  /** Every server's health as the back end reports it now, read apart from `byId` (the dashboard's own view). */
  health: () => Promise<ServerHealth[]>;
  /** Calls `handler` with each server's health as it changes (its events, and a restarted server found running). */
  onHealth: (handler: (health: ServerHealth) => void) => Unlisten;
  /** Why one server failed, as the status list says now (each null when it says nothing). */
  failureOf: (id: string) => Promise<{ code: string | null; error: string | null }>;
}

export type ServerStatusDeps = Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell' | 'isUnbuilt'> & Timers;

/** While the health pass restarts a server, the list is read this often, at most this many times (past the start's own time-outs). */
export const RESTART_READ_MS = 2000;
export const RESTART_READS = 45;

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** One status record (of the status list or the "mcp-server-status" event), or null when it names no server. */
function stateOf(value: unknown): [string, ServerState] | null {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const id = text(record.server_id);
  if (id === null || id === '') return null;
  const toolCount = typeof record.tool_count === 'number' && Number.isFinite(record.tool_count) ? record.tool_count : 0;
  return [id, { status: text(record.status) ?? '', toolCount, error: text(record.error), code: text(record.code) }];
}

function healthOf(value: unknown): ServerHealth | null {
  const r = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  if (typeof r.server_id !== 'string' || r.server_id === '') return null;
  return {
    server_id: r.server_id,
    name: typeof r.name === 'string' && r.name !== '' ? r.name : r.server_id,
    status: typeof r.status === 'string' ? r.status : '',
    tool_count: typeof r.tool_count === 'number' ? r.tool_count : 0,
    error: typeof r.error === 'string' && r.error !== '' ? r.error : null,
  };
}

/** The runtime-health entries that this build cannot run, by id, with their sentence. */
function unavailableOf(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const entry of Array.isArray(value) ? value : []) {
    const r = (typeof entry === 'object' && entry !== null ? entry : {}) as Record<string, unknown>;
    const id = text(r.id);
    const detail = text(r.detail);
    if (r.runtime_status === 'unavailable' && id && detail) out[id] = detail;
  }
  return out;
}

/**
 * What is known of a server the status list calls "stopped": an "error" or "restarting" that an
 * event told (the health pass stores neither), else the list's word.
 */
function keptOverStopped<T extends { status: string }>(listed: T, known: ServerState | undefined, from: (state: ServerState) => T): T {
  if (listed.status !== 'stopped' || (known?.status !== 'error' && known?.status !== 'restarting')) return listed;
  return from(known);
}

/** True when the server was started and failed: it offers nothing until it starts. */
export function serverUnavailable(state: ServerState | undefined): boolean {
  return state?.status === 'error';
}

export function createServerStatusStore(deps: ServerStatusDeps): StoreApi<ServerStatusState> {
  let listening: Unlisten | null = null;
  const following = new Map<string, unknown>();
  const healthHandlers = new Set<(health: ServerHealth) => void>();

  function stopFollowing(id: string): void {
    if (following.has(id)) deps.clearTimer(following.get(id));
    following.delete(id);
  }

  const store = createStore<ServerStatusState>()((set, get) => ({
    byId: {},
    unavailable: {},
    read: 'idle',
    readError: null,

    refresh: async () => {
      if (get().read !== 'ready') set({ read: 'loading' });
      try {
        const list = await deps.invoke<unknown>('mcp_get_status');
        if (!Array.isArray(list)) {
          set({ read: 'failed', readError: 'The server status could not be read.' });
          return;
        }
        const known = get().byId;
        const byId = Object.fromEntries(
          list
            .map(stateOf)
            .filter((entry): entry is [string, ServerState] => entry !== null)
            .map(([id, state]) => [id, keptOverStopped(state, known[id], (kept) => kept)]),
        );
        set({ read: 'ready', readError: null, byId });
      } catch (error) {
        // Without an answer nothing is known of the servers, and nothing is shown as failed.
        set({ read: 'failed', readError: errorText(error) });
      }
    },

    readUnavailable: async () => {
      if (deps.isUnbuilt('mcp_runtime_health')) return;
      try {
        set({ unavailable: unavailableOf(await deps.invoke<unknown>('mcp_runtime_health')) });
      } catch {
        // A failed read leaves what was known; the live states still tell what failed to start.
      }
    },

    put: (id, state) => set({ byId: { ...get().byId, [id]: state } }),

    health: async () => {
      const list = await deps.invoke<unknown>('mcp_get_status');
      const known = get().byId;
      return (Array.isArray(list) ? list : [])
        .map(healthOf)
        .filter((s): s is ServerHealth => s !== null)
        .map((entry) => keptOverStopped(entry, known[entry.server_id], (kept) => ({ ...entry, status: kept.status, tool_count: kept.toolCount, error: kept.error })));
    },

    onHealth: (handler) => {
      healthHandlers.add(handler);
      const off = deps.listen('mcp-server-status', (payload) => {
        const entry = healthOf(payload);
        if (entry) handler(entry);
      });
      return () => {
        healthHandlers.delete(handler);
        off();
      };
    },

    failureOf: async (id) => {
      const list = await deps.invoke<unknown>('mcp_get_status');
      const entry = Array.isArray(list) ? (list as { server_id?: unknown; error?: unknown; code?: unknown }[]).find((item) => item?.server_id === id) : undefined;
      return { code: typeof entry?.code === 'string' ? entry.code : null, error: typeof entry?.error === 'string' && entry.error !== '' ? entry.error : null };
    },

    start: () => {
      if (listening) return listening;
      if (!deps.inShell()) return () => undefined;
      const off = deps.listen('mcp-server-status', (payload) => {
        const entry = stateOf(payload);
        if (!entry) return;
        const [id, state] = entry;
        stopFollowing(id);
        set({ byId: { ...get().byId, [id]: state } });
        if (state.status === 'restarting') followRestart(id, RESTART_READS);
      });
      void get().refresh();
      listening = () => {
        off();
        for (const id of [...following.keys()]) stopFollowing(id);
        listening = null;
      };
      return listening;
    },
  }));

  // Reads the list until the server that the health pass restarts runs, an event tells what
  // became of it, or the reads run out (it then stays "restarting", shown as starting).
  function followRestart(id: string, left: number): void {
    following.set(
      id,
      deps.setTimer(() => {
        void (async () => {
          let listed: ServerHealth | undefined;
          try {
            const list = await deps.invoke<unknown>('mcp_get_status');
            listed = (Array.isArray(list) ? list : []).map(healthOf).find((entry) => entry?.server_id === id) ?? undefined;
          } catch {
            // Read again at the next turn: the list is only late.
          }
          const { byId } = store.getState();
          if (!following.has(id)) return;
          // Told otherwise meanwhile (a start, a stop): nothing more to learn here.
          if (byId[id]?.status !== 'restarting') {
            following.delete(id);
            return;
          }
          if (listed?.status === 'running') {
            following.delete(id);
            store.setState({ byId: { ...byId, [id]: { status: 'running', toolCount: listed.tool_count, error: null, code: null } } });
            for (const handler of healthHandlers) handler(listed);
          } else if (left > 1) {
            followRestart(id, left - 1);
          } else {
            following.delete(id);
          }
        })();
      }, RESTART_READ_MS),
    );
  }

  return store;
}
