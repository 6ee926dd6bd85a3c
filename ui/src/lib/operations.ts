// The rules of the dashboard's operations panels: their relative times, a delegated session's
// time left, the monitor's alert list, the cognitive-state chip and the summary of a rewind day.

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** Relative time in the panels: "Just now", "{m}m ago", "{h}h ago", else "{d}d ago". */
export function panelWhen(time: string | null | undefined, now: number): string {
  const at = time ? Date.parse(time) : Number.NaN;
  const ago = Number.isNaN(at) ? 0 : Math.max(0, now - at);
  if (ago < MINUTE) return 'Just now';
  if (ago < HOUR) return `${Math.floor(ago / MINUTE)}m ago`;
  if (ago < DAY) return `${Math.floor(ago / HOUR)}h ago`;
  return `${Math.floor(ago / DAY)}d ago`;
}

/** "expired", "{m}m left" under an hour, else "{h}h {m}m left". */
export function timeLeft(expiresAt: string | null | undefined, now: number): string {
  const at = expiresAt ? Date.parse(expiresAt) : Number.NaN;
  if (Number.isNaN(at) || at <= now) return 'expired';
  const minutes = Math.floor((at - now) / MINUTE);
  if (minutes < 60) return `${minutes}m left`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m left`;
}

export interface MonitorAlert {
  platform: string;
  timestamp: string;
  severity: string;
  metric: string;
  description: string;
  suggestedAction: string;
}

const MONITOR_LIMIT = 20;

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
}

function alertOf(source: Record<string, unknown>, row: Record<string, unknown> = source): MonitorAlert {
  return {
    platform: text(row.platform),
    timestamp: text(row.timestamp),
    severity: text(source.severity) || 'info',
    metric: text(source.metric),
    description: text(source.description),
    suggestedAction: text(source.suggested_action),
  };
}

/** Every anomaly of every monitoring row, as one alert each, in the rows' order. */
export function monitorAlertsFromHistory(rows: unknown): MonitorAlert[] {
  if (!Array.isArray(rows)) return [];
  return rows.flatMap((row) => {
    const r = record(row);
    const anomalies = Array.isArray(r.anomalies) ? r.anomalies : [];
    return anomalies.map((anomaly) => alertOf(record(anomaly), r));
  });
}

/** A "monitor-alert" goes first; the list keeps the twenty newest. */
export function pushMonitorAlert(list: readonly MonitorAlert[], payload: unknown): MonitorAlert[] {
  return [alertOf(record(payload)), ...list].slice(0, MONITOR_LIMIT);
}

export interface CognitiveReading {
  state: string;
  confidence: number;
}

const CHIP: Record<string, { label: string; icon: string }> = {
  flow: { label: 'Flow', icon: '⚡' },
  focused: { label: 'Focused', icon: '🎯' },
  stressed: { label: 'Stressed', icon: '⚠' },
  fatigued: { label: 'Fatigued', icon: '💤' },
  normal: { label: 'Normal', icon: '●' },
};

export interface Chip {
  state: string;
  label: string;
  icon: string;
  percent: number;
}

/** The chip for a reading, or null when there is none or its confidence is under 0.4 or not a number. */
export function cognitiveChip(reading: CognitiveReading | null): Chip | null {
  if (!reading || typeof reading.confidence !== 'number' || Number.isNaN(reading.confidence) || reading.confidence < 0.4) return null;
  const state = reading.state in CHIP ? reading.state : 'normal';
  const { label, icon } = CHIP[state] as { label: string; icon: string };
  return { state, label, icon, percent: Math.round(reading.confidence * 100) };
}

export interface TimelineEntry {
  id: number | string;
  timestamp: string;
  active_app: string;
  cognitive_state?: string | null;
  approval_count?: number | null;
  task_count?: number | null;
}

/** Minutes as "{h}h {m}m" from an hour on, else "{m}m". */
export function duration(minutes: number): string {
  return minutes >= 60 ? `${Math.floor(minutes / 60)}h ${minutes % 60}m` : `${minutes}m`;
}

function isPlaceholderApp(app: string): boolean {
  return app === '' || app === '...';
}

/** The recorder's word for a window it could not name: the back end writes "Unknown". */
function isUnknownApp(app: string): boolean {
  return app.toLowerCase() === 'unknown';
}

export interface RewindSummary {
  /** "{total} recorded" */
  recorded: string;
  apps: { app: string; minutes: number; text: string }[];
  /** How many apps the collapsed list leaves out ("+{n} more"); 0 when expanded or none. */
  more: number;
  untracked: string | null;
  mostly: string | null;
  tasks: string | null;
  approvals: string | null;
}

/** Distinct apps seen that day, leaving out placeholders and "unknown". */
export function distinctApps(entries: readonly TimelineEntry[]): number {
  return new Set(entries.map((e) => e.active_app ?? '').filter((app) => !isPlaceholderApp(app) && !isUnknownApp(app))).size;
}

/** One snapshot stands for one minute of the day. */
export function rewindSummary(entries: readonly TimelineEntry[], expanded: boolean): RewindSummary {
  const perApp = new Map<string, number>();
  const perState = new Map<string, number>();
  let previous = '';
  let maxTasks = 0;
  let maxApprovals = 0;
  for (const entry of entries) {
    const raw = entry.active_app ?? '';
    const app = isPlaceholderApp(raw) ? previous : raw;
    previous = app;
    if (app !== '' && !isUnknownApp(app)) perApp.set(app, (perApp.get(app) ?? 0) + 1);
    const state = entry.cognitive_state || 'normal';
    perState.set(state, (perState.get(state) ?? 0) + 1);
    maxTasks = Math.max(maxTasks, entry.task_count ?? 0);
    maxApprovals = Math.max(maxApprovals, entry.approval_count ?? 0);
  }
  const ranked = [...perApp.entries()].sort((a, b) => b[1] - a[1]).map(([app, minutes]) => ({ app, minutes, text: duration(minutes) }));
  const shown = expanded ? ranked : ranked.slice(0, 3);
  const counted = ranked.reduce((sum, a) => sum + a.minutes, 0);
  const uncounted = entries.length - counted;
  const states = [...perState.entries()].filter(([state]) => state !== 'normal').sort((a, b) => b[1] - a[1]);
  const top = states[0];
  return {
    recorded: `${duration(entries.length)} recorded`,
    apps: shown,
    more: ranked.length - shown.length,
    untracked: uncounted > 5 ? `${duration(uncounted)} untracked` : null,
    mostly: top ? `mostly ${top[0]} (${duration(top[1])})` : null,
    tasks: maxTasks > 0 ? `up to ${maxTasks} ${maxTasks === 1 ? 'task' : 'tasks'} running` : null,
    approvals: maxApprovals > 0 ? `${maxApprovals} ${maxApprovals === 1 ? 'approval' : 'approvals'} waited` : null,
  };
}

/** Today's date in the local calendar, "YYYY-MM-DD". */
export function localDate(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export const COGNITIVE_COLOURS: Record<string, string> = {
  flow: 'var(--ok)',
  focused: 'var(--info)',
  stressed: 'var(--danger)',
  fatigued: 'var(--warn)',
  normal: 'var(--dim)',
};
