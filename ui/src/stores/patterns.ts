// The business patterns mined from the assistant's activity, as the intelligence view shows
// them; the back end's announcement of new patterns replaces the list.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { errorText, logFailure } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { patternsOf, type BusinessPattern } from '../lib/businessPatterns';

export interface InteractionStats {
  total: number;
  days: number;
}

export interface PatternState {
  patterns: BusinessPattern[];
  stats: InteractionStats | null;
  isLoading: boolean;
  isAnalyzing: boolean;
  /** The text of the last failed read of the patterns; null after an answer. */
  error: string | null;
  /** True once the list holds an answer (a read, an analysis or an announcement). */
  loaded: boolean;
  fetchPatterns: () => Promise<void>;
  fetchStats: (days?: number) => Promise<void>;
  dismissPattern: (id: string) => Promise<void>;
  runAnalysis: () => Promise<void>;
  /** Subscribes to the announcement once (inside the desktop shell only). */
  listenOnce: () => void;
}

export type PatternStore = StoreApi<PatternState>;

export const PATTERNS_EVENT = 'business-pattern-detected';

function statsOf(answer: unknown): InteractionStats {
  const r = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  const total = typeof r.total === 'number' && Number.isFinite(r.total) ? r.total : 0;
  const days = typeof r.days === 'number' && Number.isFinite(r.days) ? r.days : 0;
  return { total, days };
}

export function createPatternStore(deps: Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'>): PatternStore {
  let subscribed = false;
  return createStore<PatternState>()((set, get) => ({
    patterns: [],
    stats: null,
    isLoading: false,
    isAnalyzing: false,
    error: null,
    loaded: false,

    listenOnce: () => {
      if (subscribed || !deps.inShell()) return;
      subscribed = true;
      deps.listen(PATTERNS_EVENT, (payload) => {
        const patterns = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>).patterns : undefined;
        set({ patterns: patternsOf(patterns), error: null, loaded: true });
      });
    },

    fetchPatterns: async () => {
      get().listenOnce();
      set({ isLoading: true });
      try {
        const answer = await deps.invoke<unknown>('get_business_patterns');
        set({ patterns: patternsOf(answer), error: null, loaded: true });
      } catch (error) {
        logFailure('[patternMining] fetchPatterns failed:', error);
        set({ error: errorText(error) });
      } finally {
        set({ isLoading: false });
      }
    },

    fetchStats: async (days = 30) => {
      get().listenOnce();
      try {
        set({ stats: statsOf(await deps.invoke<unknown>('get_interaction_stats', { days })) });
      } catch (error) {
        logFailure('[patternMining] fetchStats failed:', error);
      }
    },

    dismissPattern: async (id) => {
      if (deps.inShell()) {
        try {
          await deps.invoke<unknown>('dismiss_pattern', { patternId: id });
        } catch (error) {
          logFailure('[patternMining] dismiss failed:', error);
          return;
        }
      }
      set({ patterns: get().patterns.filter((pattern) => pattern.id !== id) });
    },

    runAnalysis: async () => {
      get().listenOnce();
      set({ isAnalyzing: true });
      try {
        const answer = await deps.invoke<unknown>('run_pattern_analysis_cmd');
        set({ patterns: patternsOf(answer), error: null, loaded: true });
      } catch (error) {
        logFailure('[patternMining] analysis failed:', error);
      } finally {
        set({ isAnalyzing: false });
      }
    },
  }));
}
