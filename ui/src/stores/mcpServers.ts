// Running the MCP servers the user configured: starting one, calling one of its tools, syncing
// the running set with the switches, and the secrets each keeps in the secret store. The list
// of servers and their switches are preferences (stores/preferences.ts); what the back end
// says of each is the server status store.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { storedKeysOf } from './preferencesServers';

/** A tool's answer as MCP gives it: content items and whether it failed. */
export interface ToolAnswer {
  content?: { type?: string; text?: string }[];
  is_error?: boolean;
  isError?: boolean;
}

export interface McpServerState {
  /** Starts the server; answers how many tools it offers. */
  start: (serverId: string) => Promise<number>;
  callTool: (serverId: string, toolName: string, argumentsJson: string) => Promise<ToolAnswer | null>;
  /** Starts and stops servers to match their switches; answers the back end's list of failures. */
  sync: () => Promise<unknown>;
  storeCredential: (serverId: string, key: string, value: string) => Promise<void>;
  /** Which of `keys` the secret store holds for the server; null for an answer that says nothing. */
  storedKeys: (serverId: string, keys: readonly string[]) => Promise<string[] | null>;
  deleteCredential: (serverId: string, key: string) => Promise<void>;
}

export type McpServerStore = StoreApi<McpServerState>;

export function createMcpServerStore(deps: Pick<BridgeDeps, 'invoke'>): McpServerStore {
  return createStore<McpServerState>()(() => ({
    start: async (serverId) => {
      const tools = await deps.invoke<unknown>('mcp_start_server', { serverId });
      return Array.isArray(tools) ? tools.length : 0;
    },
    callTool: (serverId, toolName, argumentsJson) => deps.invoke<ToolAnswer | null>('mcp_call_tool', { serverId, toolName, argumentsJson }),
    sync: () => deps.invoke<unknown>('mcp_sync_enabled'),
    storeCredential: async (serverId, key, value) => {
      await deps.invoke<unknown>('mcp_store_credential', { serverId, key, value });
    },
    storedKeys: async (serverId, keys) => storedKeysOf(await deps.invoke<unknown>('mcp_check_credentials', { serverId, keys })),
    deleteCredential: async (serverId, key) => {
      await deps.invoke<unknown>('mcp_delete_credential', { serverId, key });
    },
  }));
}
