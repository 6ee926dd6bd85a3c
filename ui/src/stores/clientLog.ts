// What the page reports to the back end's log: a line of its own, and a view that failed to render.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface RenderFailure {
  message: string;
  stack: string;
  /** The component stack, or "unknown". */
  component: string;
}

export interface ClientLogState {
  line: (level: 'info' | 'error', message: string) => Promise<void>;
  renderFailure: (failure: RenderFailure) => Promise<void>;
}

export type ClientLogStore = StoreApi<ClientLogState>;

export function createClientLogStore(deps: Pick<BridgeDeps, 'invoke'>): ClientLogStore {
  return createStore<ClientLogState>()(() => ({
    line: async (level, message) => {
      await deps.invoke('log_client_event', { level, message });
    },
    renderFailure: async ({ message, stack, component }) => {
      await deps.invoke('send_frontend_error', { message, stack, component });
    },
  }));
}
