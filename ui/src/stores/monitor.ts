// Business monitoring: its configuration, the alerts of its recent checks and a check run now.
// It keeps no data of its own: the Features tab holds the configuration it shows and the
// dashboard's panel the alerts (the new ones arrive as events, read by lib/operations.ts).
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { monitorConfigOf, type MonitorConfig } from '../lib/featuresTab';
import { monitorAlertsFromHistory, type MonitorAlert } from '../lib/operations';

export interface MonitorState {
  config: () => Promise<MonitorConfig>;
  saveConfig: (config: MonitorConfig) => Promise<void>;
  /** The alerts of the last `limit` checks, newest first. */
  history: (limit: number) => Promise<MonitorAlert[]>;
  /** Calls `handler` with each alert as a check raises it. */
  onAlert: (handler: (payload: unknown) => void) => Unlisten;
  runNow: () => Promise<void>;
}

export type MonitorStore = StoreApi<MonitorState>;

export function createMonitorStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): MonitorStore {
  return createStore<MonitorState>()(() => ({
    config: async () => monitorConfigOf(await deps.invoke<unknown>('get_monitor_config')),
    saveConfig: async (config) => {
      await deps.invoke('save_monitor_config', { config });
    },
    history: async (limit) => monitorAlertsFromHistory(await deps.invoke<unknown>('get_monitor_history', { limit })),
    onAlert: (handler) => deps.listen('monitor-alert', handler),
    runNow: async () => {
      await deps.invoke('run_monitor_now');
    },
  }));
}
