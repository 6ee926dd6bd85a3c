// Business insights and product reports from the synced cache.
import { create } from 'zustand';
import { errorText, invoke, logFailure } from '../platform/bridge';
import { failedRead, IDLE, LOADING, READY, type ReadState } from './readState';

interface InsightState {
  insights: unknown[];
  activeReport: unknown;
  isLoadingInsights: boolean;
  /** Where the insights read stands: an empty list is only an answer when it is ready. */
  insightsRead: ReadState;
  isLoadingReport: boolean;
  compareData: unknown[];
  /** The text of the last failed comparison (its list is empty); null after an answer. */
  compareError: string | null;
  /** True once the comparison holds an answer: only then does an empty list mean none. */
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
  insightsRead: IDLE,
  isLoadingReport: false,
  compareData: [],
  compareError: null,
  compareLoaded: false,
  fetchInsights: async (clientId = '') => {
    set({ isLoadingInsights: true, insightsRead: LOADING });
    try {
      const answer = await invoke<unknown>('get_insights', { clientId });
      set({ insights: Array.isArray(answer) ? answer : [], insightsRead: READY });
    } catch (error) {
      logFailure('Failed to read insights from cache:', error);
      set({ insights: [], insightsRead: failedRead(error) });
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
