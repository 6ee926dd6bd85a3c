// The Features tab's rules: voice enrolment, the on-device voices, the screen-analysis models,
// the protections and how a change to them is judged, monitoring's form, and the closing
// banner. Pure functions; the tab's sections do the calling.
import type { PlatformKind } from '../platform/platform';
import type { Banner } from './closure';

// ---- voice enrolment ----

export const ENROLMENT_PHRASES = [
  'The quick brown fox jumps over the lazy dog near the riverbank.',
  'She sells seashells by the seashore every Saturday morning.',
  'How much wood would a woodchuck chuck if a woodchuck could chuck wood?',
  'Pack my box with five dozen liquor jugs and bring them here.',
  'A journey of a thousand miles begins with a single step forward.',
] as const;

export const SAMPLES_NEEDED = ENROLMENT_PHRASES.length;
export const RECORD_SECONDS = 5;
export const TEST_SENTENCE = 'Hello, I am QIR. How can I help you today?';

export interface VoiceSample {
  id: string;
  filename: string;
  durationSecs: number;
  createdAt: string;
}

export function voiceSamplesOf(value: unknown): VoiceSample[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item) => {
    const r = typeof item === 'object' && item !== null ? (item as Record<string, unknown>) : null;
    if (!r || typeof r.id !== 'string') return [];
    return [
      {
        id: r.id,
        filename: typeof r.filename === 'string' ? r.filename : r.id,
        durationSecs: typeof r.duration_secs === 'number' ? r.duration_secs : 0,
        createdAt: typeof r.created_at === 'string' ? r.created_at : '',
      },
    ];
  });
}

export type EnrolmentStatus = 'idle' | 'recording' | 'creating' | 'done' | 'error';

export interface Enrolment {
  status: EnrolmentStatus;
  message: string;
  countdown: number;
}

export const ENROLMENT_IDLE: Enrolment = { status: 'idle', message: '', countdown: 0 };

/** What the record button says and whether it can be pressed. */
export function recordButton(count: number, enrolment: Enrolment): { label: string; disabled: boolean } {
  const recording = enrolment.status === 'recording';
  return {
    label: recording ? `Recording... ${enrolment.countdown}s` : `Record Sample ${count + 1}`,
    disabled: recording || count >= SAMPLES_NEEDED,
  };
}

/** Phrase n (from 1) is ticked once there are at least n samples. */
export function phraseTicked(phraseNumber: number, count: number): boolean {
  return count >= phraseNumber;
}

export function canCreateVoiceprint(count: number): boolean {
  return count >= SAMPLES_NEEDED;
}

export interface EnrolmentEffect {
  enrolment: Enrolment;
  /** The samples are read again. */
  reload: boolean;
  /** The profile is now enrolled. */
  enrolled: boolean;
}

/** One "voice-profile-event": {type "status", text} or {type "error", text}. */
export function enrolmentAfterEvent(current: Enrolment, payload: unknown): EnrolmentEffect {
  const r = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
  const text = typeof r.text === 'string' ? r.text : '';
  const same = { enrolment: current, reload: false, enrolled: false };
  if (r.type === 'error') return { ...same, enrolment: { status: 'error', message: text || 'Unknown error', countdown: 0 } };
  if (r.type !== 'status') return same;
  if (text === 'recording') return { ...same, enrolment: { ...current, status: 'recording' } };
  if (text === 'recording_done') return { ...same, enrolment: { ...current, status: 'idle', countdown: 0 }, reload: true };
  if (text === 'voiceprint_created') return { enrolment: { status: 'done', message: '', countdown: 0 }, reload: false, enrolled: true };
  return same;
}

// ---- the on-device voices ----

export interface KokoroVoiceEntry {
  id: string;
  sid: number;
  name: string;
  gender: string;
  accent: string;
}

export function kokoroVoicesOf(value: unknown): KokoroVoiceEntry[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item) => {
    const r = typeof item === 'object' && item !== null ? (item as Record<string, unknown>) : null;
    if (!r || typeof r.sid !== 'number' || typeof r.name !== 'string') return [];
    return [{ id: typeof r.id === 'string' ? r.id : String(r.sid), sid: r.sid, name: r.name, gender: String(r.gender ?? ''), accent: String(r.accent ?? '') }];
  });
}

