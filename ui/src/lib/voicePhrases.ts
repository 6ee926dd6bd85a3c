// The phrases the voice assistant listens for. The recognizer's text is lower-cased and its
// runs of spaces made single before any match.

export const WAKE_MISHEARINGS = ['hey queer', 'hey clear', 'hey kier', 'hey keer', 'hey cure', 'hey q i r', 'hey car'];
const NAME_MISHEARINGS = ['queer', 'kier', 'keer'];

export const WAKE_PHRASES = ['hey qir', ...WAKE_MISHEARINGS, 'hey ai', 'qir', ...NAME_MISHEARINGS, 'q.i.r'];

export const YES_PHRASES = [
  'yes',
  'yeah',
  'yep',
  'approve',
  'approved',
  'do it',
  'go ahead',
  'go for it',
  'confirm',
  'ok',
  'okay',
  'sure',
  'absolutely',
  'approve all',
  'yes do it',
];
export const NO_PHRASES = ['no', 'nope', 'deny', 'denied', 'cancel', 'reject', 'stop', "don't", 'do not', 'reject all', 'cancel that'];
export const SLEEP_PHRASES = ['go to sleep', 'go back to sleep', 'stop listening', 'goodnight qir', 'good night qir', 'sleep mode'];
export const READ_ALOUD_PHRASES = [
  'read it',
  'read it out',
  'read it aloud',
  'read that',
  'go ahead and read it',
  'read the response',
  'read it to me',
  'tell me',
  'read it out loud',
];

export function normalizeSpoken(text: string): string {
  return text.toLowerCase().replace(/\s+/g, ' ').trim();
}

/** A phrase matches when the text equals it or contains it. */
function containsAny(text: string, phrases: readonly string[]): boolean {
  const spoken = normalizeSpoken(text);
  return phrases.some((phrase) => spoken === phrase || spoken.includes(phrase));
}

/**
 * A spoken approval: the whole reply, without its punctuation, must be one of the yes phrases.
 * Containment is not enough here: "look" contains "ok", and "yes, but not that one" is no
 * approval.
 */
export function isConfirmation(text: string): boolean {
  const spoken = normalizeSpoken(text.replace(/[.,!?;:"“”'‘’]+/g, ' ').replace(/\bdon t\b/g, "don't"));
  return YES_PHRASES.includes(spoken);
}

export function isRefusal(text: string): boolean {
  return containsAny(text, NO_PHRASES);
}

export function isSleepPhrase(text: string): boolean {
  return containsAny(text, SLEEP_PHRASES);
}

export function isReadAloudPhrase(text: string): boolean {
  return containsAny(text, READ_ALOUD_PHRASES);
}

export interface WakeHit {
  phrase: string;
  /** Offset in the original text just behind the phrase. */
  end: number;
}

/**
 * The first wake phrase of the list that occurs anywhere in the text, at its last occurrence;
 * a text that begins with "ai " or "ai," also wakes.
 */
export function findWakePhrase(text: string): WakeHit | null {
  const lower = text.toLowerCase();
  for (const phrase of WAKE_PHRASES) {
    const pattern = new RegExp(phrase.split(' ').map(escapeRegExp).join('\\s+'), 'g');
    let last: RegExpExecArray | null = null;
    for (let m = pattern.exec(lower); m !== null; m = pattern.exec(lower)) last = m;
    if (last) return { phrase, end: last.index + last[0].length };
  }
  const lead = /^\s*ai[ ,]/.exec(lower);
  if (lead) return { phrase: 'ai', end: lead[0].length };
  return null;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** A request waiting for an answer, as a spoken reply decides it. */
export interface SpokenRequest {
  id: string;
  /** Only the phone may approve it. */
  approveOnPhone: boolean;
}

/**
 * What a spoken reply decides while requests wait: a "yes" approves the oldest request this
 * computer may approve (none, when all are the phone's), a "no" rejects them all; null for
 * anything else, or when nothing waits.
 */
export function spokenDecision(spoken: string, waiting: readonly SpokenRequest[]): { kind: 'approve'; id: string | null } | { kind: 'reject' } | null {
  if (waiting.length === 0) return null;
  if (isConfirmation(spoken)) return { kind: 'approve', id: waiting.find((r) => !r.approveOnPhone)?.id ?? null };
  if (isRefusal(spoken)) return { kind: 'reject' };
  return null;
}
