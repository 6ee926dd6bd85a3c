// A stand-in for the page's Web Audio output: each output the player opens is kept with what
// was played through it, and a test ends a piece when it likes (as the sound card would).
import type { AudioOutput } from '../lib/kokoroPlayer';

export interface PlayedSource {
  playbackRate: number;
  started: boolean;
  stopped: boolean;
  end: () => void;
}

export interface FakeOutput extends AudioOutput {
  readonly opened: number;
  resumed: number;
  closed: boolean;
  buffers: { sampleRate: number; samples: Float32Array }[];
  sources: PlayedSource[];
  gains: number[];
}

export class FakeAudio {
  outputs: FakeOutput[] = [];

  constructor(private readonly startSuspended = false) {}

  /** Sources that were started and neither stopped nor ended, across every output. */
  playing(): PlayedSource[] {
    return this.outputs.flatMap((output) => output.sources.filter((source) => source.started && !source.stopped));
  }

  open = (): AudioOutput => {
    let state = this.startSuspended ? 'suspended' : 'running';
    const output: FakeOutput = {
      opened: this.outputs.length,
      resumed: 0,
      closed: false,
      buffers: [],
      sources: [],
      gains: [],
      get state() {
        return state;
      },
      resume: async () => {
        output.resumed += 1;
        state = 'running';
      },
      close: async () => {
        output.closed = true;
        state = 'closed';
      },
      createBuffer: (_channels: number, length: number, sampleRate: number) => {
        const samples = new Float32Array(length);
        output.buffers.push({ sampleRate, samples });
        return { getChannelData: () => samples, length, sampleRate } as unknown as AudioBuffer;
      },
      createBufferSource: () => {
        const node = {
          buffer: null as AudioBuffer | null,
          playbackRate: { value: 1 },
          onended: null as (() => void) | null,
          connect: () => undefined,
          start: () => {
            played.started = true;
          },
          stop: () => {
            played.stopped = true;
          },
        };
        const played: PlayedSource = {
          get playbackRate() {
            return node.playbackRate.value;
          },
          started: false,
          stopped: false,
          end: () => {
            played.stopped = true;
            node.onended?.();
          },
        };
        output.sources.push(played);
        return node as unknown as AudioBufferSourceNode;
      },
      createGain: () => {
        const index = output.gains.push(1) - 1;
        const gain = {
          gain: {
            get value() {
              return output.gains[index]!;
            },
            set value(v: number) {
              output.gains[index] = v;
            },
          },
          connect: () => undefined,
        };
        return gain as unknown as GainNode;
      },
      destination: {} as AudioNode,
    };
    this.outputs.push(output);
    return output;
  };
}

/** Base64 of 16-bit little-endian samples, as `kokoro_speak` answers them. */
export function pcm16Base64(values: readonly number[]): string {
  const bytes = new Uint8Array(values.length * 2);
  const view = new DataView(bytes.buffer);
  values.forEach((value, i) => view.setInt16(2 * i, value, true));
  return btoa(String.fromCharCode(...bytes));
}
