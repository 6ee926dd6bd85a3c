// Hands-free voice: the on-device recognizer listens, the wake phrase opens a conversation once
// the speaker is verified, and the spoken command goes to the chat. While requests wait, a
// spoken reply decides them. The recognizer and the speaker check are the back end's
// (voiceEngine.ts); this store keeps the conversation.
import { isNotAvailableYet } from '../lib/notAvailable';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { findWakePhrase, isReadAloudPhrase, isSleepPhrase, spokenDecision } from '../lib/voicePhrases';
import type { ApprovalStore } from './approvals';
import type { BridgeDeps } from '../platform/bridgeDeps';
import type { NewToast } from '../platform/notices';
import type { ChatStore } from './chat';
import { createVoiceEngine, type StartFailure } from './voiceEngine';

export type VoiceState = 'idle' | 'ambient' | 'wake-detected' | 'listening' | 'processing' | 'error' | 'unavailable';

export interface VoiceDeps extends Pick<BridgeDeps, 'invoke' | 'listen' | 'toast'> {
  chat: ChatStore;
  approvals: ApprovalStore;
  log: (...parts: unknown[]) => void;
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  setTicker: (fn: () => void, ms: number) => unknown;
  clearTicker: (handle: unknown) => void;
}

export interface VoiceStoreState {
  state: VoiceState;
  transcript: string;
  wakeEnabled: boolean;
  errorMsg: string | null;
  speakerVerified: boolean;
  listenDuration: number;
  lastVoiceCommand: string | null;
  queuedCommands: string[];
  platformAvailable: boolean;
  initialize: () => Promise<void>;
  toggleWake: () => void;
  stopAll: () => void;
  /** One recognizer event ("native-speech"). */
  handleSpeech: (type: string, text: string) => void;
}

export type VoiceStore = StoreApi<VoiceStoreState>;

export const VOICE_TEXTS = {
  modelsMissing: 'Speech models aren’t installed yet. Open Settings → Voice to download them, then turn on voice again.',
  modelsToast: 'Speech models not installed — download them in Settings → Voice',
  failedToast: 'Voice failed to start — check microphone permissions',
};

/** What a failed start of the recognizer shows: the store's state, and a toast unless the platform has none. */
function afterFailedStart(failure: StartFailure): { state: Partial<VoiceStoreState>; toast?: NewToast } {
  if (failure.kind === 'unavailable') return { state: { state: 'unavailable', platformAvailable: false, wakeEnabled: false, errorMsg: failure.message } };
  if (failure.kind === 'models-missing') {
    return { state: { state: 'unavailable', wakeEnabled: false, errorMsg: VOICE_TEXTS.modelsMissing }, toast: { message: VOICE_TEXTS.modelsToast, type: 'warning', duration: 6000 } };
  }
  return { state: { state: 'error', errorMsg: failure.message }, toast: { message: VOICE_TEXTS.failedToast, type: 'error', duration: 5000 } };
}

