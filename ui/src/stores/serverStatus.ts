// What the back end says of each configured MCP server: running, stopped, or failed to start
// (a connector this build does not ship, a missing program or key). A server the user enabled
// but that failed is shown as unavailable, never as enabled.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import type { Unlisten } from '../platform/bridge';

export interface ServerState {
  status: string;
  /** The failure's text, when the server failed. */
  error: string | null;
  code: string | null;
}

export interface ServerStatusState {
  byId: Record<string, ServerState>;
  /** Reads every server's state again. */
  refresh: () => Promise<void>;
  /** Follows the servers' state as it changes; the returned function stops that. */
  start: () => Unlisten;
}

export type ServerStatusDeps = Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'>;

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** One status record (of the status list or the "mcp-server-status" event), or null when it names no server. */
function stateOf(value: unknown): [string, ServerState] | null {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const id = text(record.server_id);
  if (id === null || id === '') return null;
  return [id, { status: text(record.status) ?? '', error: text(record.error), code: text(record.code) }];
}

/** True when the server was started and failed: it offers nothing until it starts. */
export function serverUnavailable(state: ServerState | undefined): boolean {
  return state?.status === 'error';
}

export function createServerStatusStore(deps: ServerStatusDeps): StoreApi<ServerStatusState> {
  let listening: Unlisten | null = null;
  return createStore<ServerStatusState>()((set, get) => ({
    byId: {},

    refresh: async () => {
      try {
        const list = await deps.invoke<unknown>('mcp_get_status');
        if (!Array.isArray(list)) return;
        set({ byId: Object.fromEntries(list.map(stateOf).filter((entry): entry is [string, ServerState] => entry !== null)) });
      } catch {
        // Without an answer nothing is known of the servers, and nothing is shown as failed.
      }
    },

    start: () => {
      if (listening) return listening;
      if (!deps.inShell()) return () => undefined;
      const off = deps.listen('mcp-server-status', (payload) => {
        const entry = stateOf(payload);
        if (entry) set({ byId: { ...get().byId, [entry[0]]: entry[1] } });
      });
      void get().refresh();
      listening = () => {
        off();
        listening = null;
      };
      return listening;
    },
  }));
}
