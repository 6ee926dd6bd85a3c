// The browser preview: the page opened in an ordinary browser, with no back end behind it.
// A call that failed only because the desktop bridge is absent is not the user's problem
// to read about; it is shown as one fixed sentence instead.
import { isDesktopShell } from './bridge';

export const PREVIEW_TEXT = 'Not available in the browser preview. This needs the installed QIR desktop app.';

/** The global object the desktop bridge lives on, and its members. */
export const BRIDGE_OBJECT = '__QIR_BRIDGE__';
const BRIDGE_MEMBERS = ['invoke', 'transformCallback', 'unregisterCallback', 'unregisterListener', 'convertFileSrc', 'metadata'];

const member = `(?:${BRIDGE_MEMBERS.join('|')})`;
// The three engines' wordings for reading a member of an undefined bridge object.
const UNDEFINED_READ = new RegExp(
  [
    `Cannot read properties of undefined \\(reading '${member}'\\)`,
    `can't access property "?${member}"?,? [^\\n]*? is undefined`,
    `undefined is not an object \\(evaluating '[^'\\n]*${BRIDGE_OBJECT}[^'\\n]*\\.${member}'\\)`,
  ]
    .map((wording) => `(?:TypeError: )?${wording}`)
    .join('|'),
  'g',
);

/** The text of a thrown value as the preview test reads it ("Name: message" for errors). */
export function failureText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return typeof error === 'string' ? error : String(error);
}

/** True when the failure means only that the page runs without the desktop bridge. */
export function isMissingBridgeError(error: unknown, insideShell: boolean = isDesktopShell()): boolean {
  if (insideShell) return false;
  const text = failureText(error);
  if (text.includes(BRIDGE_OBJECT)) return true;
  UNDEFINED_READ.lastIndex = 0;
  return UNDEFINED_READ.test(text);
}

/**
 * A message to show: unchanged, unless it is a missing-bridge failure of the browser
 * preview; then each failing stretch becomes the preview sentence (the whole message when
 * no stretch can be singled out).
 */
export function previewText(message: string, insideShell: boolean = isDesktopShell()): string {
  if (!isMissingBridgeError(message, insideShell)) return message;
  const replaced = message.replace(UNDEFINED_READ, PREVIEW_TEXT);
  return replaced === message ? PREVIEW_TEXT : replaced;
}

/** The text a caller shows for a failed command: a non-text failure has a fixed sentence. */
export function refusalText(error: unknown): string {
  if (error instanceof Error) return previewText(error.message);
  if (typeof error === 'string') return previewText(error);
  return 'The request was refused.';
}

const REFUSAL_OPENER = /^(not [a-z]+):\s*/i;

/**
 * "{prefix} {sentence}" for a refusal shown under the card that made it. A sentence that
 * already opens with the prefix's words ("Not changed: …" under "Not changed.") is shown once;
 * one whose "Not …:" opener the prefix ends with ("Not changed: …" under "Spend cap not
 * changed.") loses that opener.
 */
export function prefixedRefusal(prefix: string, error: unknown): string {
  const sentence = refusalText(error);
  const stem = prefix.trim().replace(/[.:;!]+$/, '').toLowerCase();
  if (stem !== '' && sentence.toLowerCase().startsWith(stem)) {
    const next = sentence.charAt(stem.length);
    if (next === '' || /[\s.:;!,]/.test(next)) return sentence;
  }
  const opener = REFUSAL_OPENER.exec(sentence);
  const words = opener?.[1]?.toLowerCase();
  if (opener && words !== undefined && stem.endsWith(` ${words}`)) {
    const rest = sentence.slice(opener[0].length);
    if (rest !== '') return `${prefix.trim()} ${rest.charAt(0).toUpperCase()}${rest.slice(1)}`;
  }
  return `${prefix.trim()} ${sentence}`;
}
