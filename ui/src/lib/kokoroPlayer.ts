// The one player of on-device speech in the page: the Features tab's test buttons and the
// chat's read-aloud both speak through it. The page hands it the bridge, its timers and how an
// audio output is opened (a Web Audio context), so tests play through a spy. Each piece gets
// an output of its own, closed when the piece ends, so nothing keeps the sound device open
// between sentences; a newer piece or a stop silences every older one, still being
// synthesised or playing.
import type { BridgeDeps, Timers } from '../platform/bridgeDeps';
import { kokoroReplyOf, kokoroRequest, safetyTimeMs, type KokoroVoice } from './kokoroSpeech';

/** The part of the Web Audio API the player uses. */
export interface AudioOutput {
  readonly state: string;
  resume(): Promise<void>;
  close(): Promise<void>;
  createBuffer(channels: number, length: number, sampleRate: number): AudioBuffer;
  createBufferSource(): AudioBufferSourceNode;
  createGain(): GainNode;
  readonly destination: AudioNode;
}

export interface KokoroPlayerDeps extends Pick<BridgeDeps, 'invoke'>, Timers {
  openOutput: () => AudioOutput;
}

export interface KokoroPlayer {
  /**
   * Synthesises and plays one text; resolves when it has ended, was stopped or was overtaken
   * by a newer piece, and rejects with the synthesiser's failure.
   */
  say: (text: string, voice: KokoroVoice) => Promise<void>;
  /** Silences whatever is being synthesised or played. */
  stop: () => void;
}

export function createKokoroPlayer(deps: KokoroPlayerDeps): KokoroPlayer {
  let generation = 0;
  // How the piece playing now is ended early (stop, or a newer piece).
  let endCurrent: (() => void) | null = null;

  function stop(): void {
    generation += 1;
    const end = endCurrent;
    endCurrent = null;
    end?.();
  }

  async function play(samples: Float32Array, sampleRate: number, voice: KokoroVoice, mine: number): Promise<void> {
    const output = deps.openOutput();
    await new Promise<void>((resolve) => {
      let source: AudioBufferSourceNode | null = null;
      let timer: unknown = null;
      let ended = false;
      const finish = () => {
        if (ended) return;
        ended = true;
        if (timer !== null) deps.clearTimer(timer);
        if (endCurrent === finish) endCurrent = null;
        try {
          source?.stop();
        } catch {
          // A source that never started or already ended has nothing to stop.
        }
        void output.close().catch(() => undefined);
        resolve();
      };
      endCurrent = finish;
      const start = async () => {
        // An output the browser started suspended (no gesture yet) plays nothing until resumed.
        if (output.state === 'suspended') await output.resume();
        if (ended || mine !== generation) return finish();
        const buffer = output.createBuffer(1, Math.max(1, samples.length), sampleRate);
        buffer.getChannelData(0).set(samples);
        source = output.createBufferSource();
        source.buffer = buffer;
        source.playbackRate.value = voice.pitch;
        const gain = output.createGain();
        gain.gain.value = voice.volume;
        source.connect(gain);
        gain.connect(output.destination);
        source.onended = finish;
        timer = deps.setTimer(finish, safetyTimeMs(samples.length, sampleRate, voice.pitch));
        source.start();
      };
      start().catch(finish);
    });
  }

  return {
    stop,
    say: async (text, voice) => {
      stop();
      const mine = generation;
      const reply = kokoroReplyOf(await deps.invoke('kokoro_speak', kokoroRequest(text, voice)));
      // A piece whose synthesis came back after a stop or a newer piece is dropped.
      if (mine !== generation || reply === null) return;
      await play(reply.samples, reply.sampleRate, voice, mine);
    },
  };
}
