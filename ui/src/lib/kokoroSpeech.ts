// The on-device voice's arithmetic: what to ask the synthesiser for and how to turn its reply
// into samples to play. Pitch is a playback-rate factor, so the speaking rate is asked divided
// by it; played back faster by the pitch, the words come out at the chosen rate again.

export interface KokoroVoice {
  sid: number;
  rate: number;
  pitch: number;
  volume: number;
  dictionary: Readonly<Record<string, string>>;
}

export interface KokoroReply {
  samples: Float32Array;
  sampleRate: number;
}

/** What the synthesiser is asked to speak at: the rate divided by the pitch. */
export function kokoroSpeed(rate: number, pitch: number): number {
  return rate / (pitch > 0 ? pitch : 1);
}

/** Base64 of 16-bit signed little-endian mono PCM, as samples in [-1, 1). */
export function decodePcm16(base64: string): Float32Array {
  const bytes = atob(base64);
  const count = bytes.length >> 1;
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    const unsigned = bytes.charCodeAt(2 * i) | (bytes.charCodeAt(2 * i + 1) << 8);
    out[i] = (unsigned >= 0x8000 ? unsigned - 0x10000 : unsigned) / 32768;
  }
  return out;
}

/** The reply of `kokoro_speak` as samples; null for a reply that holds none. */
export function kokoroReplyOf(value: unknown): KokoroReply | null {
  const record = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  const rate = record.sample_rate;
  if (typeof record.samples !== 'string' || typeof rate !== 'number' || !(rate > 0)) return null;
  return { samples: decodePcm16(record.samples), sampleRate: rate };
}

/** How long a piece may play before it is ended anyway: its duration at the pitch, plus 2 s. */
export function safetyTimeMs(sampleCount: number, sampleRate: number, pitch: number): number {
  const seconds = sampleCount / sampleRate / (pitch > 0 ? pitch : 1);
  return Math.ceil(seconds * 1000) + 2000;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** The dictionary's spoken forms in place of its words: whole words, any letter case. */
export function applyPronunciation(text: string, dictionary: Readonly<Record<string, string>>): string {
  let out = text;
  for (const [word, spoken] of Object.entries(dictionary)) {
    if (word.trim() === '') continue;
    out = out.replace(new RegExp(`(?<![\\p{L}\\p{N}_])${escapeRegExp(word)}(?![\\p{L}\\p{N}_])`, 'giu'), () => spoken);
  }
  return out;
}

/** The arguments of `kokoro_speak` for one text in a voice. */
export function kokoroRequest(text: string, voice: KokoroVoice): { text: string; voiceSid: number; speed: number } {
  return { text, voiceSid: voice.sid, speed: kokoroSpeed(voice.rate, voice.pitch) };
}
