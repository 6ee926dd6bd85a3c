// The last sync of the account's cached data, and syncing on demand.
import { create } from 'zustand';
import { invoke, listen } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { useAccountStore } from './account';
import { toast } from './toasts';

interface SyncState {
  lastSync: string | null;
  isSyncing: boolean;
  syncError: string | null;
  syncNow: () => Promise<void>;
  setSyncMode: (mode: string) => Promise<void>;
  syncProduct: (clientId: string, product: string) => Promise<void>;
  fetchSyncStatus: () => Promise<void>;
  startListening: (handler: () => void) => () => void;
}

/** A sync failure that means the session is gone, so the user must sign in again. */
export function syncEndsSession(message: string): boolean {
  return message.includes('Session expired') || message.includes('log in');
}

export const useSyncStore = create<SyncState>()((set) => ({
  lastSync: null,
  isSyncing: false,
  syncError: null,
  syncNow: async () => {
    set({ isSyncing: true, syncError: null });
    try {
      await invoke<unknown>('sync_now');
      set({ lastSync: new Date().toISOString() });
      toast('Data synced successfully', 'success');
    } catch (error) {
      const message = refusalText(error);
      set({ syncError: message });
      toast(`Sync failed: ${message}`, 'error');
      if (syncEndsSession(message)) await useAccountStore.getState().logout();
    } finally {
      set({ isSyncing: false });
    }
  },
  setSyncMode: async (mode) => {
    await invoke<unknown>('set_sync_mode', { mode }).catch(() => {});
  },
  syncProduct: async (clientId, product) => {
    await invoke<unknown>('sync_product', { clientId, product }).catch(() => {});
  },
  fetchSyncStatus: async () => {
    try {
      const answer = await invoke<{ last_sync?: unknown } | null>('get_sync_status');
      if (typeof answer?.last_sync === 'string') set({ lastSync: answer.last_sync });
    } catch {
      // The time of the last sync is a nicety; nothing depends on it.
    }
  },
  startListening: (handler) =>
    listen<{ timestamp?: unknown } | null>('sync-complete', (payload) => {
      set({ lastSync: typeof payload?.timestamp === 'string' ? payload.timestamp : new Date().toISOString(), isSyncing: false });
      handler();
    }),
}));
