// The Ableton Live card: what the status says of Live and the Producer Pal device, and which
// one action the card offers.
import type { PlatformKind } from '../platform/platform';

export interface AbletonStatus {
  live_installed: boolean;
  live_version: number | string | null;
  live_name: string | null;
  live_version_ok: boolean;
  min_live_version: string;
  blocker: string | null;
  device_path: string | null;
  device_installed: boolean;
  user_library_found: boolean;
}

export const ABLETON_SERVER = 'ableton-live';
export const NO_LIVE_ON_LINUX = "Ableton Live isn't available on Linux.";
const READY_TEXT = 'QIR can build tracks, edit clips, load instruments, and arrange — just open Live with the device on a track';
const PITCH_TEXT = 'Let QIR produce inside Ableton Live — tracks, MIDI & audio clips, instruments, mixing, arrangement';

export function readAbletonStatus(answer: unknown): AbletonStatus | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const r = answer as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === 'string' ? value : null);
  const version = typeof r.live_version === 'number' || typeof r.live_version === 'string' ? r.live_version : null;
  return {
    live_installed: r.live_installed === true,
    live_version: version,
    live_name: text(r.live_name),
    live_version_ok: r.live_version_ok === true,
    min_live_version: text(r.min_live_version) ?? '',
    blocker: text(r.blocker),
    device_path: text(r.device_path),
    device_installed: r.device_installed === true,
    user_library_found: r.user_library_found === true,
  };
}

export interface AbletonCard {
  /** "Live 12", "Detected", with " — unsupported" when Live is too old; null without Live. */
  liveBadge: string | null;
  ready: boolean;
  unsupported: boolean;
  text: string;
  /** The one action, or none. */
  action: 'enable' | 'setup' | null;
  blocker: string | null;
}

export function abletonCard(status: AbletonStatus, serverOn: boolean, platform: PlatformKind): AbletonCard {
  const unsupported = status.live_installed && !status.live_version_ok;
  const ready = status.device_installed && serverOn && !unsupported;
  let liveBadge: string | null = null;
  if (status.live_installed) {
    const version = status.live_version === null || status.live_version === '' ? null : String(status.live_version);
    liveBadge = (version === null ? 'Detected' : `Live ${version}`) + (unsupported ? ' — unsupported' : '');
  }
  // Live has no Linux version: without it here there is nothing to set up or enable.
  if (platform === 'linux' && !status.live_installed) {
    return { liveBadge, ready: false, unsupported: false, text: NO_LIVE_ON_LINUX, action: null, blocker: null };
  }
  const action = ready || unsupported ? null : status.device_installed ? 'enable' : 'setup';
  return { liveBadge, ready, unsupported, text: ready ? READY_TEXT : PITCH_TEXT, action, blocker: unsupported ? status.blocker : null };
}

/** The sentence after the device was installed. */
export function installedMessage(answer: unknown): string {
  const r = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  const version = typeof r.version === 'string' ? r.version : '';
  if (r.in_user_library === true) return `Device ${version} installed — in Live, search the browser for "Producer_Pal" and drop it on a MIDI track.`;
  return `Device ${version} saved to ${typeof r.path === 'string' ? r.path : ''} — drag it onto a MIDI track in Live.`;
}
