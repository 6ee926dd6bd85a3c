// The app lock: whether the app is locked, the owner check that unlocks it, the activity that
// keeps it open, and the temporary database the back end falls back on when the encrypted one
// could not be unlocked. It keeps no data of its own: the lock screen and the banner hold what
// they show.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

/** The device's own owner check (biometrics or the account password), as the back end reports it. */
export interface DeviceCheck {
  /** Null when the answer did not say. */
  available: boolean | null;
  /** The unlock button's words, when the back end names the check. */
  label: string | null;
  method: string | null;
}

export interface TemporaryDatabase {
  temporary: boolean;
  /** The secret store that was missing ("keychain" when not said). */
  store: string;
  reason: string;
}

export interface AppLockState {
  isLocked: () => Promise<boolean>;
  /** Calls `handler` with the new state whenever the app locks or unlocks. */
  onLockChanged: (handler: (locked: boolean) => void) => Unlisten;
  deviceCheck: () => Promise<DeviceCheck>;
  /** Tells the back end the owner is here, which restarts the idle lock's count. */
  touchActivity: () => Promise<void>;
  lockNow: () => Promise<void>;
  /** The owner check, then the unlock with the token it gave. */
  unlock: () => Promise<void>;
  temporaryDatabase: () => Promise<TemporaryDatabase>;
  retryUnlock: () => Promise<void>;
}

export type AppLockStore = StoreApi<AppLockState>;

const lockedOf = (value: unknown): boolean => (value as { locked?: unknown } | null)?.locked === true;
const textOf = (value: unknown): string | null => (typeof value === 'string' ? value : null);

export function createAppLockStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): AppLockStore {
  return createStore<AppLockState>()(() => ({
    isLocked: async () => lockedOf(await deps.invoke<unknown>('app_lock_status')),
    onLockChanged: (handler) => deps.listen('app-lock-changed', (payload) => handler(lockedOf(payload))),
    deviceCheck: async () => {
      const answer = (await deps.invoke<{ available?: unknown; label?: unknown; method?: unknown } | null>('local_auth_available')) ?? {};
      return { available: typeof answer.available === 'boolean' ? answer.available : null, label: textOf(answer.label), method: textOf(answer.method) };
    },
    touchActivity: async () => {
      await deps.invoke('app_touch_activity');
    },
    lockNow: async () => {
      await deps.invoke('app_lock_now');
    },
    unlock: async () => {
      const answer = await deps.invoke<unknown>('local_auth_verify', { reason: 'unlock QIR', tool: 'app_unlock' });
      const token = typeof answer === 'string' ? answer : String((answer as { token?: unknown } | null)?.token ?? '');
      await deps.invoke('app_unlock', { authToken: token });
    },
    temporaryDatabase: async () => {
      const s = await deps.invoke<{ temporary?: boolean; store?: string; reason?: string } | null>('db_temporary_status');
      return { temporary: s?.temporary === true, store: s?.store ?? 'keychain', reason: s?.reason ?? '' };
    },
    retryUnlock: async () => {
      await deps.invoke('db_retry_unlock');
    },
  }));
}
