// The hosted providers' keys, models and addresses, which the back end keeps (the keys in the
// secret store). It keeps no data of its own: the Cloud tab and the onboarding hold their forms.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { reportedProviders, type ReportedProvider } from '../lib/cloudProviders';

export interface ProviderSettings {
  providerId: string;
  /** An empty key keeps the one already stored. */
  apiKey: string;
  model: string;
  baseUrl: string;
}

export interface CloudProviderState {
  providers: () => Promise<ReportedProvider[]>;
  save: (settings: ProviderSettings) => Promise<void>;
  removeKey: (providerId: string) => Promise<void>;
}

export type CloudProviderStore = StoreApi<CloudProviderState>;

export function createCloudProviderStore(deps: Pick<BridgeDeps, 'invoke'>): CloudProviderStore {
  return createStore<CloudProviderState>()(() => ({
    providers: async () => reportedProviders(await deps.invoke<unknown>('get_cloud_providers')),
    save: async ({ providerId, apiKey, model, baseUrl }) => {
      await deps.invoke('save_cloud_provider', { providerId, apiKey, model, baseUrl });
    },
    removeKey: async (providerId) => {
      await deps.invoke('remove_cloud_api_key', { providerId });
    },
  }));
}
