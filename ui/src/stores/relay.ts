// How the phone reaches this desktop: the relay connection that carries its jobs and approvals,
// and where the site deployments it queues are sent, with which token. It keeps no data of its
// own: the jobs view reads the relay's status and merges what it hears between reads (its
// payloads are read by the rules in lib/mobileJobs.ts).
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface DeployerConfig {
  url: string;
  has_token: boolean;
}

export interface RelayState {
  /** The relay's status as the back end answers it. */
  status: () => Promise<unknown>;
  /** Calls `handler` with each change of the relay's status the back end reports. */
  onStatus: (handler: (payload: unknown) => void) => Unlisten;
  deployerConfig: () => Promise<DeployerConfig>;
  /** `token` null keeps the stored one. */
  setDeployerConfig: (url: string, token: string | null) => Promise<void>;
}

export type RelayStore = StoreApi<RelayState>;

function configOf(answer: unknown): DeployerConfig {
  const from = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  return { url: typeof from.url === 'string' ? from.url : '', has_token: from.has_token === true };
}

export function createRelayStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): RelayStore {
  return createStore<RelayState>()(() => ({
    status: () => deps.invoke<unknown>('relay_status'),
    onStatus: (handler) => deps.listen('relay-status', handler),
    deployerConfig: async () => configOf(await deps.invoke<unknown>('get_deployer_config')),
    setDeployerConfig: async (url, token) => {
      await deps.invoke('set_deployer_config', { url, token });
    },
  }));
}
