// The local engine's status: installed, running, its models and the selected one.
import { create } from 'zustand';
import { invoke, isUnbuilt, listen, type Unlisten } from '../platform/bridge';
import { refusalText } from '../platform/preview';

export interface LocalModel {
  name: string;
  capabilities?: string[];
  /** Bytes on disk. */
  size?: number;
}

export interface LocalEngineStatus {
  installed: boolean;
  running: boolean;
  models: LocalModel[];
  selected_model: string | null;
}

/** A status reply read leniently (anything missing reads as not installed). */
export function localEngineStatusOf(value: unknown): LocalEngineStatus {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const models = Array.isArray(record.models)
    ? record.models.filter((m): m is LocalModel => typeof (m as LocalModel | null)?.name === 'string')
    : [];
  return {
    installed: record.installed === true,
    running: record.running === true,
    models,
    selected_model: typeof record.selected_model === 'string' && record.selected_model !== '' ? record.selected_model : null,
  };
}

/** Ready for the first run: installed, running and holding a qwen3 model. */
export function localEngineReady(status: LocalEngineStatus): boolean {
  return status.installed && status.running && status.models.some((model) => model.name.startsWith('qwen3'));
}

/** A step of the engine's set-up as the back end reports it ("pulling" a model, "complete"). */
export interface SetUpProgress {
  step: string;
  label: string | null;
}

interface LocalEngineState {
  /** The last status the back end reported; null until it answered (or when it cannot). */
  status: LocalEngineStatus | null;
  loading: boolean;
  error: string | null;
  fetchStatus: () => Promise<void>;
  /** The status now, for a screen that decides on it alone; the store's own status is left as it is. */
  readStatus: () => Promise<LocalEngineStatus>;
  setModel: (model: string) => Promise<void>;
  start: () => Promise<void>;
  /** Installs the engine and its first model; progress arrives through `onSetUpProgress`. */
  setUp: () => Promise<void>;
  onSetUpProgress: (handler: (progress: SetUpProgress) => void) => Unlisten;
  pullModel: (model: string) => Promise<void>;
  /** Reads the status again each time the back end says it changed (it started the server); answers the unlisten. */
  followStatus: () => Unlisten;
}

export const useLocalEngineStore = create<LocalEngineState>()((set, get) => ({
  status: null,
  loading: false,
  error: null,
  fetchStatus: async () => {
    // A back end without the local engine's status answers nothing worth asking again.
    if (isUnbuilt('get_ollama_status')) return;
    set({ loading: true });
    try {
      set({ status: localEngineStatusOf(await invoke<unknown>('get_ollama_status')), error: null });
    } catch (error) {
      set({ error: refusalText(error) });
    } finally {
      set({ loading: false });
    }
  },
  readStatus: async () => localEngineStatusOf(await invoke<unknown>('get_ollama_status')),
  setModel: async (model) => {
    try {
      await invoke<unknown>('set_ollama_model', { model });
      const status = get().status;
      if (status) set({ status: { ...status, selected_model: model } });
    } catch (error) {
      set({ error: refusalText(error) });
    }
  },
  start: async () => {
    await invoke('ollama_start');
  },
  setUp: async () => {
    await invoke('setup_ollama');
  },
  onSetUpProgress: (handler) =>
    listen<unknown>('ollama-setup-progress', (payload) => {
      const p = (payload ?? {}) as { step?: unknown; label?: unknown };
      handler({ step: typeof p.step === 'string' ? p.step : '', label: typeof p.label === 'string' ? p.label : null });
    }),
  pullModel: async (model) => {
    await invoke('ollama_pull_model', { model });
  },
  // The event carries only two flags; the status read brings the models with them.
  followStatus: () => listen<unknown>('ollama-status', () => void get().fetchStatus()),
}));
