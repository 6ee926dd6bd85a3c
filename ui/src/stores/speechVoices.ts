// The voices QIR can speak in: the on-device ones, and a cloud voice cloned from the owner's
// recorded samples.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { kokoroVoicesOf, type KokoroVoiceEntry } from '../lib/featuresTab';

export interface SpeechVoiceState {
  kokoroVoices: () => Promise<KokoroVoiceEntry[]>;
  /** Clones the owner's voice under `name`; answers the cloud voice's id, or null when the answer names none. */
  cloneVoice: (name: string) => Promise<string | null>;
}

export type SpeechVoiceStore = StoreApi<SpeechVoiceState>;

export function createSpeechVoiceStore(deps: Pick<BridgeDeps, 'invoke'>): SpeechVoiceStore {
  return createStore<SpeechVoiceState>()(() => ({
    kokoroVoices: async () => kokoroVoicesOf(await deps.invoke<unknown>('kokoro_list_voices')),
    cloneVoice: async (name) => {
      const reply = await deps.invoke<{ voice_id?: unknown } | null>('tts_clone_voice', { voiceName: name });
      return typeof reply?.voice_id === 'string' ? reply.voice_id : null;
    },
  }));
}
