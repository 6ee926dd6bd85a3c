// Screen awareness as the back end runs it: whether it is on and how often it looks, and its
// word that the screen may not be read. Switching it and its models are preferences
// (stores/preferences.ts, setAmbient).
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

/** What the back end reports, as far as it says it. */
export interface ScreenAwarenessStatus {
  enabled?: boolean;
  /** Seconds between looks. */
  screenInterval?: number;
}

export interface ScreenAwarenessState {
  status: () => Promise<ScreenAwarenessStatus>;
  /** Calls `handler` when the system refused to let the screen be read. */
  onPermissionNeeded: (handler: () => void) => Unlisten;
}

export type ScreenAwarenessStore = StoreApi<ScreenAwarenessState>;

export function createScreenAwarenessStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): ScreenAwarenessStore {
  return createStore<ScreenAwarenessState>()(() => ({
    status: async () => {
      const status = (await deps.invoke<Record<string, unknown> | null>('screen_awareness_status')) ?? {};
      const read: ScreenAwarenessStatus = {};
      if (typeof status.enabled === 'boolean') read.enabled = status.enabled;
      if (typeof status.interval_secs === 'number' && status.interval_secs > 0) read.screenInterval = status.interval_secs;
      return read;
    },
    onPermissionNeeded: (handler) => deps.listen('screen-permission-needed', () => handler()),
  }));
}
