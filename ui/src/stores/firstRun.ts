// The first-run set-up: whether its screen must show before any view, the speech models it
// downloads and their progress. The local engine's part goes through the local engine store.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { localEngineReady, useLocalEngineStore, type LocalEngineStatus } from './localEngine';

export interface SpeechModel {
  id: string;
  name: string;
  ready: boolean;
  /** Why this build cannot fetch the model and where it goes by hand; null when it can. */
  unavailable: string | null;
}

/** One model's step of the download, with the whole download's share done (0 to 1). */
export interface DownloadProgress {
  modelId: string;
  modelName: string;
  /** "downloading", "complete", "already_ready", ... */
  status: string;
  overall: number;
  downloadedBytes: number;
  totalBytes: number;
}

/** Done when set-up was completed once, or when the speech models and the local engine are both ready. */
export function firstRunDone(setupComplete: boolean, speechModels: readonly { ready?: boolean }[], engine: LocalEngineStatus): boolean {
  if (setupComplete) return true;
  const speechReady = speechModels.every((model) => model.ready === true);
  return speechReady && localEngineReady(engine);
}

function speechModelsOf(value: unknown): SpeechModel[] {
  return (Array.isArray(value) ? value : []).map((m) => {
    const r = (m ?? {}) as Record<string, unknown>;
    const unavailable = typeof r.unavailable === 'string' && r.unavailable !== '' ? r.unavailable : null;
    return { id: String(r.id ?? ''), name: String(r.name ?? r.id ?? ''), ready: r.ready === true, unavailable };
  });
}

const numberOr0 = (value: unknown): number => (typeof value === 'number' ? value : 0);

export interface FirstRunState {
  /**
   * Whether the set-up screen can be left out. Once set-up was completed, an installed engine
   * that is not running is started first (a courtesy: its failure leaves the answer as it was).
   */
  isDone: (setupComplete: boolean) => Promise<boolean>;
  speechModels: () => Promise<SpeechModel[]>;
  /** Starts the download of the missing models; progress arrives through `onDownloadProgress`. */
  downloadModels: () => Promise<void>;
  onDownloadProgress: (handler: (progress: DownloadProgress) => void) => Unlisten;
}

export type FirstRunStore = StoreApi<FirstRunState>;

export function createFirstRunStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): FirstRunStore {
  return createStore<FirstRunState>()((_set, get) => ({
    isDone: async (setupComplete) => {
      const localEngine = useLocalEngineStore.getState();
      const [speech, status] = await Promise.all([get().speechModels(), localEngine.readStatus()]);
      let engine = status;
      if (setupComplete && engine.installed && !engine.running) {
        try {
          await localEngine.start();
          engine = await localEngine.readStatus();
        } catch {
          // Starting the engine is a courtesy here; the views report its state themselves.
        }
      }
      return firstRunDone(setupComplete, speech, engine);
    },
    speechModels: async () => speechModelsOf(await deps.invoke<unknown>('check_models_status')),
    downloadModels: async () => {
      await deps.invoke('download_models');
    },
    onDownloadProgress: (handler) =>
      deps.listen('model-download-progress', (payload) => {
        const p = (payload ?? {}) as Record<string, unknown>;
        handler({
          modelId: String(p.model_id ?? ''),
          modelName: String(p.model_name ?? ''),
          status: String(p.status ?? ''),
          overall: numberOr0(p.overall_progress),
          downloadedBytes: numberOr0(p.downloaded_bytes),
          totalBytes: numberOr0(p.total_bytes),
        });
      }),
  }));
}
