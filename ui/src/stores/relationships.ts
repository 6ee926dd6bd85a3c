// The relationship health of the user's contacts, as the clients view shows it.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { errorText, logFailure } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { scoreOf, type RelationshipScore } from '../lib/clientView';

export interface RelationshipState {
  scores: RelationshipScore[];
  isLoading: boolean;
  isChecking: boolean;
  /** The text of the last failed read (the scores are kept); null after an answer. */
  error: string | null;
  fetchHealth: () => Promise<void>;
  runCheck: () => Promise<void>;
}

export type RelationshipStore = StoreApi<RelationshipState>;

export function createRelationshipStore(deps: Pick<BridgeDeps, 'invoke'>): RelationshipStore {
  return createStore<RelationshipState>()((set, get) => ({
    scores: [],
    isLoading: false,
    isChecking: false,
    error: null,

    fetchHealth: async () => {
      set({ isLoading: true });
      try {
        const answer = await deps.invoke<unknown>('get_relationship_health');
        set({ scores: Array.isArray(answer) ? answer.map(scoreOf) : [], error: null });
      } catch (error) {
        logFailure('[relationships] fetchHealth failed:', error);
        set({ error: errorText(error) });
      } finally {
        set({ isLoading: false });
      }
    },

    runCheck: async () => {
      set({ isChecking: true });
      try {
        await deps.invoke<unknown>('run_relationship_check');
        await get().fetchHealth();
      } catch (error) {
        logFailure('[relationships] runCheck failed:', error);
      } finally {
        set({ isChecking: false });
      }
    },
  }));
}
