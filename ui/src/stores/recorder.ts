// The workflow recorder: app switches and clipboard changes recorded by the back end, the
// finished session turned into a procedure by a model, and the procedure saved as a skill pack.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface RecordedAction {
  action_type: string;
  app_name: string;
}

/** A finished recording as `recorder_stop` answers it; sent back whole to have a procedure made of it. */
export interface RecordingSession {
  name: string;
  actions: RecordedAction[];
  [field: string]: unknown;
}

export interface GeneratedProcedure {
  name: string;
  description: string;
  steps: { description: string }[];
  [field: string]: unknown;
}

export interface RecorderState {
  recording: boolean;
  sessionId: string | null;
  liveActions: RecordedAction[];
  session: RecordingSession | null;
  generatedProcedure: GeneratedProcedure | null;
  /** Follows the back end's recording events, once for the page's life. */
  initialize: () => void;
  startRecording: (name: string) => Promise<void>;
  stopRecording: () => Promise<void>;
  generateProcedure: () => Promise<void>;
  /** Writes the procedure as a pack; rejects with the failure's text. */
  saveAsSkill: (packName: string) => Promise<void>;
  /** Puts a finished recording and its procedure away. */
  discard: () => void;
}

export type RecorderDeps = Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'> & { log: (...parts: unknown[]) => void };

const record = (value: unknown): Record<string, unknown> => (typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {});
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

function actionOf(value: unknown): RecordedAction {
  const r = record(value);
  return { ...r, action_type: text(r.action_type), app_name: text(r.app_name) };
}

function sessionOf(value: unknown): RecordingSession {
  const r = record(value);
  return { ...r, name: text(r.name), actions: Array.isArray(r.actions) ? r.actions.map(actionOf) : [] };
}

function procedureOf(value: unknown): GeneratedProcedure {
  const r = record(value);
  const steps = Array.isArray(r.steps) ? r.steps.map((step) => ({ ...record(step), description: text(record(step).description) })) : [];
  return { ...r, name: text(r.name), description: text(r.description), steps };
}

/** How a recorded action reads in the panel. */
export function actionLine(action: RecordedAction): string {
  return action.action_type === 'app_switch' ? `Switched to ${action.app_name}` : `Clipboard changed in ${action.app_name}`;
}

/** The name of a recording started without one. */
export function defaultWorkflowName(now: Date): string {
  return `Workflow ${now.toLocaleTimeString()}`;
}

export function createRecorderStore(deps: RecorderDeps): StoreApi<RecorderState> {
  let initialized = false;
  return createStore<RecorderState>()((set, get) => ({
    recording: false,
    sessionId: null,
    liveActions: [],
    session: null,
    generatedProcedure: null,

    initialize: () => {
      if (initialized || !deps.inShell()) return;
      initialized = true;
      deps.listen('recorder-action', (payload) => set({ liveActions: [...get().liveActions, actionOf(record(payload).action)] }));
      deps.listen('recorder-status', (payload) => {
        const status = record(payload);
        set({ recording: status.recording === true, sessionId: typeof status.session_id === 'string' ? status.session_id : get().sessionId });
      });
    },

    startRecording: async (name) => {
      try {
        const id = await deps.invoke<unknown>('recorder_start', { name });
        set({ recording: true, sessionId: typeof id === 'string' ? id : null, liveActions: [], session: null, generatedProcedure: null });
      } catch (error) {
        deps.log('Failed to start recording:', error);
      }
    },

    stopRecording: async () => {
      try {
        const session = sessionOf(await deps.invoke<unknown>('recorder_stop'));
        set({ recording: false, session });
      } catch (error) {
        deps.log('Failed to stop recording:', error);
      }
    },

    generateProcedure: async () => {
      const { session } = get();
      if (!session) return;
      try {
        const procedure = await deps.invoke<unknown>('recorder_generate_procedure', { sessionJson: JSON.stringify(session) });
        set({ generatedProcedure: procedureOf(procedure) });
      } catch (error) {
        deps.log('Failed to generate procedure:', error);
      }
    },

    saveAsSkill: async (packName) => {
      const { generatedProcedure } = get();
      if (!generatedProcedure) throw new Error('No procedure generated');
      await deps.invoke('recorder_save_as_skill', { packName, procedureJson: JSON.stringify(generatedProcedure) });
      // Saved: nothing is left to do with this recording.
      set({ session: null, generatedProcedure: null, liveActions: [], sessionId: null });
    },

    discard: () => set({ session: null, generatedProcedure: null, liveActions: [], sessionId: null }),
  }));
}
