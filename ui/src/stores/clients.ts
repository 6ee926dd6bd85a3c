// The account's clients from the synced cache, and the one being worked on.
import { create } from 'zustand';
import { errorText, invoke, logFailure, unbuiltCommandOf } from '../platform/bridge';
import { toast } from './toasts';

export interface SiteRef {
  domain: string;
  name?: string;
}

export interface ClientRecord {
  id: string;
  name: string;
  domain?: string | null;
  sites_by_product?: Record<string, SiteRef[]> | null;
  [field: string]: unknown;
}

export interface ClientSummary {
  client: ClientRecord | null;
  [field: string]: unknown;
}

interface ClientState {
  clients: ClientRecord[];
  activeClientId: string | null;
  activeClientSummary: ClientSummary | null;
  activityFeed: unknown[];
  isLoading: boolean;
  /** The text of the last failed read of the list; null after an answer. */
  clientsError: string | null;
  /** True once the list holds an answer: only then does an empty list mean no clients. */
  clientsLoaded: boolean;
  fetchClients: () => Promise<void>;
  setActiveClient: (id: string) => Promise<void>;
  fetchClientSummary: () => Promise<void>;
  fetchActivityFeed: () => Promise<void>;
  reset: () => void;
}

const EMPTY = { clients: [], activeClientId: null, activeClientSummary: null, activityFeed: [], isLoading: false, clientsError: null, clientsLoaded: false };

export const useClientStore = create<ClientState>()((set, get) => ({
  ...EMPTY,

  fetchClients: async () => {
    set({ isLoading: true });
    try {
      const answer = await invoke<unknown>('get_clients');
      set({ clients: Array.isArray(answer) ? (answer as ClientRecord[]) : [], clientsError: null, clientsLoaded: true });
    } catch (error) {
      logFailure('Failed to read clients from cache:', error);
      set({ clientsError: errorText(error) });
      // A build without the client list is a state of this version, not a failure to announce.
      if (unbuiltCommandOf(error) === null) toast('Could not load client data', 'warning');
    } finally {
      set({ isLoading: false });
    }
  },

  setActiveClient: async (id) => {
    set({ activeClientId: id });
    try {
      await invoke<unknown>('set_active_client', { clientId: id });
      const [summary, feed] = await Promise.all([
        invoke<ClientSummary | null>('get_client_summary', { clientId: id }),
        invoke<unknown>('get_activity_feed', { clientId: id }),
      ]);
      if (get().activeClientId !== id) return;
      set({ activeClientSummary: summary, activityFeed: Array.isArray(feed) ? feed : [] });
    } catch (error) {
      logFailure('Failed to load client details:', error);
      toast('Could not load client details', 'warning');
    }
  },

  fetchClientSummary: async () => {
    const id = get().activeClientId;
    if (id === null) return;
    try {
      const summary = await invoke<ClientSummary | null>('get_client_summary', { clientId: id });
      if (get().activeClientId === id) set({ activeClientSummary: summary });
    } catch (error) {
      logFailure('Failed to read client summary:', error);
    }
  },

  fetchActivityFeed: async () => {
    const id = get().activeClientId;
    if (id === null) return;
    try {
      const feed = await invoke<unknown>('get_activity_feed', { clientId: id });
      if (get().activeClientId === id) set({ activityFeed: Array.isArray(feed) ? feed : [] });
    } catch (error) {
      logFailure('Failed to read activity feed:', error);
    }
  },

  reset: () => set(EMPTY),
}));
