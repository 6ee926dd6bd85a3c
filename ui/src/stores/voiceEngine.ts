// The back end's side of hands-free voice: the recognizer process (started once, stopped, and
// restarted between spoken commands), the capture a command is transcribed again from, and the
// speaker check against the voice profile, on waking and again every 15 seconds while the
// conversation lasts. A part of the voice store (voice.ts), which keeps the conversation.
import { isNotAvailableYet } from '../lib/notAvailable';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

/** Why the recognizer did not start, with its sentence. */
export interface StartFailure {
  /** 'unavailable': no recognizer on this platform or build; 'models-missing': the speech models are not installed. */
  kind: 'unavailable' | 'models-missing' | 'failed';
  message: string;
}

export interface VoiceEngine {
  /** Whether this system can recognise speech at all, with the reason when it cannot. */
  capabilities: () => Promise<{ available: boolean; reason: string | null }>;
  /** Calls `handler` with each recognizer event: its type ("interim", "final", "error", "status") and text. */
  onSpeech: (handler: (type: string, text: string) => void) => Unlisten;
  /**
   * Starts the recognizer: 'running' once it runs, 'skipped' when it already ran or reported an
   * error while the start waited for its answer (the sound server can refuse before
   * speech_start returns), else why it did not start.
   */
  start: () => Promise<'running' | 'skipped' | StartFailure>;
  stop: () => void;
  /** Starts its listening afresh, between one spoken command and the next. */
  restart: () => void;
  /** The recognizer reported an error: it runs no more. */
  failed: () => void;
  /** The recognizer reported that it stopped. */
  stopped: () => void;
  startCapture: () => void;
  /** The capture transcribed again, better than the streamed text; null when it gives nothing. */
  transcribe: () => Promise<string | null>;
  /** The check on waking: true when the speaker is the enrolled one. */
  verifySpeaker: () => Promise<boolean>;
  /** Whether the check while the conversation lasts is due (every 15 seconds). */
  speakerCheckDue: () => boolean;
  /** That check: true when the speaker is still the enrolled one. */
  stillSpeaker: () => Promise<boolean>;
}

const VERIFY_EVERY_MS = 15000;

const recordOf = (value: unknown): Record<string, unknown> => (typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {});

export function createVoiceEngine(deps: Pick<BridgeDeps, 'invoke' | 'listen'> & { log: (...parts: unknown[]) => void; now: () => number }): VoiceEngine {
  let running = false;
  let errors = 0;
  let lastVerification = 0;

  return {
    capabilities: async () => {
      const caps = recordOf(await deps.invoke<unknown>('get_speech_capabilities'));
      return { available: caps.available !== false, reason: typeof caps.reason === 'string' ? caps.reason : null };
    },
    onSpeech: (handler) =>
      deps.listen('native-speech', (payload) => {
        const event = recordOf(payload);
        handler(typeof event.type === 'string' ? event.type : '', typeof event.text === 'string' ? event.text : '');
      }),
    start: async () => {
      if (running) return 'skipped';
      const errorsBefore = errors;
      try {
        await deps.invoke('speech_start');
      } catch (error) {
        const message = error instanceof Error ? error.message : String(error);
        if (isNotAvailableYet(error) || /not yet available|require macos/i.test(message)) return { kind: 'unavailable', message };
        if (/model files not found|download speech models/i.test(message)) return { kind: 'models-missing', message };
        return { kind: 'failed', message };
      }
      if (errors !== errorsBefore) return 'skipped';
      running = true;
      return 'running';
    },
    stop: () => {
      running = false;
      void deps.invoke('speech_stop').catch(() => undefined);
    },
    restart: () => void deps.invoke('speech_restart').catch(() => undefined),
    failed: () => {
      errors += 1;
      running = false;
    },
    stopped: () => {
      running = false;
    },
    startCapture: () => void deps.invoke('speech_start_capture').catch(() => undefined),
    transcribe: async () => {
      try {
        const better = await deps.invoke<unknown>('speech_transcribe_capture');
        return typeof better === 'string' && better.trim() !== '' ? better.trim() : null;
      } catch {
        return null;
      }
    },
    verifySpeaker: async () => {
      let ok = false;
      try {
        ok = (await deps.invoke<unknown>('verify_speaker_now')) === true;
      } catch {
        ok = false;
      }
      if (ok) lastVerification = deps.now();
      return ok;
    },
    speakerCheckDue: () => deps.now() - lastVerification >= VERIFY_EVERY_MS,
    stillSpeaker: async () => {
      lastVerification = deps.now();
      try {
        const record = recordOf(await deps.invoke<unknown>('verify_speaker_continuous'));
        if (record.passed === true) return true;
        deps.log(`[voice] continuous verification FAILED (similarity ${Number(record.similarity ?? 0).toFixed(3)})`);
      } catch {
        deps.log('[voice] continuous verification ERRORED');
      }
      return false;
    },
  };
}
