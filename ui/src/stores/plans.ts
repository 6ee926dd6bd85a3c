// The plan the assistant keeps for a conversation as it works through it, step by step. It
// keeps no data of its own: the chat's plan panel holds the plan it shows.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface PlanStep {
  id: string;
  title: string;
  description: string;
  status: string;
  result: string | null;
}

export interface Plan {
  title: string;
  goal: string;
  status: string;
  steps: PlanStep[];
}

function planOf(value: unknown): Plan | null {
  if (typeof value !== 'object' || value === null) return null;
  const r = value as Record<string, unknown>;
  if (!Array.isArray(r.steps)) return null;
  return {
    title: String(r.title ?? ''),
    goal: String(r.goal ?? ''),
    status: String(r.status ?? ''),
    steps: r.steps.map((s) => {
      const x = s as Record<string, unknown>;
      return { id: String(x.id ?? ''), title: String(x.title ?? ''), description: String(x.description ?? ''), status: String(x.status ?? 'pending'), result: typeof x.result === 'string' ? x.result : null };
    }),
  };
}

export interface PlanState {
  /** Null when the conversation has no plan. */
  plan: (conversationId: string) => Promise<Plan | null>;
  /** Calls `handler` with the conversation's plan each time the assistant changes it. */
  onPlanUpdated: (conversationId: string, handler: (plan: Plan | null) => void) => Unlisten;
}

export type PlanStore = StoreApi<PlanState>;

export function createPlanStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): PlanStore {
  return createStore<PlanState>()(() => ({
    plan: async (conversationId) => planOf(await deps.invoke<unknown>('get_plan', { conversationId })),
    onPlanUpdated: (conversationId, handler) =>
      deps.listen('plan-updated', (payload) => {
        const p = payload as { plan?: unknown; conversation_id?: string } | null;
        if (p?.conversation_id === conversationId) handler(planOf(p.plan));
      }),
  }));
}
