// Delegated sessions: what the assistant may do on its own for a while, and the one active now.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { failedRead, IDLE, LOADING, READY, type ReadState } from './readState';

export interface DelegatedSession {
  id: string;
  title: string;
  status: string;
  action_count: number;
  expires_at: string;
  permission_boundary: { allowed_tools: string[] };
}

export interface DelegationState {
  sessions: DelegatedSession[];
  active: DelegatedSession | null;
  read: ReadState;
  detail: unknown;
  isLoadingDetail: boolean;
  fetchSessions: () => Promise<void>;
  revokeDelegation: (id: string) => Promise<void>;
  getDetail: (id: string) => Promise<unknown>;
  verify: (id: string) => Promise<{ valid: boolean; chain_length: number; errors: string[] }>;
  getAuditTrail: (id: string) => Promise<string>;
  initEvents: () => Unlisten;
}

function mapSession(value: unknown): DelegatedSession {
  const r = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const boundary = (typeof r.permission_boundary === 'object' && r.permission_boundary !== null ? r.permission_boundary : {}) as Record<string, unknown>;
  return {
    id: typeof r.id === 'string' ? r.id : String(r.id ?? ''),
    title: typeof r.title === 'string' ? r.title : '',
    status: typeof r.status === 'string' ? r.status : '',
    action_count: typeof r.action_count === 'number' ? r.action_count : 0,
    expires_at: typeof r.expires_at === 'string' ? r.expires_at : '',
    permission_boundary: { allowed_tools: Array.isArray(boundary.allowed_tools) ? boundary.allowed_tools.filter((t): t is string => typeof t === 'string') : [] },
  };
}

export function createDelegationStore(deps: Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'>): StoreApi<DelegationState> {
  let listening: Unlisten | null = null;
  return createStore<DelegationState>()((set, get) => ({
    sessions: [],
    active: null,
    read: IDLE,
    detail: null,
    isLoadingDetail: false,

    fetchSessions: async () => {
      if (get().read.status === 'idle') set({ read: LOADING });
      try {
        const answer = await deps.invoke<unknown>('delegation_get_sessions');
        const sessions = (Array.isArray(answer) ? answer : []).map(mapSession);
        set({ sessions, active: sessions.find((s) => s.status === 'active') ?? null, read: READY });
      } catch (error) {
        set({ read: failedRead(error) });
      }
    },

    revokeDelegation: async (id) => {
      await deps.invoke('delegation_revoke', { sessionId: id });
      await get().fetchSessions();
    },

    getDetail: async (id) => {
      set({ isLoadingDetail: true });
      try {
        const detail = await deps.invoke<unknown>('delegation_get_detail', { sessionId: id });
        set({ detail });
        return detail;
      } finally {
        set({ isLoadingDetail: false });
      }
    },

    verify: (id) => deps.invoke('delegation_verify', { sessionId: id }),

    getAuditTrail: (id) => deps.invoke('delegation_get_audit_trail', { sessionId: id }),

    initEvents: () => {
      if (listening) return listening;
      if (!deps.inShell()) return () => undefined;
      const off = deps.listen('delegation-action-logged', () => void get().fetchSessions());
      listening = () => {
        off();
        listening = null;
      };
      return listening;
    },
  }));
}
