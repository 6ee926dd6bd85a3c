// The voice profile that speaker verification checks against: its recorded samples, the
// voiceprint built from them, and the spoken challenge an approval may need. It keeps no data
// of its own: the Features tab holds the samples it shows (read again on the profile's events)
// and the challenge dialog its challenge.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { voiceSamplesOf, type VoiceSample } from '../lib/featuresTab';

export interface VoiceChallenge {
  id: string;
  /** The phrase to speak. */
  text: string;
}

export interface ChallengeResult {
  verified: boolean;
  /** 0 to 1. */
  speakerSimilarity: number;
  phraseMatch: number;
  failureReason: string;
}

export interface VoiceProfileState {
  samples: () => Promise<VoiceSample[]>;
  /** Calls `handler` with each event of an enrolment (a sample recorded, the voiceprint built). */
  onProfileEvent: (handler: (payload: unknown) => void) => Unlisten;
  recordSample: (seconds: number) => Promise<void>;
  deleteSample: (id: string) => Promise<void>;
  playSample: (id: string) => Promise<void>;
  createVoiceprint: () => Promise<void>;
  clearProfile: () => Promise<void>;
  /** A challenge for one approval request. */
  createChallenge: (request: { id: string; toolName: string; description: string }) => Promise<VoiceChallenge>;
  cancelChallenge: (id: string) => Promise<void>;
  /** The microphone capture the spoken answer is checked from. */
  startCapture: () => Promise<void>;
  stopCapture: () => Promise<void>;
  verifyChallenge: (id: string) => Promise<ChallengeResult>;
}

export type VoiceProfileStore = StoreApi<VoiceProfileState>;

export function createVoiceProfileStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): VoiceProfileStore {
  return createStore<VoiceProfileState>()(() => ({
    samples: async () => voiceSamplesOf(await deps.invoke<unknown>('voice_list_samples')),
    onProfileEvent: (handler) => deps.listen('voice-profile-event', handler),
    recordSample: async (seconds) => {
      await deps.invoke('voice_record_sample', { duration: seconds });
    },
    deleteSample: async (id) => {
      await deps.invoke('voice_delete_sample', { sampleId: id });
    },
    playSample: async (id) => {
      await deps.invoke('voice_play_sample', { sampleId: id });
    },
    createVoiceprint: async () => {
      await deps.invoke('voice_create_voiceprint');
    },
    clearProfile: async () => {
      await deps.invoke('voice_clear_profile');
    },
    createChallenge: async (request) => {
      const answer = await deps.invoke<{ challenge_id: string; challenge_text: string }>('voice_auth_create_challenge', {
        actionId: request.id,
        actionType: request.toolName,
        description: request.description,
      });
      return { id: answer.challenge_id, text: answer.challenge_text };
    },
    cancelChallenge: async (id) => {
      await deps.invoke('voice_auth_cancel_challenge', { challengeId: id });
    },
    startCapture: async () => {
      await deps.invoke('speech_start_capture');
    },
    stopCapture: async () => {
      await deps.invoke('speech_stop_capture');
    },
    verifyChallenge: async (id) => {
      const result = await deps.invoke<{ verified?: boolean; speaker_similarity?: number; phrase_match_score?: number; failure_reason?: string }>('voice_auth_verify_challenge', {
        challengeId: id,
      });
      return {
        verified: result.verified === true,
        speakerSimilarity: result.speaker_similarity ?? 0,
        phraseMatch: result.phrase_match_score ?? 0,
        failureReason: result.failure_reason ?? '',
      };
    },
  }));
}
