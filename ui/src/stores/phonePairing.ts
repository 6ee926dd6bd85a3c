// The phones paired with this desktop for approvals: the offers waiting to be trusted, the
// paired phones, their key rotation and unpairing. It keeps no data of its own: the settings
// section reads the state again whenever the back end says it changed.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { pairingStateOf, type PairingState } from '../lib/phonePairing';

export interface PhonePairingState {
  /** Null when the answer says nothing readable. */
  pairing: () => Promise<PairingState | null>;
  /** Calls `handler` when an offer arrives or the pairings change. */
  onChange: (handler: () => void) => Unlisten;
  /** Trusts an offer, in place of the phone `replaces` names when it is not null. */
  confirm: (offerId: string, replaces: string | null) => Promise<void>;
  dismiss: (offerId: string) => Promise<void>;
  rotateKeys: (fingerprint: string) => Promise<void>;
  unpair: (fingerprint: string) => Promise<void>;
}

export type PhonePairingStore = StoreApi<PhonePairingState>;

export function createPhonePairingStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): PhonePairingStore {
  return createStore<PhonePairingState>()(() => ({
    pairing: async () => pairingStateOf(await deps.invoke<unknown>('phone_pairing_state')),
    onChange: (handler) => {
      const offs = [deps.listen('phone-pair-offer', () => handler()), deps.listen('phone-pairing-changed', () => handler())];
      return () => {
        for (const off of offs) off();
      };
    },
    confirm: async (offerId, replaces) => {
      await deps.invoke('phone_pair_confirm', replaces === null ? { offerId } : { offerId, replaces });
    },
    dismiss: async (offerId) => {
      await deps.invoke('phone_pair_dismiss', { offerId });
    },
    rotateKeys: async (fingerprint) => {
      await deps.invoke('e2e_rotate_now', { fingerprint });
    },
    unpair: async (fingerprint) => {
      await deps.invoke('phone_unpair', { fingerprint });
    },
  }));
}
