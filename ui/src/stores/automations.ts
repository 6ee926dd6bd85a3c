// The user's automations: listing, creating, running, deleting, and saving together with the
// owner's approval of the consent manifest that was shown.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { refusalText } from '../platform/preview';
import { isNotAvailableYet } from '../lib/notAvailable';
import {
  approvalAction,
  automationOf,
  type Automation,
  type AutomationDefinition,
  type AutomationRun,
  type ConsentPreview,
  type ConsentStatus,
} from '../lib/automations';

export type SaveResult = { ok: true } | { ok: false; error: string };

export interface AutomationState {
  automations: Automation[];
  isLoading: boolean;
  /** Whether the list holds an answer; a failed read keeps its text here instead. */
  loaded: boolean;
  loadError: string | null;
  consent: Record<string, ConsentStatus>;
  runs: Record<string, AutomationRun[]>;
  fetchAutomations: () => Promise<void>;
  createAutomation: (definition: AutomationDefinition) => Promise<void>;
  updateAutomation: (id: string, fields: Partial<AutomationDefinition>) => Promise<void>;
  toggleAutomation: (id: string) => Promise<void>;
  deleteAutomation: (id: string) => Promise<void>;
  runAutomation: (id: string) => Promise<void>;
  previewConsent: (id: string | null, definition: AutomationDefinition) => Promise<ConsentPreview>;
  saveWithConsent: (id: string | null, definition: AutomationDefinition, preview: ConsentPreview) => Promise<SaveResult>;
  fetchConsentStatus: (id: string) => Promise<void>;
  fetchRuns: (id: string) => Promise<void>;
}

export type AutomationStore = StoreApi<AutomationState>;

export interface AutomationDeps extends BridgeDeps {
  /** Runs `work` with the owner-check banner naming `action`; rejects with the refusal. */
  ownerCheck: <T>(action: string, work: () => Promise<T>) => Promise<T>;
  now: () => number;
  log: (...parts: unknown[]) => void;
}