const VOICE_GROUPS = [
  ['American', 'Female'],
  ['American', 'Male'],
  ['British', 'Female'],
  ['British', 'Male'],
] as const;

/** The voices as the list groups them, in the four fixed groups (empty groups left out). */
export function groupedVoices(voices: readonly KokoroVoiceEntry[]): { label: string; voices: KokoroVoiceEntry[] }[] {
  return VOICE_GROUPS.map(([accent, gender]) => ({
    label: `${accent} ${gender}`,
    voices: voices.filter((voice) => voice.accent === accent && voice.gender === gender),
  })).filter((group) => group.voices.length > 0);
}

/** The pair a pronunciation form adds, or null while either side is blank. */
export function pronunciationToAdd(word: string, spoken: string): [string, string] | null {
  const w = word.trim();
  const s = spoken.trim();
  return w === '' || s === '' ? null : [w, s];
}

export function entriesText(count: number): string {
  return `${count} ${count === 1 ? 'entry' : 'entries'}`;
}

// ---- Work With Me ----

export interface ScreenModel {
  kind: 'vision' | 'text';
  id: string;
  label: string;
  memory: string;
}

export const SCREEN_MODELS: readonly ScreenModel[] = [
  { kind: 'vision', id: 'moondream:latest', label: 'Moondream 2 (1.8B)', memory: '~2 GB' },
  { kind: 'vision', id: 'qwen3.5:4b', label: 'Qwen 3.5 4B (vision+tools)', memory: '~4 GB' },
  { kind: 'vision', id: 'qwen3.5:9b', label: 'Qwen 3.5 9B (vision+tools)', memory: '~8 GB' },
  { kind: 'vision', id: 'gemma4:12b', label: 'Gemma 4 12B (vision+tools)', memory: '~9 GB' },
  { kind: 'text', id: 'qwen3.5:2b', label: 'Qwen 3.5 2B', memory: '~3 GB' },
  { kind: 'text', id: 'qwen3.5:4b', label: 'Qwen 3.5 4B', memory: '~4 GB' },
  { kind: 'text', id: 'qwen3.5:9b', label: 'Qwen 3.5 9B', memory: '~8 GB' },
  { kind: 'text', id: 'qwen3:8b', label: 'Qwen 3 8B (text only)', memory: '~6 GB' },
];

const TOKENS_PER_ANALYSIS = 1850;

/** Thousands of tokens an hour of cloud screen analysis at one analysis per interval. */
export function cloudTokenEstimate(intervalSeconds: number): number {
  return Math.round(((3600 / intervalSeconds) * TOKENS_PER_ANALYSIS) / 1000);
}

const beforeColon = (name: string): string => name.split(':')[0] ?? name;

/** A listed model counts as installed when a local model has the same name before its ":". */
export function modelInstalled(id: string, installed: readonly { name: string }[]): boolean {
  const wanted = beforeColon(id);
  return installed.some((model) => beforeColon(model.name) === wanted);
}

export const PROCESSING_CHOICES = [
  { id: 'local', label: 'On-Device', note: 'Runs locally via Ollama — private, no cost' },
  { id: 'hybrid', label: 'Hybrid', note: 'Local when available, cloud as fallback' },
  { id: 'cloud', label: 'Cloud API', note: 'Uses your configured API — higher accuracy' },
] as const;

const PROCESSING_NOTES: Readonly<Record<string, string>> = {
  local: 'All processing stays on your device. Screenshots are analyzed in memory and never stored. Password managers and banking apps are automatically skipped.',
  hybrid: 'Screenshots are sent to your configured API only when the local model is unavailable. Never stored to disk. Password managers and banking apps are automatically skipped.',
  cloud: 'Screenshots are sent to your configured cloud API for analysis. Never stored to disk. Password managers and banking apps are automatically skipped. Standard API usage rates apply.',
};

/** Why screen capture is missing, in the words of the platform the page runs on. */
export function screenPermissionNote(platform: PlatformKind): string {
  if (platform === 'mac')
    return 'Screen Recording permission not granted. Go to System Settings > Privacy & Security > Screen Recording and enable QIR Desktop, then toggle this back on.';
  return 'QIR could not capture the screen: there is no display, or the screen capture was refused. Start QIR in a desktop session that allows screen capture, then toggle this back on.';
}

