// The Anthropic models the saved key may use, with the last live list kept in local storage
// for the same key: a failed load then still shows what that key could use.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { refusalText } from '../platform/preview';
import {
  anthropicModelsOf,
  chooseModelList,
  INITIAL_MODEL_LIST,
  MODEL_CACHE_KEY,
  readModelCache,
  type ModelList,
  type ModelListReply,
} from '../lib/cloudProviders';

export interface AnthropicModelState extends ModelList {
  loading: boolean;
  /** Loads the list again; a request made while one runs is answered by one more load after it. */
  refresh: () => Promise<void>;
}

export interface AnthropicModelDeps extends Pick<BridgeDeps, 'invoke' | 'inShell'> {
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  now: () => number;
  localDate: (ms: number) => string;
}

function replyOf(value: unknown): ModelListReply {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  return {
    models: anthropicModelsOf(record.models),
    keyFingerprint: typeof record.keyFingerprint === 'string' && record.keyFingerprint !== '' ? record.keyFingerprint : null,
    error: typeof record.error === 'string' && record.error !== '' ? record.error : null,
  };
}

export function createAnthropicModelStore(deps: AnthropicModelDeps): StoreApi<AnthropicModelState> {
  let running: Promise<void> | null = null;
  let again = false;

  const readCache = () => {
    try {
      return readModelCache(deps.storage?.getItem(MODEL_CACHE_KEY) ?? null);
    } catch {
      return null;
    }
  };

  return createStore<AnthropicModelState>()((set) => {
    async function load(): Promise<void> {
      set({ loading: true });
      try {
        let reply: ModelListReply;
        try {
          reply = replyOf(await deps.invoke<unknown>('anthropic_list_models'));
          if (reply.models.length > 0 && reply.keyFingerprint !== null) {
            try {
              deps.storage?.setItem(MODEL_CACHE_KEY, JSON.stringify({ fingerprint: reply.keyFingerprint, models: reply.models, fetchedAt: deps.now() }));
            } catch {
              // A full or refused local storage only loses the fallback.
            }
          }
        } catch (error) {
          // Read as an answer without models for the cached key, so its list follows the error.
          reply = { models: [], keyFingerprint: readCache()?.fingerprint ?? null, error: refusalText(error) };
        }
        set(chooseModelList(reply, readCache(), deps.localDate));
      } finally {
        set({ loading: false });
      }
    }

    async function refresh(): Promise<void> {
      if (!deps.inShell()) return;
      if (running) {
        again = true;
        return running;
      }
      const done = (async () => {
        try {
          do {
            again = false;
            await load();
          } while (again);
        } finally {
          running = null;
        }
      })();
      running = done;
      return done;
    }

    return { ...INITIAL_MODEL_LIST, loading: false, refresh };
  });
}
