// The back end's plain settings, one text per key ("radar_enabled", "llm_routing_mode", ...),
// beside the preferences record. Protected ones change only through the owner check
// (platform/ownerCheck.ts). It keeps no data of its own: each section holds what it read.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface SettingValueState {
  /** The setting's text, null when it was never saved (or is not a text). */
  value: (key: string) => Promise<string | null>;
  save: (key: string, value: string) => Promise<void>;
}

export type SettingValueStore = StoreApi<SettingValueState>;

export function createSettingValueStore(deps: Pick<BridgeDeps, 'invoke'>): SettingValueStore {
  return createStore<SettingValueState>()(() => ({
    value: async (key) => {
      const value = await deps.invoke<unknown>('get_setting_value', { key });
      return typeof value === 'string' ? value : null;
    },
    save: async (key, value) => {
      await deps.invoke('save_setting', { key, value });
    },
  }));
}
