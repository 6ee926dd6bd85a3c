// Feedback the user sends from Help, with its category.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface FeedbackState {
  send: (category: string, message: string) => Promise<void>;
}

export type FeedbackStore = StoreApi<FeedbackState>;

export function createFeedbackStore(deps: Pick<BridgeDeps, 'invoke'>): FeedbackStore {
  return createStore<FeedbackState>()(() => ({
    send: async (category, message) => {
      await deps.invoke('send_feedback', { category, message });
    },
  }));
}
