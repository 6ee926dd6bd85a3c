// The six boxes of the one-time code: what typing and pasting do to them.
import { PLATFORM_ADDRESS } from '../../lib/platformAddress';

export const CODE_LENGTH = 6;

export type CodeDigits = readonly string[];

export function emptyCode(): string[] {
  return Array.from({ length: CODE_LENGTH }, () => '');
}

export interface CodeChange {
  digits: string[];
  /** The box to focus next, or null to leave the focus where it is. */
  focus: number | null;
}

/**
 * Writes a multi-character arrival (autofill or paste): its digits, at most six, go into
 * the boxes from the first on; boxes past them keep their contents. Null when it holds no digit.
 */
export function distributeCode(digits: CodeDigits, text: string): CodeChange | null {
  const incoming = text.replace(/\D/g, '').slice(0, CODE_LENGTH);
  if (incoming === '') return null;
  const next = [...digits];
  for (let i = 0; i < incoming.length; i++) next[i] = incoming.charAt(i);
  return { digits: next, focus: Math.min(incoming.length, CODE_LENGTH - 1) };
}

/** A box's new value as typed: digits only, the last one typed; more than one goes through distributeCode. */
export function typeIntoBox(digits: CodeDigits, index: number, value: string): CodeChange | null {
  if (value === '') {
    const next = [...digits];
    next[index] = '';
    return { digits: next, focus: null };
  }
  if (!/^\d+$/.test(value)) return null;
  if (value.length > 1 && index === 0) return distributeCode(digits, value);
  const next = [...digits];
  next[index] = value.charAt(value.length - 1);
  return { digits: next, focus: index < CODE_LENGTH - 1 ? index + 1 : null };
}

/** Backspace in an empty box moves to the previous one (not from the first). */
export function backspaceTarget(digits: CodeDigits, index: number): number | null {
  return digits[index] === '' && index > 0 ? index - 1 : null;
}

export function codeComplete(digits: CodeDigits): boolean {
  return digits.length === CODE_LENGTH && digits.every((digit) => /^\d$/.test(digit));
}

export function resendLabel(secondsLeft: number): string {
  return secondsLeft > 0 ? `Resend in ${secondsLeft}s` : 'Resend code';
}

export const MAKER_MAIL_DOMAIN = '@torvan.ai';
export const PASSWORD_RESET_ADDRESS = `${PLATFORM_ADDRESS}/forgot-password`;

/** Whether an address (as typed) belongs to the maker's own mail domain. */
export function isMakerAddress(email: string): boolean {
  return email.endsWith(MAKER_MAIL_DOMAIN);
}

/** In an admin build, only the maker's addresses may sign in (any letter case). */
export function adminAddressAllowed(email: string): boolean {
  return email.toLowerCase().endsWith(MAKER_MAIL_DOMAIN);
}
