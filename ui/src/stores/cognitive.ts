// The user's cognitive state as the back end reads it from typing and speech.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import type { CognitiveReading } from '../lib/operations';

export interface Reading extends CognitiveReading {
  [measure: string]: unknown;
}

export interface CognitiveState {
  current: Reading | null;
  history: Reading[];
  isLoading: boolean;
  enabled: boolean | null;
  fetchState: () => Promise<void>;
  fetchHistory: (hours?: number) => Promise<void>;
  setEnabled: (flag: boolean) => Promise<void>;
  reportKeyEvent: (intervalMs: number, isBackspace: boolean) => void;
  initEvents: () => Unlisten;
}

export interface CognitiveDeps extends Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell' | 'isUnbuilt'> {
  log: (...parts: unknown[]) => void;
  /** Calls `handler` each time the event stream opens, its listeners then in place. */
  onStreamOpen?: (handler: () => void) => Unlisten;
}

function reading(value: unknown): Reading | null {
  if (typeof value !== 'object' || value === null) return null;
  const r = value as Record<string, unknown>;
  return { ...r, state: typeof r.state === 'string' ? r.state : 'normal', confidence: typeof r.confidence === 'number' ? r.confidence : Number.NaN };
}

export function createCognitiveStore(deps: CognitiveDeps): StoreApi<CognitiveState> {
  let listening: Unlisten | null = null;
  // Reads may overlap (the chip's and the one when the stream opens): the last one asked wins.
  let reads = 0;
  return createStore<CognitiveState>()((set, get) => ({
    current: null,
    history: [],
    isLoading: false,
    enabled: null,

    fetchState: async () => {
      if (deps.isUnbuilt('get_cognitive_state')) return;
      const read = ++reads;
      try {
        const answer = reading(await deps.invoke('get_cognitive_state'));
        if (read === reads) set({ current: answer });
      } catch (error) {
        deps.log('[cognitive] fetch state failed:', error);
      }
    },

    fetchHistory: async (hours = 24) => {
      set({ isLoading: true });
      try {
        const answer = await deps.invoke<unknown>('get_cognitive_history', { hours });
        set({ history: (Array.isArray(answer) ? answer : []).map(reading).filter((r): r is Reading => r !== null) });
      } catch (error) {
        deps.log('[cognitive] fetch history failed:', error);
      } finally {
        set({ isLoading: false });
      }
    },

    setEnabled: async (flag) => {
      try {
        await deps.invoke('cognitive_set_enabled', { enabled: flag });
        set({ enabled: flag });
      } catch (error) {
        deps.log('[cognitive] set enabled failed:', error);
      }
    },

    reportKeyEvent: (intervalMs, isBackspace) => {
      if (deps.isUnbuilt('cognitive_key_event')) return;
      deps.invoke('cognitive_key_event', { intervalMs, isBackspace }).catch(() => undefined);
    },

    initEvents: () => {
      if (listening) return listening;
      if (!deps.inShell()) return () => undefined;
      const off = deps.listen('cognitive-state-changed', (payload) => {
        const next = reading(payload);
        if (next) set({ current: next });
      });
      // The engine announces a change once: one made after a read but before the stream was
      // open (the chip reads as it mounts, ahead of the stream) or while it was down would
      // leave the old reading shown until the next change, so a reading already asked for is
      // read again. A page that never asked for one asks nothing.
      const offOpen = deps.onStreamOpen?.(() => {
        if (reads > 0) void get().fetchState();
      });
      listening = () => {
        off();
        offOpen?.();
        listening = null;
      };
      return listening;
    },
  }));
}
