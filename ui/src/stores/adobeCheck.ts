// The check of the Adobe apps through the Adobe connector's own tool.
import { create } from 'zustand';
import { invoke } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import type { HealthState, HealthTone } from '../lib/connectionHealth';

export const ADOBE_APP_STATES = [
  'ready',
  'not_installed',
  'not_running',
  'broken_registration',
  'not_responding',
  'scripting_refused',
  'needs_setup',
  'unverified',
  'unsupported',
  'error',
] as const;
export type AdobeAppState = (typeof ADOBE_APP_STATES)[number];

export const ADOBE_STATE_WORDS: Readonly<Record<AdobeAppState, { label: string; tone: HealthTone }>> = {
  ready: { label: 'Ready', tone: 'good' },
  not_installed: { label: 'Not installed', tone: 'neutral' },
  not_running: { label: 'Not open', tone: 'neutral' },
  broken_registration: { label: 'Broken registration', tone: 'bad' },
  not_responding: { label: 'Not responding', tone: 'warn' },
  scripting_refused: { label: 'Scripting refused', tone: 'warn' },
  needs_setup: { label: 'Needs setup', tone: 'warn' },
  unverified: { label: 'Not verified', tone: 'neutral' },
  unsupported: { label: 'Not supported', tone: 'neutral' },
  error: { label: 'Check failed', tone: 'bad' },
};

export interface AdobeApp {
  id: string;
  name: string;
  state: AdobeAppState;
  detail: string;
  version?: string;
  hint?: string;
}

export interface AdobeCheck {
  apps: AdobeApp[];
  platform: string;
  checked_at: string;
  cached: boolean;
  summary: { text: string; ready: number; installed: number; problems: number };
}

const PROBLEMS: ReadonlySet<AdobeAppState> = new Set(['broken_registration', 'not_responding', 'scripting_refused', 'needs_setup', 'error']);

function appOf(value: unknown): AdobeApp {
  const record = (value ?? {}) as Record<string, unknown>;
  const state = (ADOBE_APP_STATES as readonly string[]).includes(String(record.state)) ? (record.state as AdobeAppState) : 'error';
  const app: AdobeApp = { id: String(record.id ?? ''), name: String(record.name ?? ''), state, detail: String(record.detail ?? '') };
  if (typeof record.version === 'string') app.version = record.version;
  if (typeof record.hint === 'string') app.hint = record.hint;
  return app;
}

/** Reads the connector's answer (a tool result whose texts are joined). */
export function readAdobeCheck(result: unknown): { ok: true; check: AdobeCheck } | { ok: false; error: string } {
  const record = (result ?? {}) as { content?: unknown; isError?: unknown };
  const texts = Array.isArray(record.content)
    ? record.content.map((item) => (item as { text?: unknown })?.text).filter((text): text is string => typeof text === 'string')
    : [];
  const text = texts.join('');
  if (record.isError === true) {
    const message = text.replace(/^\s*Error:\s*/, '').trim();
    return { ok: false, error: message === '' ? 'The Adobe check failed.' : message };
  }
  let data: Record<string, unknown>;
  try {
    data = JSON.parse(text) as Record<string, unknown>;
  } catch {
    return { ok: false, error: 'The Adobe connector answered something QIR could not read. Update QIR, then check again.' };
  }
  if (!Array.isArray(data?.apps)) return { ok: false, error: 'The Adobe connector answered without a list of apps.' };
  const apps = data.apps.map(appOf);
  const ready = apps.filter((app) => app.state === 'ready').length;
  const installed = apps.filter((app) => app.state !== 'not_installed' && app.state !== 'unsupported').length;
  const problems = apps.filter((app) => PROBLEMS.has(app.state)).length;
  const summary = (data.summary ?? {}) as { text?: unknown };
  return {
    ok: true,
    check: {
      apps,
      platform: String(data.platform ?? ''),
      checked_at: String(data.checked_at ?? ''),
      cached: data.cached === true,
      summary: { text: typeof summary.text === 'string' ? summary.text : '', ready, installed, problems },
    },
  };
}

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

/** The one-line state of the whole check. */
export function adobeSummary(apps: readonly AdobeApp[]): { state: HealthState; text: string } {
  const ready = apps.filter((app) => app.state === 'ready').length;
  const installed = apps.filter((app) => app.state !== 'not_installed' && app.state !== 'unsupported').length;
  const problems = apps.filter((app) => PROBLEMS.has(app.state)).length;
  if (apps.length > 0 && apps.every((app) => app.state === 'unsupported')) return { state: 'read-only', text: 'Not supported here' };
  if (installed === 0) return { state: 'empty', text: 'No Adobe apps found' };
  if (problems > 0 && ready > 0) {
    return { state: 'needs-setup', text: `${ready} ready · ${problems} ${plural(problems, 'needs', 'need')} attention` };
  }
  if (problems > 0) {
    return { state: 'broken-install', text: `${problems} ${plural(problems, 'app', 'apps')} ${plural(problems, 'needs', 'need')} attention` };
  }
  if (ready > 0) return { state: 'success', text: `${ready} ${plural(ready, 'app', 'apps')} ready` };
  if (apps.some((app) => app.state === 'unverified')) return { state: 'idle', text: 'Not verified' };
  return { state: 'idle', text: 'No app open' };
}

export const ADOBE_FRESH_MS = 120_000;

export function adobeCheckFresh(receivedAt: number | null, now: number): boolean {
  return receivedAt !== null && now - receivedAt < ADOBE_FRESH_MS;
}

interface AdobeCheckState {
  status: 'idle' | 'checking' | 'done' | 'failed';
  check: AdobeCheck | null;
  receivedAt: number | null;
  error: string | null;
  run: (force?: boolean) => Promise<void>;
  reset: () => void;
}

let running: Promise<void> | null = null;
let generation = 0;

export const useAdobeCheckStore = create<AdobeCheckState>()((set) => ({
  status: 'idle',
  check: null,
  receivedAt: null,
  error: null,
  run: (force = false) => {
    if (running && !force) return running;
    const mine = ++generation;
    set({ status: 'checking', error: null });
    const task = (async () => {
      try {
        const result = await invoke<unknown>('mcp_call_tool', {
          serverId: 'adobe-cc',
          toolName: 'adobe_check',
          argumentsJson: JSON.stringify({ refresh: force }),
        });
        if (mine !== generation) return;
        const read = readAdobeCheck(result);
        if (read.ok) set({ status: 'done', check: read.check, receivedAt: Date.now(), error: null });
        else set({ status: 'failed', error: read.error });
      } catch (error) {
        if (mine === generation) set({ status: 'failed', error: refusalText(error) });
      } finally {
        if (mine === generation) running = null;
      }
    })();
    running = task;
    return task;
  },
  reset: () => {
    generation += 1;
    running = null;
    set({ status: 'idle', check: null, receivedAt: null, error: null });
  },
}));
