// "QIR noticed": the suggestions the back end makes from what it watches on the desktop (the
// screen, and patterns in how applications are used).
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface Suggestion {
  /** "pattern" offers to record the workflow; anything else to talk it through. */
  type: string;
  suggestion: string;
  app_name: string;
  pattern_description: string;
}

export interface SuggestionState {
  onSuggestion: (handler: (suggestion: Suggestion) => void) => Unlisten;
}

export type SuggestionStore = StoreApi<SuggestionState>;

export function createSuggestionStore(deps: Pick<BridgeDeps, 'listen'>): SuggestionStore {
  return createStore<SuggestionState>()(() => ({
    onSuggestion: (handler) =>
      deps.listen('qir-suggestion', (payload) => {
        const p = payload as Partial<Suggestion> | null;
        handler({ type: p?.type ?? '', suggestion: p?.suggestion ?? '', app_name: p?.app_name ?? '', pattern_description: p?.pattern_description ?? '' });
      }),
  }));
}
