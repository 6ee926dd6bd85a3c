// Reading answers aloud: one queue of sentences made for the ear, played one after another
// through the chosen voice. In talk mode with automatic speech, a streaming answer is spoken
// sentence by sentence as it arrives; what was left unspoken (code, tables, anything past the
// spoken length) stays offered to read in full once the answer is complete. A long answer that
// was not spoken while it streamed is announced briefly instead of read whole.
import type { StoreApi } from 'zustand/vanilla';
import type { BridgeDeps, Timers } from '../platform/bridgeDeps';
import type { KokoroPlayer } from '../lib/kokoroPlayer';
import { applyPronunciation, type KokoroVoice } from '../lib/kokoroSpeech';
import { briefKind, briefNotice, prepareForSpeech } from '../lib/speechText';

export interface ReadAloudPreferences {
  talkMode: boolean;
  autoSpeak: boolean;
  ttsProvider: string;
}

/** The voice an answer is read in: the on-device one, or the cloud one when it is chosen. */
export interface SpeechVoice {
  kokoro: KokoroVoice;
  /** A cloud voice key is in the vault (the page never holds the key itself). */
  elevenLabsKeyStored: boolean;
  elevenLabsVoiceId: string;
}

export interface ReadAloudDeps extends Pick<BridgeDeps, 'invoke'>, Timers {
  preferences: () => ReadAloudPreferences;
  speechVoice: () => SpeechVoice;
  /** The page's one player of on-device speech. */
  kokoro: Pick<KokoroPlayer, 'say' | 'stop'>;
}

export interface ReadAloudState {
  isSpeaking: boolean;
  /** An answer announced but not read; "read it" reads it. */
  pendingReadAloud: string | null;
  speak: (text: string) => boolean;
  stopSpeaking: () => void;
  speakBrief: (text: string) => void;
  readPendingAloud: () => void;
}

export interface ReadAloud {
  /** The store's speech fields and actions, as they start. */
  state: ReadAloudState;
  /** Stops speaking and forgets what was queued (the store's stopSpeaking). */
  stop: () => void;
  /** A new turn starts: nothing of its answer has been spoken. */
  turnStarted: () => void;
  /** The answer as streamed so far; each sentence it completes is spoken once. */
  streamed: (full: string) => void;
  /** The whole answer arrived (talk mode only): its unspoken rest, or a brief notice of it. */
  answered: (full: string) => void;
}

/** What a running turn tells the speech. */
export type SpeechHooks = Omit<ReadAloud, 'state'>;

/** Spoken while streaming at most; the rest of a long answer is offered to read instead. */
const STREAM_SPEECH_LIMIT = 1500;
/** A pause this long after the queue empties ends the speaking state. */
const IDLE_AFTER_MS = 700;

export function createReadAloud(deps: ReadAloudDeps, store: StoreApi<ReadAloudState>): ReadAloud {
  const { getState: get, setState: set } = store;
  // Stopping bumps the generation, so a voice still finishing an older sentence plays no more.
  let generation = 0;
  let queue: string[] = [];
  // A sentence is being played; the speaking state outlasts it by a pause, so it cannot tell.
  let playingNow = false;
  let idleTimer: unknown = null;
  // How far the streaming answer has been read, how much was spoken, and whether anything
  // was passed over.
  let spokenOffset = 0;
  let spokenChars = 0;
  let partlyUnspoken = false;

  function playNext(playing: number): void {
    if (playing !== generation) return;
    const next = queue.shift();
    if (idleTimer !== null) deps.clearTimer(idleTimer);
    idleTimer = null;
    if (next === undefined) {
      playingNow = false;
      idleTimer = deps.setTimer(() => {
        idleTimer = null;
        if (playing === generation && !playingNow && queue.length === 0) set({ isSpeaking: false });
      }, IDLE_AFTER_MS);
      return;
    }
    playingNow = true;
    void playOne(next)
      .catch(() => undefined)
      .then(() => playNext(playing));
  }

  // One piece in the chosen voice; resolves when it has been played (or could not be).
  function playOne(text: string): Promise<unknown> {
    const provider = deps.preferences().ttsProvider;
    const voice = deps.speechVoice();
    if (provider === 'kokoro') {
      set({ isSpeaking: true });
      return deps.kokoro.say(applyPronunciation(text, voice.kokoro.dictionary), voice.kokoro);
    }
    // The cloud voice plays in the back end, with the key the vault holds.
    if (provider === 'elevenlabs' && voice.elevenLabsKeyStored && voice.elevenLabsVoiceId !== '') {
      set({ isSpeaking: true });
      return deps.invoke('tts_speak', { text, voiceId: voice.elevenLabsVoiceId });
    }
    return Promise.resolve();
  }

  function speak(raw: string): boolean {
    const prepared = prepareForSpeech(raw);
    if (prepared === '') return false;
    queue.push(prepared);
    if (!playingNow) playNext(generation);
    return true;
  }

  function streamed(full: string): void {
    const prefs = deps.preferences();
    if (!prefs.talkMode || !prefs.autoSpeak || prefs.ttsProvider === 'elevenlabs') return;
    // Code blocks and table rows are blanked (keeping offsets), never read out.
    const blanked = full.replace(/(```|~~~)[\s\S]*?(\1|$)/g, (m) => ' '.repeat(m.length)).replace(/^.*\|.*$/gm, (m) => ' '.repeat(m.length));
    if (blanked !== full) partlyUnspoken = true;
    for (;;) {
      const match = /^[\s\S]*?(?:[.!?]["')\]]?\s|:\n|\n\s*\n)/.exec(blanked.slice(spokenOffset));
      if (!match) break;
      spokenOffset += match[0].length;
      const piece = match[0].trim();
      if (spokenChars >= STREAM_SPEECH_LIMIT || !/[A-Za-z]{2}/.test(piece)) {
        partlyUnspoken = true;
        continue;
      }
      spokenChars += piece.length;
      speak(piece);
    }
  }

  function speakBrief(raw: string): void {
    const notice = briefNotice(briefKind(raw));
    if (notice === null) {
      set({ pendingReadAloud: null });
      speak(raw);
      return;
    }
    set({ pendingReadAloud: raw });
    speak(notice);
  }

  function stop(): void {
    generation += 1;
    queue = [];
    playingNow = false;
    deps.kokoro.stop();
    if (typeof speechSynthesis !== 'undefined') speechSynthesis.cancel();
    if (get().isSpeaking) set({ isSpeaking: false });
  }

  return {
    state: {
      isSpeaking: false,
      pendingReadAloud: null,
      speak,
      stopSpeaking: stop,
      speakBrief,
      readPendingAloud: () => {
        const pending = get().pendingReadAloud;
        if (!pending) return;
        set({ pendingReadAloud: null });
        speak(pending);
      },
    },
    stop,
    turnStarted: () => {
      spokenOffset = 0;
      spokenChars = 0;
      partlyUnspoken = false;
    },
    streamed,
    answered: (full) => {
      if (!deps.preferences().talkMode) return;
      if (spokenChars > 0) {
        // The last sentence may lack its closing space: the blank lines complete it.
        streamed(`${full}\n\n`);
        set({ pendingReadAloud: partlyUnspoken ? full : null });
      } else {
        speakBrief(full);
      }
    },
  };
}
