// Ableton Live on this computer and the Producer Pal device QIR drives it through.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { installedMessage, readAbletonStatus, type AbletonStatus } from '../lib/ableton';

export interface AbletonState {
  /** Null when the answer could not be read. */
  status: () => Promise<AbletonStatus | null>;
  /** Installs the device into Live's library; answers what to tell the user. */
  installProducerPal: () => Promise<string>;
}

export type AbletonStore = StoreApi<AbletonState>;

export function createAbletonStore(deps: Pick<BridgeDeps, 'invoke'>): AbletonStore {
  return createStore<AbletonState>()(() => ({
    status: async () => readAbletonStatus(await deps.invoke<unknown>('ableton_status')),
    installProducerPal: async () => installedMessage(await deps.invoke<unknown>('ableton_install_producer_pal')),
  }));
}
