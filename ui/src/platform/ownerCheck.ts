// The one way the interface runs a change that the device owner must confirm. While a
// named action runs, the device-check banner says why a password prompt has appeared.
import { invoke } from './bridge';
import { PLATFORM, PLATFORM_WORDS, type PlatformKind } from './platform';

export interface OwnerCheckState {
  action: string;
  method: string | null;
}

type Listener = (state: OwnerCheckState | null) => void;

const listeners = new Set<Listener>();
let published: OwnerCheckState | null = null;
let rememberedMethod: string | null = null;

function publish(state: OwnerCheckState | null): void {
  published = state;
  for (const listener of [...listeners]) listener(state);
}

/** Subscribes the banner; called at once with the current state. Returns the removal. */
export function subscribeOwnerCheck(listener: Listener): () => void {
  listeners.add(listener);
  listener(published);
  return () => {
    listeners.delete(listener);
  };
}

/**
 * The device-owner method ("touch_id", "password", …), asked of the back end until it gives
 * one and then remembered; null while unknown.
 */
export async function ownerMethod(): Promise<string | null> {
  if (rememberedMethod !== null) return rememberedMethod;
  try {
    const answer = await invoke<{ method?: unknown } | null>('local_auth_available');
    const method = answer && typeof answer.method === 'string' && answer.method !== '' ? answer.method : null;
    rememberedMethod = method;
    return method;
  } catch {
    return null;
  }
}

/** Runs an owner-checked call; with an action text the banner announces it meanwhile. */
export async function ownerCheck<T>(action: string | null, call: () => Promise<T>): Promise<T> {
  if (action === null || action === '') return call();
  const method = await ownerMethod();
  publish({ action, method });
  try {
    return await call();
  } finally {
    // Whatever the outcome; a second call's action replaces the first, and the end of
    // either clears the banner.
    publish(null);
  }
}

export type SecurityChange = { ok: true; change: unknown } | { ok: false; error: string };

/** Writes one protected setting through the back end's owner-confirmed change. */
export async function changeSecuritySetting(key: string, value: unknown, action?: string): Promise<SecurityChange> {
  try {
    const change = await ownerCheck(action ?? null, () => invoke<unknown>('change_security_setting', { key, value }));
    return { ok: true, change };
  } catch (error) {
    if (error instanceof Error) return { ok: false, error: error.message };
    return { ok: false, error: 'The change was refused.' };
  }
}

/** The words for the owner-check method in the banner. */
export function methodWords(method: string | null, platform: PlatformKind = PLATFORM): string {
  switch (method) {
    case 'touch_id':
      return 'Touch ID or your Mac password';
    case 'password':
      // The password method is the Mac password on a Mac; elsewhere it is the account's own.
      return platform === 'mac' ? 'your Mac password' : PLATFORM_WORDS[platform].ownerCheck;
    case 'windows_credentials':
      return PLATFORM_WORDS.win.deviceCheck;
    default:
      return 'your device password';
  }
}

export function bannerText(state: OwnerCheckState, platform: PlatformKind = PLATFORM): string {
  return `Waiting for ${methodWords(state.method, platform)} to ${state.action}.`;
}

/** Forgets the remembered method (tests). */
export function resetOwnerCheck(): void {
  rememberedMethod = null;
  published = null;
  listeners.clear();
}
