// Kestrum Lite: the runs of one change each, started with their worst-case cost shown first,
// their plan approvals and git actions, the pre-flight of a folder and what runs may spend.
// It keeps no data of its own: the jobs panel holds the runs it shows and follows the event.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { preflightOf, runOf, runsOf, type Kind, type LiteModels, type LiteRun, type Preflight } from '../lib/kestrumLite';

/** The spending limits: the models and cap in force, the defaults and a run's worst case under them. */
export interface LiteSettings {
  models: LiteModels;
  cost_cap_usd: number;
  default_models: LiteModels;
  default_cost_cap_usd: number;
  estimate: { total_usd: number; within_cap: boolean };
}

export interface NewRun {
  workspace: string;
  title: string;
  description: string;
  kind: Kind;
}

export interface KestrumLiteState {
  runs: () => Promise<LiteRun[]>;
  /** Calls `handler` with each run the back end reports changed. */
  onRun: (handler: (run: LiteRun) => void) => Unlisten;
  /** The started run, or null when the answer names none. */
  start: (run: NewRun) => Promise<LiteRun | null>;
  preflight: (workspace: string) => Promise<Preflight>;
  approvePlan: (runId: string, plan: string, uac: string[]) => Promise<void>;
  rejectPlan: (runId: string, reason: string) => Promise<void>;
  /** The run as the push or the merge request left it, or null when the answer names none. */
  push: (runId: string) => Promise<LiteRun | null>;
  openRequest: (runId: string) => Promise<LiteRun | null>;
  cancel: (runId: string) => Promise<void>;
  settings: () => Promise<LiteSettings>;
}

export type KestrumLiteStore = StoreApi<KestrumLiteState>;

const finite = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');

function modelsOf(value: unknown): LiteModels {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  return { heavy: textOf(record.heavy), standard: textOf(record.standard) };
}

function settingsOf(value: unknown): LiteSettings {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const estimate = (typeof record.estimate === 'object' && record.estimate !== null ? record.estimate : {}) as Record<string, unknown>;
  return {
    models: modelsOf(record.models),
    cost_cap_usd: finite(record.cost_cap_usd),
    default_models: modelsOf(record.default_models),
    default_cost_cap_usd: finite(record.default_cost_cap_usd),
    estimate: { total_usd: finite(estimate.total_usd), within_cap: estimate.within_cap !== false },
  };
}

export function createKestrumLiteStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): KestrumLiteStore {
  return createStore<KestrumLiteState>()(() => ({
    runs: async () => runsOf(await deps.invoke<unknown>('kestrum_lite_runs')),
    onRun: (handler) =>
      deps.listen('kestrum-lite-run', (payload) => {
        const run = runOf(payload);
        if (run !== null) handler(run);
      }),
    start: async ({ workspace, title, description, kind }) => runOf(await deps.invoke<unknown>('kestrum_lite_start', { workspace, title, description, kind })),
    preflight: async (workspace) => preflightOf(await deps.invoke<unknown>('kestrum_lite_preflight', { workspace })),
    approvePlan: async (runId, plan, uac) => {
      await deps.invoke('kestrum_lite_approve_plan', { runId, plan, uac });
    },
    rejectPlan: async (runId, reason) => {
      await deps.invoke('kestrum_lite_reject_plan', { runId, reason });
    },
    push: async (runId) => runOf(await deps.invoke<unknown>('kestrum_lite_push', { runId })),
    openRequest: async (runId) => runOf(await deps.invoke<unknown>('kestrum_lite_open_request', { runId })),
    cancel: async (runId) => {
      await deps.invoke('kestrum_lite_cancel', { runId });
    },
    settings: async () => settingsOf(await deps.invoke<unknown>('kestrum_lite_settings')),
  }));
}