export function workWithMeNote(processing: string, permissionMissing: boolean, platform: PlatformKind): string {
  if (permissionMissing) return screenPermissionNote(platform);
  return PROCESSING_NOTES[processing] ?? PROCESSING_NOTES.local!;
}

// ---- monitoring ----

export const MONITOR_PLATFORMS = [
  { id: 'google-ads', label: 'Google Ads' },
  { id: 'linkedin-ads', label: 'LinkedIn Ads' },
  { id: 'meta-ads', label: 'Meta Ads' },
] as const;

export const MONITOR_INTERVALS = [
  { hours: 1, label: 'Every hour' },
  { hours: 2, label: 'Every 2 hours' },
  { hours: 4, label: 'Every 4 hours' },
  { hours: 8, label: 'Every 8 hours' },
  { hours: 24, label: 'Daily' },
] as const;

export interface MonitorConfig {
  enabled: boolean;
  interval_hours: number;
  platforms: string[];
  spend_threshold: number;
  auto_pause_enabled: boolean;
}

/** What the view assumes before the configuration has been read. */
export const MONITOR_DEFAULTS: MonitorConfig = { enabled: false, interval_hours: 1, platforms: [], spend_threshold: 500, auto_pause_enabled: false };

export function monitorConfigOf(value: unknown): MonitorConfig {
  const r = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  const known = new Set<string>(MONITOR_PLATFORMS.map((p) => p.id));
  return {
    enabled: r.enabled === true,
    interval_hours: typeof r.interval_hours === 'number' && r.interval_hours > 0 ? r.interval_hours : MONITOR_DEFAULTS.interval_hours,
    platforms: Array.isArray(r.platforms) ? r.platforms.filter((p): p is string => typeof p === 'string' && known.has(p)) : [],
    spend_threshold: typeof r.spend_threshold === 'number' && Number.isFinite(r.spend_threshold) ? r.spend_threshold : MONITOR_DEFAULTS.spend_threshold,
    auto_pause_enabled: r.auto_pause_enabled === true,
  };
}

/** What switching monitoring off saves: the configuration as read (or assumed), not enabled. */
export function monitorSwitchedOff(config: MonitorConfig): MonitorConfig {
  return { ...config, enabled: false };
}

/** The dollar field's text as a threshold: a non-number counts as 0. */
export function spendThresholdOf(text: string): number {
  const value = Number(text);
  return text.trim() !== '' && Number.isFinite(value) ? value : 0;
}

// ---- the radar ----

export const RADAR_TYPES = [
  { id: 'website', label: 'Website' },
  { id: 'rss', label: 'RSS Feed' },
  { id: 'ad_platform', label: 'Ad Platform' },
] as const;

export function radarTypeLabel(type: string): string {
  return RADAR_TYPES.find((t) => t.id === type)?.label ?? type;
}

export function radarSourceLine(url: string, hours: number, lastChecked: string | null): string {
  const base = `${url} · every ${hours}h`;
  if (lastChecked === null) return base;
  const when = new Date(lastChecked);
  return Number.isNaN(when.getTime()) ? base : `${base} · last: ${when.toLocaleDateString()}`;
}

/** The interval field's text as hours, within 1 to 168. */
export function radarIntervalOf(text: string): number {
  const value = Math.round(Number(text));
  if (!Number.isFinite(value)) return 24;
  return Math.min(168, Math.max(1, value));
}

// ---- protections ----

export type ProtectedKey = 'adversarial_audit_enabled' | 'sensitive_auth_enabled' | 'voice_auth_enabled' | 'auto_lock_minutes';

export interface Protections {
  adversarial_audit_enabled: boolean;
  sensitive_auth_enabled: boolean;
  voice_auth_enabled: boolean;
  auto_lock_minutes: number;
}

/** A saved flag as shown: sensitive approvals count as on unless saved "false". */
export function protectionsOf(read: (key: ProtectedKey) => string | null): Protections {
  const minutes = Number(read('auto_lock_minutes'));
  return {
    adversarial_audit_enabled: read('adversarial_audit_enabled') === 'true',
    sensitive_auth_enabled: read('sensitive_auth_enabled') !== 'false',
    voice_auth_enabled: read('voice_auth_enabled') === 'true',
    auto_lock_minutes: read('auto_lock_minutes') !== null && Number.isFinite(minutes) && minutes >= 0 ? minutes : 0,
  };
}