function rec(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

function previewOf(answer: unknown): ConsentPreview {
  const r = rec(answer);
  const entries = Array.isArray(rec(r.manifest).entries) ? (rec(r.manifest).entries as unknown[]) : [];
  return {
    needs_consent: r.needs_consent === true,
    hash: typeof r.hash === 'string' ? r.hash : '',
    manifest: {
      entries: entries.map((entry) => {
        const e = rec(entry);
        return {
          index: typeof e.index === 'number' ? e.index : 0,
          run_mode: typeof e.run_mode === 'string' ? e.run_mode : '',
          summary: typeof e.summary === 'string' ? e.summary : '',
          details: Array.isArray(e.details) ? e.details.filter((d): d is string => typeof d === 'string') : [],
        };
      }),
    },
  };
}

function statusOf(answer: unknown): ConsentStatus {
  const r = rec(answer);
  return {
    state: typeof r.state === 'string' ? r.state : 'not_needed',
    reasons: Array.isArray(r.reasons) ? r.reasons.filter((x): x is string => typeof x === 'string') : [],
    asks_every_run: typeof r.asks_every_run === 'number' ? r.asks_every_run : 0,
  };
}

function runsOf(answer: unknown): AutomationRun[] {
  if (!Array.isArray(answer)) return [];
  return answer.map((run) => {
    const r = rec(run);
    return {
      id: String(r.id ?? ''),
      started_at: typeof r.started_at === 'string' ? r.started_at : '',
      completed_at: typeof r.completed_at === 'string' ? r.completed_at : null,
      status: typeof r.status === 'string' ? r.status : '',
      error: typeof r.error === 'string' && r.error !== '' ? r.error : null,
    };
  });
}

export function createAutomationStore(deps: AutomationDeps): AutomationStore {
  const store = createStore<AutomationState>()((set, get) => {
    const replace = (saved: Automation) => {
      const list = get().automations;
      set({ automations: list.some((a) => a.id === saved.id) ? list.map((a) => (a.id === saved.id ? saved : a)) : [...list, saved] });
    };

    return {
      automations: [],
      isLoading: false,
      loaded: false,
      loadError: null,
      consent: {},
      runs: {},

      fetchAutomations: async () => {
        set({ isLoading: true });
        try {
          const answer = await deps.invoke<unknown>('get_automations');
          const list = (Array.isArray(answer) ? answer : []).map(automationOf).filter((a): a is Automation => a !== null);
          set({ automations: list, loaded: true, loadError: null });
        } catch (error) {
          set({ automations: [], loaded: false, loadError: refusalText(error) });
        } finally {
          set({ isLoading: false });
        }
      },

      createAutomation: async (definition) => {
        try {
          const created = automationOf(await deps.invoke('create_automation', { data: JSON.stringify(definition) }));
          if (created) set({ automations: [...get().automations, created] });
          deps.toast({ message: `Created: ${created?.name ?? definition.name}`, type: 'success' });
        } catch (error) {
          deps.toast({ message: `Failed to create: ${refusalText(error)}`, type: 'error' });
        }
      },

      updateAutomation: async (id, fields) => {
        const listed = get().automations.find((a) => a.id === id);
        if (!listed) return;
        const merged: Automation = { ...listed, ...fields };
        const data: AutomationDefinition = {
          name: merged.name,
          description: merged.description,
          enabled: merged.enabled,
          site: merged.site,
          trigger: merged.trigger,
          actions: merged.actions,
        };
        try {
          await deps.invoke('update_automation', { id, data: JSON.stringify(data) });
          replace(merged);
          deps.toast({ message: 'Automation updated', type: 'success' });
          void get().fetchConsentStatus(id);
        } catch (error) {
          deps.toast({ message: `Update failed: ${refusalText(error)}`, type: 'error' });
        }
      },

      toggleAutomation: async (id) => {
        try {
          await deps.invoke('toggle_automation', { id });
          set({ automations: get().automations.map((a) => (a.id === id ? { ...a, enabled: !a.enabled } : a)) });
        } catch (error) {
          deps.log('toggle_automation failed', refusalText(error));
        }
      },

      deleteAutomation: async (id) => {
        try {
          await deps.invoke('delete_automation', { id });
          set({ automations: get().automations.filter((a) => a.id !== id) });
          deps.toast({ message: 'Automation deleted', type: 'success' });
        } catch (error) {
          deps.log('delete_automation failed', refusalText(error));
        }
      },

      runAutomation: async (id) => {
        try {
          // The run answers how it went: an action that failed is a failed run, not an executed one.
          const result = rec(await deps.invoke<unknown>('run_automation', { id }));
          if (result.status === 'failed') {
            const why = typeof result.error === 'string' && result.error !== '' ? result.error : 'an action failed';
            deps.toast({ message: `Execution failed: ${why}`, type: 'error' });
          } else {
            deps.toast({ message: 'Automation executed', type: 'success' });
          }
        } catch (error) {
          deps.toast({ message: `Execution failed: ${refusalText(error)}`, type: 'error' });
        }
      },

      previewConsent: async (id, definition) => previewOf(await deps.invoke('preview_automation_consent', { id, data: JSON.stringify(definition) })),

      saveWithConsent: async (id, definition, preview) => {
        const save = () => deps.invoke<unknown>('save_automation_with_consent', { id, data: JSON.stringify(definition), shownHash: preview.hash });
        try {
          const answer = preview.needs_consent ? await deps.ownerCheck(approvalAction(definition.name), save) : await save();
          const saved = automationOf(answer);
          if (saved) replace(saved);
          deps.toast({ message: id !== null ? 'Automation updated' : `Created: ${saved?.name ?? definition.name}`, type: 'success' });
          const savedId = saved?.id ?? id;
          if (savedId) void get().fetchConsentStatus(savedId);
          return { ok: true };
        } catch (error) {
          return { ok: false, error: refusalText(error) };
        }
      },

      fetchConsentStatus: async (id) => {
        if (deps.isUnbuilt('automation_consent_status')) return;
        try {
          const status = statusOf(await deps.invoke('automation_consent_status', { id }));
          set({ consent: { ...get().consent, [id]: status } });
        } catch (error) {
          if (!isNotAvailableYet(error)) deps.log('automation_consent_status failed', refusalText(error));
        }
      },

      fetchRuns: async (id) => {
        try {
          const runs = runsOf(await deps.invoke('get_automation_runs', { automationId: id }));
          set({ runs: { ...get().runs, [id]: runs } });
        } catch (error) {
          deps.log('get_automation_runs failed', refusalText(error));
        }
      },
    };
  });
  // Runs end whether or not the view is open (the scheduler starts them too): the store follows
  // them from its creation.
  if (deps.inShell()) {
    deps.listen('automation-run', (payload) => {
      const p = rec(payload);
      const id = typeof p.automation_id === 'string' ? p.automation_id : '';
      if (p.status !== 'completed' && p.status !== 'failed') return;
      const { automations } = store.getState();
      store.setState({
        automations: automations.map((a) => (a.id === id ? { ...a, run_count: a.run_count + 1, last_run: new Date(deps.now()).toISOString() } : a)),
      });
      if (id !== '') void store.getState().fetchRuns(id);
    });
  }
  return store;
}