export function createVoiceStore(deps: VoiceDeps): VoiceStore {
  const engine = createVoiceEngine(deps);
  let initialized = false;
  let silenceTimer: unknown = null;
  let ticker: unknown = null;
  let committed = '';
  let interim = '';
  let collecting = false;
  let conversationOpen = false;
  let offset = 0;
  let ignoreUntil = 0;
  let verified = false;
  let listeningSince = 0;
  let wasStreaming = false;

  const store = createStore<VoiceStoreState>()((set, get) => {
    function stopSilence(): void {
      if (silenceTimer !== null) deps.clearTimer(silenceTimer);
      silenceTimer = null;
    }
    function stopTicker(): void {
      if (ticker !== null) deps.clearTicker(ticker);
      ticker = null;
    }
    function restartSilence(ms: number, action: () => void): void {
      stopSilence();
      silenceTimer = deps.setTimer(() => {
        silenceTimer = null;
        action();
      }, ms);
    }
    /** Stops collecting a command and closes the conversation; the recognizer goes on. */
    function closeConversation(): void {
      stopSilence();
      stopTicker();
      committed = '';
      interim = '';
      collecting = false;
      conversationOpen = false;
      verified = false;
    }
    function resetAll(): void {
      closeConversation();
      offset = 0;
      set({ transcript: '', speakerVerified: false, listenDuration: 0, queuedCommands: [] });
    }
    function restartRecognizer(ignoreMs: number): void {
      ignoreUntil = deps.now() + ignoreMs;
      offset = 0;
      engine.restart();
    }
    function endConversation(): void {
      closeConversation();
      set({ state: 'ambient', speakerVerified: false, transcript: '' });
      restartRecognizer(400);
    }

    async function startRecognizer(): Promise<void> {
      const outcome = await engine.start();
      if (outcome === 'skipped') return;
      if (outcome === 'running') {
        if (!collecting) set({ state: 'ambient' });
        set({ errorMsg: null });
        return;
      }
      const failed = afterFailedStart(outcome);
      set(failed.state);
      if (failed.toast) deps.toast(failed.toast);
    }

    /** A spoken reply while requests wait: true when it decided something. */
    function decideApprovals(spoken: string): boolean {
      const approvals = deps.approvals.getState();
      // A "yes" answers the request that was put to the user: the oldest one this computer may
      // approve. The others keep waiting for their own answer.
      const decision = spokenDecision(
        spoken,
        approvals.pending.filter((r) => r.status === 'pending'),
      );
      if (decision === null) return false;
      if (decision.kind === 'approve') {
        if (decision.id !== null) void approvals.approve(decision.id);
      } else void approvals.rejectAll();
      set({ state: 'processing' });
      return true;
    }

    async function sendCommand(raw: string): Promise<void> {
      const command = raw.trim();
      if (command === '') return;
      if (!verified) {
        deps.log('[voice] blocked sendCommand — speaker not verified');
        return;
      }
      const chat = deps.chat.getState();
      if (chat.isStreaming || chat.isSpeaking) {
        chat.stopSpeaking();
        set((s) => ({ queuedCommands: [...s.queuedCommands, command], transcript: '' }));
        committed = '';
        interim = '';
        if (conversationOpen) {
          engine.startCapture();
          restartRecognizer(400);
        }
        return;
      }
      set({ lastVoiceCommand: command, state: 'processing' });
      collecting = false;
      stopSilence();
      stopTicker();
      committed = '';
      interim = '';
      if (conversationOpen) restartRecognizer(400);
      // The capture transcribed again reads better than the streamed text, which stands without it.
      const better = await engine.transcribe();
      if (better !== null) set({ lastVoiceCommand: better });
      await deps.chat.getState().sendMessage(better ?? command);
    }

    function startCollecting(initial: string, silenceMs: number): void {
      collecting = true;
      committed = initial;
      interim = '';
      listeningSince = deps.now();
      set({ state: 'listening', listenDuration: 0, transcript: initial });
      stopTicker();
      ticker = deps.setTicker(() => set((s) => ({ listenDuration: s.listenDuration + 1 })), 1000);
      restartSilence(silenceMs, () => {
        const pending = `${committed} ${interim}`.trim();
        if (pending === '') {
          collecting = false;
          stopTicker();
          set({ state: 'ambient', transcript: '' });
          return;
        }
        void sendCommand(pending);
      });
    }

    async function onWake(rest: string): Promise<void> {
      conversationOpen = true;
      verified = false;
      set({ state: 'wake-detected', speakerVerified: false, listenDuration: 0 });
      engine.startCapture();
      const ok = await engine.verifySpeaker();
      if (!ok) {
        conversationOpen = false;
        set({ state: 'ambient' });
        restartRecognizer(400);
        return;
      }
      verified = true;
      set({ speakerVerified: true });
      startCollecting(rest.trim(), 4000);
    }

    async function onFinal(command: string): Promise<void> {
      if (conversationOpen && engine.speakerCheckDue() && !(await engine.stillSpeaker())) {
        endConversation();
        return;
      }
      if (decideApprovals(command)) {
        committed = '';
        return;
      }
      if (deps.chat.getState().pendingReadAloud && isReadAloudPhrase(command)) {
        committed = '';
        set({ state: 'processing' });
        deps.chat.getState().readPendingAloud();
        return;
      }
      if (isSleepPhrase(command)) {
        endConversation();
        return;
      }
      restartSilence(2000, () => void sendCommand(committed));
    }

    return {
      state: 'idle',
      transcript: '',
      wakeEnabled: false,
      errorMsg: null,
      speakerVerified: false,
      listenDuration: 0,
      lastVoiceCommand: null,
      queuedCommands: [],
      platformAvailable: true,

      initialize: async () => {
        if (initialized) return;
        initialized = true;
        try {
          const caps = await engine.capabilities();
          if (!caps.available) set({ state: 'unavailable', platformAvailable: false, wakeEnabled: false, errorMsg: caps.reason });
          else if (get().wakeEnabled) deps.setTimer(() => void startRecognizer(), 500);
        } catch (error) {
          // A back end without speech at all reads as unavailable rather than as an error.
          const message = error instanceof Error ? error.message : String(error);
          if (isNotAvailableYet(error)) set({ state: 'unavailable', platformAvailable: false, errorMsg: message });
          else if (get().wakeEnabled) deps.setTimer(() => void startRecognizer(), 500);
        }
        deps.chat.subscribe((chat) => {
          const streaming = chat.isStreaming;
          if (wasStreaming && !streaming) {
            const queued = get().queuedCommands;
            if (queued.length > 0) {
              const [next, ...rest] = queued;
              set({ queuedCommands: rest });
              void sendCommand(next ?? '');
            } else if (conversationOpen) {
              deps.setTimer(() => {
                engine.startCapture();
                collecting = true;
                listeningSince = deps.now();
                set({ state: 'listening', listenDuration: 0 });
              }, 100);
            } else if (get().state === 'processing') {
              deps.setTimer(() => {
                if (get().state === 'processing') set({ state: 'ambient' });
              }, 1500);
            }
          }
          wasStreaming = streaming;
        });
        engine.onSpeech((type, text) => get().handleSpeech(type, text));
        deps.setTicker(() => {
          if (get().state === 'listening' && deps.now() - listeningSince > 60000) {
            closeConversation();
            set({ state: 'ambient', speakerVerified: false });
            engine.restart();
          }
        }, 10000);
      },

      toggleWake: () => {
        if (!get().platformAvailable) return;
        if (get().wakeEnabled) {
          resetAll();
          set({ wakeEnabled: false, state: 'idle' });
          engine.stop();
          return;
        }
        set({ wakeEnabled: true, errorMsg: null });
        deps.setTimer(() => void startRecognizer(), 500);
      },

      stopAll: () => {
        resetAll();
        set({ state: 'idle' });
        engine.stop();
      },

      handleSpeech: (type, text) => {
        if (type === 'error') {
          if (/cancel(l)?ed|aborted|interrupted/i.test(text)) return;
          engine.failed();
          resetAll();
          set({ state: 'error', errorMsg: text });
          deps.setTimer(() => {
            const s = get();
            if (s.wakeEnabled && s.platformAvailable && s.state === 'error') {
              set({ errorMsg: null });
              void startRecognizer();
            }
          }, 5000);
          return;
        }
        if (type === 'status') {
          if (text === 'stopped') engine.stopped();
          return;
        }
        if (type !== 'interim' && type !== 'final') return;
        if (deps.chat.getState().isSpeaking) return;
        if (collecting) {
          if (deps.now() < ignoreUntil) return;
          const fresh = text.slice(offset);
          const command = `${committed} ${fresh}`.trim();
          if (type === 'interim') {
            interim = fresh;
            set({ transcript: command });
            restartSilence(2500, () => void sendCommand(command));
            return;
          }
          committed = command;
          interim = '';
          offset = 0;
          set({ transcript: command });
          void onFinal(command);
          return;
        }
        const state = get().state;
        if (state === 'processing') {
          if (conversationOpen && verified && type === 'final' && text.trim().length > 2) {
            deps.chat.getState().stopSpeaking();
            startCollecting(text.trim(), 2500);
          }
          return;
        }
        const hit = findWakePhrase(text);
        if (!hit) return;
        offset = hit.end;
        void onWake(text.slice(hit.end));
      },
    };
  });
  return store;
}
