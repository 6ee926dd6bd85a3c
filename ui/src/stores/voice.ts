// Hands-free voice: the on-device recognizer listens, the wake phrase opens a conversation once
// the speaker is verified, and the spoken command goes to the chat. While requests wait, a
// spoken reply decides them.
import { isNotAvailableYet } from '../lib/notAvailable';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { findWakePhrase, isConfirmation, isReadAloudPhrase, isRefusal, isSleepPhrase } from '../lib/voicePhrases';
import type { ApprovalStore } from './approvals';
import type { BridgeDeps } from '../platform/bridgeDeps';
import type { ChatStore } from './chat';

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

const VERIFY_EVERY_MS = 15000;

export function createVoiceStore(deps: VoiceDeps): VoiceStore {
  let running = false;
  // Counts the recognizer's error events, so that a start can tell whether one arrived while it
  // waited for its own answer (the sound server can refuse before speech_start returns).
  let recognizerErrors = 0;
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
  let lastVerification = 0;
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
    function resetAll(): void {
      stopSilence();
      stopTicker();
      committed = '';
      interim = '';
      collecting = false;
      conversationOpen = false;
      offset = 0;
      verified = false;
      set({ transcript: '', speakerVerified: false, listenDuration: 0, queuedCommands: [] });
    }
    function restartRecognizer(ignoreMs: number): void {
      ignoreUntil = deps.now() + ignoreMs;
      offset = 0;
      void deps.invoke('speech_restart').catch(() => undefined);
    }
    function endConversation(): void {
      stopSilence();
      stopTicker();
      collecting = false;
      conversationOpen = false;
      verified = false;
      committed = '';
      interim = '';
      set({ state: 'ambient', speakerVerified: false, transcript: '' });
      restartRecognizer(400);
    }

    async function startRecognizer(): Promise<void> {
      if (running) return;
      const errorsBefore = recognizerErrors;
      try {
        await deps.invoke('speech_start');
        if (recognizerErrors !== errorsBefore) return;
        running = true;
        if (!collecting) set({ state: 'ambient' });
        set({ errorMsg: null });
      } catch (error) {
        const message = error instanceof Error ? error.message : String(error);
        if (isNotAvailableYet(error) || /not yet available|require macos/i.test(message)) {
          set({ state: 'unavailable', platformAvailable: false, wakeEnabled: false, errorMsg: message });
        } else if (/model files not found|download speech models/i.test(message)) {
          set({ state: 'unavailable', wakeEnabled: false, errorMsg: VOICE_TEXTS.modelsMissing });
          deps.toast({ message: VOICE_TEXTS.modelsToast, type: 'warning', duration: 6000 });
        } else {
          set({ state: 'error', errorMsg: message });
          deps.toast({ message: VOICE_TEXTS.failedToast, type: 'error', duration: 5000 });
        }
      }
    }
    function stopRecognizer(): void {
      running = false;
      void deps.invoke('speech_stop').catch(() => undefined);
    }

    /** A spoken reply while requests wait: true when it decided something. */
    function decideApprovals(spoken: string): boolean {
      const approvals = deps.approvals.getState();
      const waiting = approvals.pending.filter((r) => r.status === 'pending');
      if (waiting.length === 0) return false;
      if (isConfirmation(spoken)) {
        // A "yes" answers the request that was put to the user: the oldest one this computer
        // may approve. The others keep waiting for their own answer.
        const first = waiting.find((r) => !r.approveOnPhone);
        if (first) void approvals.approve(first.id);
        set({ state: 'processing' });
        return true;
      }
      if (isRefusal(spoken)) {
        void approvals.rejectAll();
        set({ state: 'processing' });
        return true;
      }
      return false;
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
          void deps.invoke('speech_start_capture').catch(() => undefined);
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
      let text = command;
      try {
        const better = await deps.invoke<unknown>('speech_transcribe_capture');
        if (typeof better === 'string' && better.trim() !== '') {
          text = better.trim();
          set({ lastVoiceCommand: text });
        }
      } catch {
        // The streamed text stands.
      }
      await deps.chat.getState().sendMessage(text);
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
      void deps.invoke('speech_start_capture').catch(() => undefined);
      let ok = false;
      try {
        ok = (await deps.invoke<unknown>('verify_speaker_now')) === true;
      } catch {
        ok = false;
      }
      if (!ok) {
        conversationOpen = false;
        set({ state: 'ambient' });
        restartRecognizer(400);
        return;
      }
      verified = true;
      lastVerification = deps.now();
      set({ speakerVerified: true });
      startCollecting(rest.trim(), 4000);
    }

    async function onFinal(command: string): Promise<void> {
      if (conversationOpen && deps.now() - lastVerification >= VERIFY_EVERY_MS) {
        lastVerification = deps.now();
        let passed = false;
        try {
          const answer = await deps.invoke<unknown>('verify_speaker_continuous');
          const record = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
          passed = record.passed === true;
          if (!passed) deps.log(`[voice] continuous verification FAILED (similarity ${Number(record.similarity ?? 0).toFixed(3)})`);
        } catch {
          deps.log('[voice] continuous verification ERRORED');
        }
        if (!passed) {
          endConversation();
          return;
        }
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
          const caps = await deps.invoke<unknown>('get_speech_capabilities');
          const record = typeof caps === 'object' && caps !== null ? (caps as Record<string, unknown>) : {};
          if (record.available === false) {
            set({ state: 'unavailable', platformAvailable: false, wakeEnabled: false, errorMsg: typeof record.reason === 'string' ? record.reason : null });
          } else if (get().wakeEnabled) deps.setTimer(() => void startRecognizer(), 500);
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
                void deps.invoke('speech_start_capture').catch(() => undefined);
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
        deps.listen('native-speech', (payload) => {
          const record = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
          get().handleSpeech(typeof record.type === 'string' ? record.type : '', typeof record.text === 'string' ? record.text : '');
        });
        deps.setTicker(() => {
          if (get().state === 'listening' && deps.now() - listeningSince > 60000) {
            collecting = false;
            conversationOpen = false;
            verified = false;
            stopSilence();
            stopTicker();
            set({ state: 'ambient', speakerVerified: false });
            void deps.invoke('speech_restart').catch(() => undefined);
          }
        }, 10000);
      },

      toggleWake: () => {
        if (!get().platformAvailable) return;
        if (get().wakeEnabled) {
          resetAll();
          set({ wakeEnabled: false, state: 'idle' });
          stopRecognizer();
          return;
        }
        set({ wakeEnabled: true, errorMsg: null });
        deps.setTimer(() => void startRecognizer(), 500);
      },

      stopAll: () => {
        resetAll();
        set({ state: 'idle' });
        stopRecognizer();
      },

      handleSpeech: (type, text) => {
        if (type === 'error') {
          if (/cancel(l)?ed|aborted|interrupted/i.test(text)) return;
          recognizerErrors += 1;
          resetAll();
          running = false;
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
          if (text === 'stopped') running = false;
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
