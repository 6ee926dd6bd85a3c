// The provider sign-ins (Google, Microsoft, Slack), whose tokens stay in the back end, and what
// the Google sign-in grants: the capabilities it may ask for, the services granted, the
// health of its tokens, and its removal.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { CommandName } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { readCapabilities, readGoogleHealth, type Capability, type GoogleHealth, type IntegrationKind } from '../lib/integrations';

/** The command each provider's sign-in runs. */
export const SIGN_IN: Readonly<Record<IntegrationKind, CommandName>> = {
  google: 'google_oauth_connect',
  microsoft: 'microsoft_oauth_connect',
  slack: 'slack_oauth_connect',
};

export interface SignInState {
  /** Opens the provider's sign-in in the browser and waits for it; `capabilities` are Google's to ask for. Answers the sign-in's values. */
  signIn: (kind: IntegrationKind, capabilities: readonly string[]) => Promise<unknown>;
  googleCapabilities: () => Promise<Capability[]>;
  /** The Google services granted; null when none (or the answer is no list). */
  googleGranted: () => Promise<string[] | null>;
  googleHealth: () => Promise<GoogleHealth | null>;
  /** Removes the saved Google sign-in. */
  googleDisconnect: () => Promise<void>;
}

export type SignInStore = StoreApi<SignInState>;

export function createSignInStore(deps: Pick<BridgeDeps, 'invoke'>): SignInStore {
  return createStore<SignInState>()(() => ({
    signIn: (kind, capabilities) => deps.invoke<unknown>(SIGN_IN[kind], kind === 'google' ? { capabilities: [...capabilities] } : {}),
    googleCapabilities: async () => readCapabilities(await deps.invoke<unknown>('google_capabilities')),
    googleGranted: async () => {
      const answer = await deps.invoke<unknown>('google_granted_services');
      return Array.isArray(answer) && answer.length > 0 ? answer.filter((s): s is string => typeof s === 'string') : null;
    },
    googleHealth: async () => readGoogleHealth(await deps.invoke<unknown>('google_auth_health')),
    googleDisconnect: async () => {
      await deps.invoke<unknown>('google_disconnect');
    },
  }));
}
