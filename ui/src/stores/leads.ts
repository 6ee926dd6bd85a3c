// The active client's leads as the leads view shows them. The figures follow every change on
// the page; only opening the view or switching clients reads the list again.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { errorText, logFailure } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { latestRequest } from '../lib/latestRequest';
import { leadFigures, leadOf, type Lead, type LeadFigures, type LeadFilter } from '../lib/leads';

export interface NewLead {
  name: string;
  email: string;
  phone: string;
  company: string;
  source: string;
  value: number;
}

export interface LeadState {
  leads: Lead[];
  stats: LeadFigures | null;
  isLoading: boolean;
  filter: LeadFilter;
  /** The text of the last failed read (which emptied the list); null after an answer. */
  error: string | null;
  /** The client whose answer the list holds; null before any answer. */
  loadedFor: string | null;
  fetchLeads: (clientId: string) => Promise<void>;
  createLead: (data: NewLead) => Promise<void>;
  updateLeadStatus: (id: string, status: string) => Promise<void>;
  setFilter: (filter: LeadFilter) => void;
}

export type LeadStore = StoreApi<LeadState>;

function rec(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

export function createLeadStore(deps: Pick<BridgeDeps, 'invoke'>, now: () => number = () => Date.now()): LeadStore {
  const reads = latestRequest();
  return createStore<LeadState>()((set, get) => ({
    leads: [],
    stats: null,
    isLoading: false,
    filter: 'all',
    error: null,
    loadedFor: null,

    fetchLeads: async (clientId) => {
      set({ isLoading: true });
      await reads.run(
        () => deps.invoke<unknown>('get_leads', { clientId }),
        (answer) => {
          const reply = rec(answer);
          const leads = Array.isArray(reply.leads) ? reply.leads.map(leadOf) : [];
          const stats = typeof reply.stats === 'object' && reply.stats !== null ? { ...leadFigures([]), ...(reply.stats as Partial<LeadFigures>) } : null;
          set({ leads, stats, error: null, loadedFor: clientId, isLoading: false });
        },
        (error) => {
          logFailure('Failed to fetch leads:', error);
          set({ leads: [], stats: null, error: errorText(error), loadedFor: clientId, isLoading: false });
        },
      );
    },

    createLead: async (data) => {
      try {
        const stored = await deps.invoke<unknown>('create_lead', { data: JSON.stringify(data) });
        const leads = [leadOf(stored), ...get().leads];
        set({ leads, stats: leadFigures(leads) });
      } catch (error) {
        logFailure('Failed to create lead:', error);
      }
    },

    updateLeadStatus: async (id, status) => {
      try {
        await deps.invoke<unknown>('update_lead_status', { leadId: id, status });
        const updatedAt = new Date(now()).toISOString();
        const leads = get().leads.map((lead) => (lead.id === id ? { ...lead, status, updated_at: updatedAt } : lead));
        set({ leads, stats: leadFigures(leads) });
      } catch (error) {
        logFailure('Failed to update lead status:', error);
      }
    },

    setFilter: (filter) => set({ filter }),
  }));
}
