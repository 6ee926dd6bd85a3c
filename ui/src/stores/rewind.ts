// The day's workspace snapshots (one a minute) and what a single one held.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { localDate, type TimelineEntry } from '../lib/operations';
import { failedRead, IDLE, LOADING, READY, type ReadState } from './readState';

export interface RewindSnapshot extends TimelineEntry {
  window_title: string;
  active_conversation_title: string;
  last_message_preview: string;
  pending_approvals: unknown[];
  background_tasks: unknown[];
}

export interface RewindState {
  timeline: TimelineEntry[];
  date: string;
  isLoading: boolean;
  read: ReadState;
  fetchTimeline: (date?: string) => Promise<void>;
  getSnapshot: (id: TimelineEntry['id']) => Promise<RewindSnapshot | null>;
  query: (text: string) => Promise<TimelineEntry[]>;
  /** While the chosen day is today, a new snapshot reads the day again. */
  initEvents: () => Unlisten;
}

export interface RewindDeps extends Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'> {
  now: () => Date;
}

type Row = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function mapEntry(value: unknown): RewindSnapshot {
  const r = (typeof value === 'object' && value !== null ? value : {}) as Row;
  return {
    id: typeof r.id === 'number' || typeof r.id === 'string' ? r.id : '',
    timestamp: str(r.timestamp),
    active_app: str(r.active_app),
    cognitive_state: str(r.cognitive_state) || null,
    approval_count: num(r.approval_count),
    task_count: num(r.task_count),
    window_title: str(r.window_title),
    active_conversation_title: str(r.active_conversation_title),
    last_message_preview: str(r.last_message_preview),
    pending_approvals: Array.isArray(r.pending_approvals) ? r.pending_approvals : [],
    background_tasks: Array.isArray(r.background_tasks) ? r.background_tasks : [],
  };
}

export function createRewindStore(deps: RewindDeps): StoreApi<RewindState> {
  let latest = 0;
  let listening: Unlisten | null = null;
  return createStore<RewindState>()((set, get) => ({
    timeline: [],
    date: localDate(deps.now()),
    isLoading: false,
    read: IDLE,

    fetchTimeline: async (date) => {
      const day = date ?? localDate(deps.now());
      const request = ++latest;
      set({ date: day, isLoading: true, read: get().read.status === 'ready' ? READY : LOADING });
      if (!deps.inShell()) {
        set({ timeline: [], isLoading: false, read: READY });
        return;
      }
      try {
        const answer = await deps.invoke<unknown>('rewind_get_timeline', { date: day });
        if (request !== latest) return;
        set({ timeline: (Array.isArray(answer) ? answer : []).map(mapEntry), isLoading: false, read: READY });
      } catch (error) {
        if (request !== latest) return;
        set({ timeline: [], isLoading: false, read: failedRead(error) });
      }
    },

    getSnapshot: async (id) => {
      if (!deps.inShell()) return null;
      try {
        return mapEntry(await deps.invoke('rewind_get_snapshot', { id }));
      } catch {
        return null;
      }
    },

    query: async (text) => {
      if (!deps.inShell()) return [];
      try {
        const answer = await deps.invoke<unknown>('rewind_query', { query: text });
        return (Array.isArray(answer) ? answer : []).map(mapEntry);
      } catch {
        return [];
      }
    },

    initEvents: () => {
      if (listening) return listening;
      if (!deps.inShell()) return () => undefined;
      const off = deps.listen('rewind-snapshot-created', () => {
        if (get().read.status === 'unavailable') return;
        if (get().date === localDate(deps.now())) void get().fetchTimeline(get().date);
      });
      listening = () => {
        off();
        listening = null;
      };
      return listening;
    },
  }));
}
