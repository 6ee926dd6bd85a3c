// The admin data store: how the admin views reach the admin service through the back end's
// admin cache (cached copies are read first, a fresh sync or a direct call fills a gap), and
// the back end's own records they show: the audit log and the outcome cards. It keeps no data
// of its own: each view holds what it shows while it is shown. It is built here, not in
// live.ts, so that it loads with the admin views alone.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { invoke, logFailure } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { auditRowOf, claimTypeOf, isEmptyAnswer, listIn, outcomeCardOf, type AuditRow, type ClaimType, type OutcomeCard } from '../lib/adminRecords';

export const PANEL_FAILED = 'Failed to load';

export interface AdminDataState {
  getIntelligence: (toolKey: string) => Promise<unknown>;
  refreshIntelligence: (toolKey: string) => Promise<unknown>;
  getTools: () => Promise<unknown[]>;
  executeTool: (name: string, params: Record<string, unknown>) => Promise<unknown>;
  getMemories: () => Promise<unknown[]>;
  searchMemories: (query: string) => Promise<unknown[]>;
  addMemory: (content: string, category: string) => Promise<void>;
  deleteMemory: (id: string) => Promise<void>;
  getConversations: () => Promise<unknown[]>;
  /** Null when nothing is cached for the conversation. */
  getConversationMessages: (id: string) => Promise<unknown[] | null>;
  deleteConversation: (id: string) => Promise<void>;
  checkService: (url: string) => Promise<boolean>;
  getSystemPanel: (tool: string) => Promise<unknown>;
  /** The newest `limit` entries of the audit log. */
  auditLog: (limit: number) => Promise<AuditRow[]>;
  /** Checks the log's chain; answers how many entries it verified. */
  verifyAuditLog: () => Promise<number>;
  /** Writes the log to a file; answers where. */
  exportAuditLog: () => Promise<string>;
  recentOutcomes: (limit: number) => Promise<OutcomeCard[]>;
  claimTypes: () => Promise<ClaimType[]>;
}

export type AdminDataStore = StoreApi<AdminDataState>;

export function createAdminDataStore(deps: Pick<BridgeDeps, 'invoke'>): AdminDataStore {
  const cached = (cacheKey: string) => deps.invoke<unknown>('admin_get_cached', { cacheKey });

  // A cached list, after one sync when the cache has none; any failure reads as an empty list.
  async function cachedList(cacheKey: string, key: string): Promise<unknown[]> {
    try {
      let answer = await cached(cacheKey);
      if (isEmptyAnswer(answer)) {
        await deps.invoke<unknown>('admin_sync_now');
        answer = await cached(cacheKey);
      }
      return listIn(answer, key);
    } catch (error) {
      logFailure(`[admin] reading ${cacheKey} failed:`, error);
      return [];
    }
  }

  return createStore<AdminDataState>()(() => ({
    getIntelligence: async (toolKey) => {
      const answer = await cached(`intel:${toolKey}`);
      if (!isEmptyAnswer(answer)) return answer;
      return deps.invoke<unknown>('admin_refresh_intelligence', { toolKey });
    },
    refreshIntelligence: (toolKey) => deps.invoke<unknown>('admin_refresh_intelligence', { toolKey }),
    getTools: () => cachedList('tools:registry', 'tools'),
    executeTool: (name, params) => deps.invoke<unknown>('admin_execute_tool', { name, params }),
    getMemories: () => cachedList('memory:all', 'memories'),
    searchMemories: async (query) => listIn(await deps.invoke<unknown>('admin_search_memories', { query }), 'results'),
    addMemory: async (content, category) => {
      await deps.invoke<unknown>('admin_add_memory', { content, category });
    },
    deleteMemory: async (id) => {
      await deps.invoke<unknown>('admin_delete_memory', { id });
    },
    getConversations: () => cachedList('conversations:list', 'conversations'),
    getConversationMessages: async (id) => {
      const answer = await cached(`conversations:detail:${id}`);
      return isEmptyAnswer(answer) ? null : listIn(answer, 'messages');
    },
    deleteConversation: async (id) => {
      await deps.invoke<unknown>('admin_delete_conversation', { id });
    },
    checkService: async (url) => (await deps.invoke<unknown>('admin_check_service', { url })) === true,
    getSystemPanel: async (tool) => {
      try {
        const answer = await cached(`system:${tool}`);
        if (!isEmptyAnswer(answer)) return answer;
        return await deps.invoke<unknown>('admin_execute_tool', { name: tool, params: {} });
      } catch (error) {
        logFailure(`[admin] panel ${tool} failed:`, error);
        return { error: PANEL_FAILED };
      }
    },
    auditLog: async (limit) => listIn(await deps.invoke<unknown>('get_audit_log', { limit })).map(auditRowOf),
    verifyAuditLog: async () => {
      const count = await deps.invoke<unknown>('verify_audit_log');
      return typeof count === 'number' ? count : 0;
    },
    exportAuditLog: async () => String(await deps.invoke<unknown>('export_audit_log')),
    recentOutcomes: async (limit) => listIn(await deps.invoke<unknown>('outcome_cards_recent', { limit })).map(outcomeCardOf),
    claimTypes: async () => listIn(await deps.invoke<unknown>('outcome_claim_types')).map(claimTypeOf),
  }));
}

/** The page's one admin data store. */
export const adminDataStore = createAdminDataStore({ invoke });