export const IDLE_LOCK_CHOICES = [
  { minutes: 0, label: 'Never' },
  { minutes: 1, label: 'After 1 minute' },
  { minutes: 5, label: 'After 5 minutes' },
  { minutes: 15, label: 'After 15 minutes' },
  { minutes: 30, label: 'After 30 minutes' },
  { minutes: 60, label: 'After 1 hour' },
] as const;

/** True when the change lowers a protection, so the device owner is asked first. */
export function weakens(key: ProtectedKey, current: Protections, next: boolean | number): boolean {
  if (key === 'auto_lock_minutes') {
    const was = current.auto_lock_minutes;
    const is = Number(next);
    return was > 0 && (is === 0 || is > was);
  }
  return current[key] === true && next === false;
}

export function settingText(key: ProtectedKey, value: boolean | number): string {
  return key === 'auto_lock_minutes' ? String(value) : value ? 'true' : 'false';
}

export function idleLockNote(minutes: number): string {
  return `QIR locks after ${minutes} ${minutes === 1 ? 'minute' : 'minutes'} without interaction and hides everything on screen. The timer runs in the backend, and approvals are refused while locked — so closing or reloading the window doesn't get around it. Background tasks keep running.`;
}

/** The words of the tab that name the device-owner check, by platform. */
export interface ProtectionWords {
  sensitiveTitle: string;
  sensitiveDescription: string;
  sensitiveAction: string;
  protectionNote: string;
}

export function protectionWords(platform: PlatformKind): ProtectionWords {
  if (platform === 'mac')
    return {
      sensitiveTitle: 'Touch ID for sensitive approvals',
      sensitiveDescription: 'Approving actions that ship code, change ad spend, grant folder access or read client data asks for Touch ID or your password',
      sensitiveAction: 'turn off Touch ID for approvals',
      protectionNote:
        "Turning off this or any other protection on this page asks for Touch ID or your Mac password first. The check runs in QIR's backend, so nothing on screen, no AI tool and no phone can switch it off for you. Turning a protection on never asks.",
    };
  const check = platform === 'win' ? 'Windows sign-in' : 'your password';
  return {
    sensitiveTitle: `Confirm sensitive approvals with ${check}`,
    sensitiveDescription: `Approving actions that ship code, change ad spend, grant folder access or read client data asks for ${check}`,
    sensitiveAction: `turn off the ${platform === 'win' ? 'Windows sign-in' : 'password'} check for approvals`,
    protectionNote: `Turning off this or any other protection on this page asks for ${check} first. The check runs in QIR's backend, so nothing on screen, no AI tool and no phone can switch it off for you. Turning a protection on never asks.`,
  };
}

/** The line under "Lock when idle": what unlocks, or why the lock cannot be used. */
export function unlockText(available: boolean, method: string | null, platform: PlatformKind): string {
  if (!available) return 'Unavailable — this device has no biometric or password check QIR can use';
  if (method === 'touch_id') return 'Unlock with Touch ID or your Mac password';
  if (platform === 'linux') return 'Unlock with your password';
  return 'Unlock with your device password';
}

// ---- the closing banner ----

export interface FeatureFlags {
  talkMode: boolean;
  codeMode: boolean;
  workWithMe: boolean;
  monitoring: boolean;
  selfAudit: boolean;
  voiceAuth: boolean;
}

export function featureBanner(flags: FeatureFlags, intervalSeconds: number): Banner {
  const n = Object.values(flags).filter(Boolean).length;
  return {
    tone: flags.codeMode || flags.talkMode || flags.workWithMe ? 'ready' : 'neutral',
    title: n > 0 ? 'Desktop feature controls are configured' : 'Optional desktop features are available',
    description: `${n} optional ${n === 1 ? 'feature is' : 'features are'} active.`,
    detail: `Screen awareness checks every ${intervalSeconds} seconds when Work With Me is enabled. Changes are stored on this computer; save failures appear as alerts.`,
  };
}

export const CODE_LANGUAGES = ['TypeScript', 'JavaScript', 'Python', 'Rust', 'Go', 'Java', 'Kotlin', 'Swift', 'C', 'C++', 'C#', 'Ruby', 'PHP', 'SQL'] as const;
