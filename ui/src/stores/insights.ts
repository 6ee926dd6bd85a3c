// Business insights and product reports from the synced cache.
import { create } from 'zustand';
import { errorText, invoke, logFailure } from '../platform/bridge';

interface InsightState {
  insights: unknown[];
  activeReport: unknown;
  isLoadingInsights: boolean;
  isLoadingReport: boolean;
  compareData: unknown[];
  /** The texts of the last failed reads (their lists are empty); null after an answer. */
  insightsError: string | null;
  compareError: string | null;
  /** True once the list holds an answer: only then does an empty list mean none. */
  insightsLoaded: boolean;
  compareLoaded: boolean;
  fetchInsights: (clientId?: string) => Promise<void>;
  fetchProductReport: (clientId: string, product: string, domain?: string) => Promise<void>;
  compareClients: (metric: string) => Promise<void>;
  clearReport: () => void;
}

export const useInsightStore = create<InsightState>()((set) => ({
  insights: [],
  activeReport: null,
  isLoadingInsights: false,
  isLoadingReport: false,
  compareData: [],
  insightsError: null,
  compareError: null,
  insightsLoaded: false,
  compareLoaded: false,
  fetchInsights: async (clientId = '') => {
    set({ isLoadingInsights: true });
    try {
      const answer = await invoke<unknown>('get_insights', { clientId });
      set({ insights: Array.isArray(answer) ? answer : [], insightsError: null, insightsLoaded: true });
    } catch (error) {
      logFailure('Failed to read insights from cache:', error);
      set({ insights: [], insightsError: errorText(error), insightsLoaded: false });
    } finally {
      set({ isLoadingInsights: false });
    }
  },
  fetchProductReport: async (clientId, product, domain) => {
    set({ isLoadingReport: true });
    try {
      set({ activeReport: await invoke<unknown>('get_product_report', { clientId, product, domain: domain ?? null }) });
    } catch (error) {
      logFailure('No cached report for product:', error);
      set({ activeReport: null });
    } finally {
      set({ isLoadingReport: false });
    }
  },
  compareClients: async (metric) => {
    try {
      const answer = await invoke<unknown>('compare_clients', { metric });
      set({ compareData: Array.isArray(answer) ? answer : [], compareError: null, compareLoaded: true });
    } catch (error) {
      logFailure('Failed to compare clients:', error);
      set({ compareData: [], compareError: errorText(error), compareLoaded: false });
    }
  },
  clearReport: () => set({ activeReport: null }),
}));
