// The hosted model providers of the Cloud LLM settings, and the rules of the Anthropic model
// list: which list to show after a load, and which model a save uses when none is typed.
import { API_MODELS, DEFAULT_API_MODEL, preferredApiModel } from './engineCatalog';

export type CloudProviderId = 'anthropic' | 'openai' | 'gemini' | 'custom';

export interface CloudProviderInfo {
  id: CloudProviderId;
  label: string;
  /** The model a save uses when the field is empty; Anthropic's follows its model list. */
  defaultModel: string;
  keyPlaceholder: string;
}

export const CLOUD_PROVIDERS: readonly CloudProviderInfo[] = [
  { id: 'anthropic', label: 'Claude (Anthropic)', defaultModel: DEFAULT_API_MODEL, keyPlaceholder: 'sk-ant-...' },
  { id: 'openai', label: 'OpenAI', defaultModel: 'gpt-4.1', keyPlaceholder: 'sk-...' },
  { id: 'gemini', label: 'Gemini (Google)', defaultModel: 'gemini-flash-latest', keyPlaceholder: 'AIza...' },
  { id: 'custom', label: 'Custom (OpenAI-compatible)', defaultModel: '', keyPlaceholder: 'API key' },
];

/** One provider as `get_cloud_providers` reports it. */
export interface ReportedProvider {
  id: CloudProviderId;
  configured: boolean;
  model: string | null;
  /** The address a save falls back to; the back end keeps it (none for the custom provider). */
  defaultBaseUrl: string | null;
  /** The address saved for the provider, when one is. */
  baseUrl: string | null;
}

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

/** The providers of a `get_cloud_providers` answer that this page knows. */
export function reportedProviders(value: unknown): ReportedProvider[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry): ReportedProvider[] => {
    const record = (typeof entry === 'object' && entry !== null ? entry : {}) as Record<string, unknown>;
    const known = CLOUD_PROVIDERS.find((provider) => provider.id === record.id);
    if (!known) return [];
    return [
      {
        id: known.id,
        configured: record.configured === true,
        model: text(record.model),
        defaultBaseUrl: text(record.default_base_url),
        baseUrl: text(record.base_url),
      },
    ];
  });
}

// ---- the Anthropic model list ----

export interface AnthropicModel {
  id: string;
  displayName: string;
  createdAt: string | null;
}

export type ModelListSource = 'live' | 'cached' | 'built-in';

export interface ModelList {
  models: AnthropicModel[];
  source: ModelListSource;
  message: string;
}

/** The last live list, kept in local storage under `qir_anthropic_models_v1`. */
export interface ModelCache {
  fingerprint: string;
  models: AnthropicModel[];
  fetchedAt: number;
}

export const MODEL_CACHE_KEY = 'qir_anthropic_models_v1';

export const BUILT_IN_MODELS: readonly AnthropicModel[] = API_MODELS.map((model) => ({ id: model.id, displayName: model.label, createdAt: null }));

export const INITIAL_MODEL_LIST: ModelList = {
  models: [...BUILT_IN_MODELS],
  source: 'built-in',
  message: "QIR's built-in list. Save an Anthropic API key to load the models it can use.",
};

/** The models of an answer or a cached value; entries without an id are left out. */
export function anthropicModelsOf(value: unknown): AnthropicModel[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry): AnthropicModel[] => {
    const record = (typeof entry === 'object' && entry !== null ? entry : {}) as Record<string, unknown>;
    const id = text(record.id);
    if (id === null) return [];
    const created = typeof record.createdAt === 'string' ? record.createdAt : null;
    return [{ id, displayName: text(record.displayName) ?? id, createdAt: created }];
  });
}

/** The cached value; one without a text fingerprint and a models list counts as absent. */
export function readModelCache(stored: string | null): ModelCache | null {
  if (stored === null) return null;
  try {
    const value = JSON.parse(stored) as Record<string, unknown> | null;
    if (typeof value !== 'object' || value === null) return null;
    if (typeof value.fingerprint !== 'string' || !Array.isArray(value.models)) return null;
    const fetchedAt = typeof value.fetchedAt === 'number' && Number.isFinite(value.fetchedAt) ? value.fetchedAt : 0;
    return { fingerprint: value.fingerprint, models: anthropicModelsOf(value.models), fetchedAt };
  } catch {
    return null;
  }
}

/** One load's answer: the live models, the fingerprint of the key that loaded them, the error. */
export interface ModelListReply {
  models: AnthropicModel[];
  keyFingerprint: string | null;
  error: string | null;
}

/**
 * The list to show after a load: the live models; else, after the error, the cached list of
 * the same key; else QIR's built-in list.
 */
export function chooseModelList(live: ModelListReply, cache: ModelCache | null, localDate: (ms: number) => string): ModelList {
  if (live.models.length > 0) return { models: live.models, source: 'live', message: `${live.models.length} models available to your API key.` };
  const lead = live.error !== null && live.error !== '' ? `${live.error} ` : '';
  if (cache !== null && cache.fingerprint === live.keyFingerprint && cache.models.length > 0) {
    return { models: cache.models, source: 'cached', message: `${lead}Showing the list saved ${localDate(cache.fetchedAt)}.` };
  }
  return { models: [...BUILT_IN_MODELS], source: 'built-in', message: `${lead}Showing QIR's built-in list.`.trim() };
}

/**
 * The model the Anthropic card saves when its box is empty: the API default for the built-in
 * list, else the newest Sonnet shown.
 */
export function anthropicCardDefault(list: Pick<ModelList, 'models' | 'source'>): string {
  return list.source === 'built-in' ? DEFAULT_API_MODEL : preferredApiModel(list.models);
}
