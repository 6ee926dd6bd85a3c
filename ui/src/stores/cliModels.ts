// The models each command-line engine offers to the signed-in account, and its usage.
import { create } from 'zustand';
import { invoke, isDesktopShell } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { PLATFORM, type PlatformKind } from '../platform/platform';
import { engineModels, hostedModel, modelLabel, type Effort, type EngineId } from '../lib/engineCatalog';
import { usageReportOf, type UsageReport } from '../lib/engineTab';

export interface CatalogModel {
  id: string;
  label: string;
  description: string;
  isDefault: boolean;
  supportedEfforts: readonly Effort[];
  defaultEffort: Effort | null;
  availability: 'runtime' | 'official' | 'account';
  advanced: boolean;
  minCliVersion: string | null;
  updateHint: string | null;
}

export interface CliCatalog {
  engine: EngineId;
  models: CatalogModel[];
  source: string;
  message: string;
  /** The installed CLI's version, when the catalogue came from it. */
  cliVersion?: string | null;
}

export interface CliUsage {
  available: boolean;
  source: string;
  message: string;
  /** Provider-reported windows: {label, usedPercent, windowDurationMins, resetsAt (Unix seconds)}. */
  windows?: unknown[];
}

export const AUTO_MODEL: CatalogModel = {
  id: 'auto',
  label: 'Automatic — CLI-managed (recommended)',
  description: "Uses the installed CLI's current recommended model and routing.",
  isDefault: true,
  supportedEfforts: [],
  defaultEffort: null,
  availability: 'runtime',
  advanced: false,
  minCliVersion: null,
  updateHint: null,
};

/** The catalogue an engine has without asking its CLI: its model list, described from the hosted catalogue. */
export function offlineCatalog(engine: EngineId, platform: PlatformKind = PLATFORM): CliCatalog {
  const models = engineModels(engine, platform).map((id): CatalogModel => {
    if (id === 'auto') return AUTO_MODEL;
    const hosted = engine === 'claude' ? hostedModel(id) : undefined;
    return {
      id,
      label: modelLabel(id),
      description: hosted?.description ?? '',
      isDefault: false,
      supportedEfforts: hosted?.efforts ?? [],
      defaultEffort: hosted?.defaultEffort ?? null,
      availability: 'official',
      advanced: hosted?.advanced ?? false,
      minCliVersion: hosted?.minCliVersion ?? null,
      updateHint: null,
    };
  });
  return { engine, models, source: 'built-in catalogue', message: '' };
}

const PREVIEW_CATALOG_MESSAGE = 'Open installed QIR to load the models available to your signed-in CLI account.';
/** The source of the catalogue the browser preview shows: the automatic entry alone. */
export const PREVIEW_CATALOG_SOURCE = 'browser preview';

interface CliModelState {
  catalogs: Partial<Record<EngineId, CliCatalog>>;
  loading: Partial<Record<EngineId, boolean>>;
  errors: Partial<Record<EngineId, string>>;
  usage: Partial<Record<EngineId, CliUsage>>;
  usageLoading: Partial<Record<EngineId, boolean>>;
  refresh: (engine: EngineId) => Promise<void>;
  refreshUsage: (engine: EngineId) => Promise<void>;
  /** How many tokens Claude Code used on this computer lately, per model and project, from its session transcripts. */
  claudeUsageReport: () => Promise<UsageReport>;
}

export const useCliModelStore = create<CliModelState>()((set, get) => ({
  catalogs: {},
  loading: {},
  errors: {},
  usage: {},
  usageLoading: {},
  refresh: async (engine) => {
    if (get().loading[engine]) return;
    if (!isDesktopShell()) {
      set({ catalogs: { ...get().catalogs, [engine]: { engine, models: [AUTO_MODEL], source: PREVIEW_CATALOG_SOURCE, message: PREVIEW_CATALOG_MESSAGE } } });
      return;
    }
    set({ loading: { ...get().loading, [engine]: true } });
    try {
      const catalog = await invoke<CliCatalog>('cli_models', { id: engine });
      const errors = { ...get().errors };
      delete errors[engine];
      set({ catalogs: { ...get().catalogs, [engine]: catalog }, errors });
    } catch (error) {
      set({ errors: { ...get().errors, [engine]: refusalText(error) } });
    } finally {
      set({ loading: { ...get().loading, [engine]: false } });
    }
  },
  refreshUsage: async (engine) => {
    if (!isDesktopShell()) {
      set({
        usage: {
          ...get().usage,
          [engine]: { available: false, source: 'installed desktop app', message: 'Live provider usage appears in the installed desktop app.' },
        },
      });
      return;
    }
    set({ usageLoading: { ...get().usageLoading, [engine]: true } });
    try {
      const usage = await invoke<CliUsage>('cli_usage', { id: engine });
      set({ usage: { ...get().usage, [engine]: usage } });
    } catch (error) {
      set({ usage: { ...get().usage, [engine]: { available: false, source: 'provider CLI', message: refusalText(error) } } });
    } finally {
      set({ usageLoading: { ...get().usageLoading, [engine]: false } });
    }
  },
  claudeUsageReport: async () => usageReportOf(await invoke<unknown>('claude_usage_report')),
}));
