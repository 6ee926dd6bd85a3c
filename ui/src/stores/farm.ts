// The AI Farm: engines analyse a project and propose changes; a proposal is built as a
// background task. It keeps no data of its own: the view holds the proposals it shows, and the
// builds show in the background task store.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { proposalsOf, type Proposal } from '../lib/aiFarm';

export interface FarmState {
  /** `focus` null asks about the whole project; `panel` lets every engine answer, not only the first. */
  analyze: (workspacePath: string, focus: string | null, panel: boolean) => Promise<Proposal[]>;
  /** Answers the id of the background task that builds it; `engine` null is the active one. */
  build: (workspacePath: string, proposal: Proposal, engine: string | null) => Promise<string>;
}

export type FarmStore = StoreApi<FarmState>;

export function createFarmStore(deps: Pick<BridgeDeps, 'invoke'>): FarmStore {
  return createStore<FarmState>()(() => ({
    analyze: async (workspacePath, focus, panel) => proposalsOf(await deps.invoke<unknown>('ai_farm_analyze', { workspacePath, focus, panel })),
    build: async (workspacePath, proposal, engine) => String(await deps.invoke<unknown>('ai_farm_build', { workspacePath, proposal, engine })),
  }));
}
