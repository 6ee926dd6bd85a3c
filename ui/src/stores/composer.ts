// Recording a demonstration with narration and turning it into a skill pack.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { refusalText } from '../platform/preview';
import { failedRead } from './readState';

export interface ComposerSession {
  id?: string;
  name?: string;
  actions: unknown[];
  narration_segments?: unknown[];
  [field: string]: unknown;
}

export interface GeneratedPack {
  manifest: { name: string; description: string; [field: string]: unknown };
  procedures: unknown[];
  parameters: unknown[];
  commands: unknown[];
  [field: string]: unknown;
}

export interface ComposerState {
  isRecording: boolean;
  isGenerating: boolean;
  isSaving: boolean;
  session: ComposerSession | null;
  pack: GeneratedPack | null;
  /** The sentence of the last failed call; "not available yet" when the composer is not built. */
  error: string | null;
  unavailable: boolean;
  startRecording: (name: string) => Promise<void>;
  stopRecording: () => Promise<ComposerSession | null>;
  addNarration: (text: string) => Promise<void>;
  generate: (session: ComposerSession) => Promise<GeneratedPack | null>;
  save: (pack: GeneratedPack) => Promise<boolean>;
  reset: () => void;
}

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

function mapSession(value: unknown): ComposerSession {
  const r = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  return { ...r, actions: list(r.actions) };
}

function mapPack(value: unknown): GeneratedPack {
  const r = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const manifest = (typeof r.manifest === 'object' && r.manifest !== null ? r.manifest : {}) as Record<string, unknown>;
  return {
    ...r,
    manifest: { ...manifest, name: typeof manifest.name === 'string' ? manifest.name : '', description: typeof manifest.description === 'string' ? manifest.description : '' },
    procedures: list(r.procedures),
    parameters: list(r.parameters),
    commands: list(r.commands),
  };
}

const CLEAR = { isRecording: false, isGenerating: false, isSaving: false, session: null, pack: null, error: null };

export function createComposerStore(deps: Pick<BridgeDeps, 'invoke'>): StoreApi<ComposerState> {
  return createStore<ComposerState>()((set) => {
    // A failed call leaves what was there; only its sentence (or the not-built state) is added.
    const failed = (error: unknown) => {
      const read = failedRead(error);
      set(read.status === 'unavailable' ? { unavailable: true, error: read.error } : { error: refusalText(error) });
    };
    return {
      ...CLEAR,
      unavailable: false,

      startRecording: async (name) => {
        set({ error: null });
        try {
          await deps.invoke('composer_start', { name });
          set({ isRecording: true });
        } catch (error) {
          failed(error);
        }
      },

      stopRecording: async () => {
        set({ error: null });
        try {
          const session = mapSession(await deps.invoke('composer_stop'));
          set({ isRecording: false, session });
          return session;
        } catch (error) {
          failed(error);
          return null;
        }
      },

      addNarration: async (text) => {
        try {
          await deps.invoke('composer_add_narration', { transcript: text });
        } catch (error) {
          failed(error);
        }
      },

      generate: async (session) => {
        set({ isGenerating: true, error: null });
        try {
          const pack = mapPack(await deps.invoke('composer_generate', { sessionJson: JSON.stringify(session) }));
          set({ pack });
          return pack;
        } catch (error) {
          failed(error);
          return null;
        } finally {
          set({ isGenerating: false });
        }
      },

      save: async (pack) => {
        set({ isSaving: true, error: null });
        try {
          await deps.invoke('composer_save', { packJson: JSON.stringify(pack) });
          return true;
        } catch (error) {
          failed(error);
          return false;
        } finally {
          set({ isSaving: false });
        }
      },

      reset: () => set(CLEAR),
    };
  });
}
