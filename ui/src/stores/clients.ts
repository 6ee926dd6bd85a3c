// The account's clients from the synced cache, and the one being worked on.
import { create } from 'zustand';
import { invoke, logFailure } from '../platform/bridge';
import { failedRead, IDLE, LOADING, READY, type ReadState } from './readState';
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
  /** Where each read stands: a failure is not an empty list, and a command not built is neither. */
  clientsRead: ReadState;
  summaryRead: ReadState;
  feedRead: ReadState;
  fetchClients: () => Promise<void>;
  setActiveClient: (id: string) => Promise<void>;
  fetchClientSummary: () => Promise<void>;
  fetchActivityFeed: () => Promise<void>;
  reset: () => void;
}

const EMPTY = {
  clients: [],
  activeClientId: null,
  activeClientSummary: null,
  activityFeed: [],
  isLoading: false,
  clientsRead: IDLE,
  summaryRead: IDLE,
  feedRead: IDLE,
};

export const useClientStore = create<ClientState>()((set, get) => ({
  ...EMPTY,

  fetchClients: async () => {
    set({ isLoading: true, clientsRead: get().clientsRead.status === 'ready' ? READY : LOADING });
    try {
      const answer = await invoke<unknown>('get_clients');
      set({ clients: Array.isArray(answer) ? (answer as ClientRecord[]) : [], clientsRead: READY });
    } catch (error) {
      const read = failedRead(error);
      set({ clientsRead: read });
      // A command this build lacks is a state the views show, not a failure to announce.
      if (read.status === 'failed') {
        logFailure('Failed to read clients from cache:', error);
        toast('Could not load client data', 'warning');
      }
    } finally {
      set({ isLoading: false });
    }
  },

  setActiveClient: async (id) => {
    set({ activeClientId: id, summaryRead: LOADING, feedRead: LOADING });
    try {
      await invoke<unknown>('set_active_client', { clientId: id });
    } catch (error) {
      const read = failedRead(error);
      if (read.status === 'failed') {
        logFailure('Failed to load client details:', error);
        toast('Could not load client details', 'warning');
      }
    }
    await Promise.all([get().fetchClientSummary(), get().fetchActivityFeed()]);
  },

  fetchClientSummary: async () => {
    const id = get().activeClientId;
    if (id === null) return;
    if (get().summaryRead.status !== 'ready') set({ summaryRead: LOADING });
    try {
      const summary = await invoke<ClientSummary | null>('get_client_summary', { clientId: id });
      if (get().activeClientId === id) set({ activeClientSummary: summary, summaryRead: READY });
    } catch (error) {
      logFailure('Failed to read client summary:', error);
      if (get().activeClientId === id) set({ summaryRead: failedRead(error) });
    }
  },

  fetchActivityFeed: async () => {
    const id = get().activeClientId;
    if (id === null) return;
    if (get().feedRead.status !== 'ready') set({ feedRead: LOADING });
    try {
      const feed = await invoke<unknown>('get_activity_feed', { clientId: id });
      if (get().activeClientId === id) set({ activityFeed: Array.isArray(feed) ? feed : [], feedRead: READY });
    } catch (error) {
      logFailure('Failed to read activity feed:', error);
      if (get().activeClientId === id) set({ feedRead: failedRead(error) });
    }
  },

  reset: () => set(EMPTY),
}));
