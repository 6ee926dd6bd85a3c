// The local engine's status: installed, running, its models and the selected one.
import { create } from 'zustand';
import { invoke, isUnbuilt } from '../platform/bridge';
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

interface LocalEngineState {
  /** The last status the back end reported; null until it answered (or when it cannot). */
  status: LocalEngineStatus | null;
  loading: boolean;
  error: string | null;
  fetchStatus: () => Promise<void>;
  setModel: (model: string) => Promise<void>;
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
  setModel: async (model) => {
    try {
      await invoke<unknown>('set_ollama_model', { model });
      const status = get().status;
      if (status) set({ status: { ...status, selected_model: model } });
    } catch (error) {
      set({ error: refusalText(error) });
    }
  },
}));
