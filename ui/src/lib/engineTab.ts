// Rules of the AI Engine settings: which engines to offer, the model routing list, the exact
// model id a user may pin, and the figures of the usage views.
import { ENGINE_IDS, type EngineId } from './engineCatalog';

// ---- engines ----

/** The engines to offer, in display order: ollama, every installed CLI engine, and the active one. */
export function engineChoices(available: readonly string[], active: EngineId): EngineId[] {
  return ENGINE_IDS.filter((id) => id === 'ollama' || id === active || available.includes(id));
}

export const ENGINE_DESCRIPTIONS: Readonly<Record<EngineId, string>> = {
  ollama: 'Runs on your machine. Free, private, no data leaves your computer.',
  claude: 'Anthropic Claude via CLI. Requires `claude` installed.',
  gemini: 'Google Gemini via CLI. Requires `gemini` installed.',
  copilot: 'GitHub Copilot via CLI. Requires `copilot` installed.',
  codex: 'OpenAI Codex via CLI. Requires `codex` installed.',
};

// ---- command-line tools ----

export interface CliToolStatus {
  id: string;
  display: string;
  installed: boolean;
  version: string | null;
  bin: string;
  path: string | null;
  docs_url: string;
}

export interface SignInActions {
  canSignIn: boolean;
  canSignOut: boolean;
  signInCommand: string | null;
}

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const recordOf = (value: unknown): Record<string, unknown> => (typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {});

/** The status list as `cli_status_all` answers it; entries without an id are left out. */
export function cliStatusList(value: unknown): CliToolStatus[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry): CliToolStatus[] => {
    const record = recordOf(entry);
    const id = text(record.id);
    if (id === null) return [];
    return [
      {
        id,
        display: text(record.display) ?? id,
        installed: record.installed === true,
        version: text(record.version),
        bin: text(record.bin) ?? id,
        path: text(record.path),
        docs_url: text(record.docs_url) ?? '',
      },
    ];
  });
}

/** The sign-in actions of one tool; an answer that says nothing rules nothing out. */
export function signInActionsOf(value: unknown): SignInActions | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = recordOf(value);
  return { canSignIn: record.canSignIn !== false, canSignOut: record.canSignOut === true, signInCommand: text(record.signInCommand) };
}

/** The line under a tool's name. */
export function cliStatusLine(status: CliToolStatus): string {
  if (!status.installed) return `Run the CLI engine "${status.id}". Not detected on this machine.`;
  return `${status.version ?? status.bin}${status.path !== null ? ` — ${status.path}` : ''}`;
}

export type SignInView =
  | { kind: 'connect'; hint: string }
  | { kind: 'signed-in' | 'unverifiable'; reconnectHint: string | null; canSignOut: boolean };

/** What an installed tool's row offers for its sign-in state (true, false, or null: cannot tell). */
export function signInView(state: boolean | null, actions: SignInActions | null): SignInView {
  const ruledOut = actions !== null && !actions.canSignIn;
  const command = actions?.signInCommand ?? null;
  if (state === false && !ruledOut) {
    return { kind: 'connect', hint: command !== null ? `Opens a terminal and runs: ${command}` : 'Opens a terminal to sign in to this CLI (browser sign-in).' };
  }
  const reconnectHint = ruledOut
    ? null
    : command !== null
      ? `Reconnect or switch account — opens a terminal and runs: ${command}`
      : 'Open a terminal to sign in again (e.g. to switch accounts).';
  return { kind: state === true ? 'signed-in' : 'unverifiable', reconnectHint, canSignOut: actions?.canSignOut === true };
}

// ---- the exact model id ----

export const EXACT_MODEL_ID_LIMIT = 160;

// The characters the back end accepts in a model name; a leading "-" would read as an option
// on the command line the id is handed to.
const MODEL_ID = /^[A-Za-z0-9.\-_:/@[\]]+$/;

export const EXACT_MODEL_ID_RULE = `A model ID may use only letters, digits and . - _ : / @ [ ], may not start with "-", and is at most ${EXACT_MODEL_ID_LIMIT} characters. Nothing was stored.`;

/** Null when the trimmed text may be stored as an exact model id, else the sentence to show. */
export function exactModelIdProblem(typed: string): string | null {
  const id = typed.trim();
  if (id.length > EXACT_MODEL_ID_LIMIT || id.startsWith('-') || !MODEL_ID.test(id)) return EXACT_MODEL_ID_RULE;
  return null;
}

// ---- model routing ----

/** What the routing list reads of a catalogue model. */
export interface RoutingModel {
  id: string;
  label: string;
  advanced: boolean;
}

export interface RoutingList<M extends RoutingModel> {
  choices: M[];
  pinned: M[];
  /** The list's value: a choice's id, or EXTRA_ENTRY for the extra entry. */
  value: string;
  /** "Pinned: {label}" or "Custom override: {model}" when the model is not a routing choice. */
  extra: string | null;
  /** The advanced box opens by itself for a model that is not a routing choice. */
  opensAdvanced: boolean;
}

export const EXTRA_ENTRY = '__current__';

/**
 * The routing choices (models that are not advanced), the pinned ids, and the entry the list
 * shows for the current model; a preview catalogue always shows the automatic choice.
 */
export function routingList<M extends RoutingModel>(models: readonly M[], current: string, preview: boolean): RoutingList<M> {
  const choices = models.filter((model) => !model.advanced);
  const pinned = models.filter((model) => model.advanced);
  const value = preview ? 'auto' : current;
  if (choices.some((model) => model.id === value)) return { choices, pinned, value, extra: null, opensAdvanced: false };
  const pin = pinned.find((model) => model.id === value);
  return { choices, pinned, value: EXTRA_ENTRY, extra: pin ? `Pinned: ${pin.label}` : `Custom override: ${value}`, opensAdvanced: true };
}

/** "high" -> "High". */
export function effortLabel(effort: string): string {
  return `${effort.charAt(0).toUpperCase()}${effort.slice(1)}`;
}

// ---- provider usage ----

export interface UsageWindow {
  label: string;
  usedPercent: number;
  /** Unix seconds, when the provider said. */
  resetsAt: number | null;
}

/** The usage windows of a `cli_usage` answer; windows without a label or figure are left out. */
export function usageWindows(value: unknown): UsageWindow[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry): UsageWindow[] => {
    const record = recordOf(entry);
    const label = text(record.label);
    const used = record.usedPercent;
    if (label === null || typeof used !== 'number' || !Number.isFinite(used)) return [];
    const resets = typeof record.resetsAt === 'number' && Number.isFinite(record.resetsAt) ? record.resetsAt : null;
    return [{ label, usedPercent: used, resetsAt: resets }];
  });
}

// ---- the measured usage report ----

/** A token count as the report shows it: "1.2M", "3.4k", "999". */
export function shortTokens(count: number): string {
  if (count >= 1e9) return `${(count / 1e9).toFixed(1)}B`;
  if (count >= 1e6) return `${(count / 1e6).toFixed(1)}M`;
  if (count >= 1000) return `${(count / 1000).toFixed(1)}k`;
  return String(count);
}

export interface TokenCounts {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
}

/** Cache reads as a whole percentage of the prompt's tokens; "—" when there were none. */
export function cacheHit(counts: TokenCounts): string {
  const prompt = counts.inputTokens + counts.cacheReadTokens + counts.cacheWriteTokens;
  if (prompt === 0) return '—';
  return `${Math.round((counts.cacheReadTokens / prompt) * 100)}%`;
}

/** "{n} {word}" with the word's plural after any count but one. */
export function counted(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

export interface UsageBucket extends TokenCounts {
  label: string;
  turns: number;
  sessions: number;
}

export interface UsageRow extends TokenCounts {
  label: string;
  turns: number;
}

export interface UsageReport {
  available: boolean;
  message: string;
  buckets: UsageBucket[];
  models: UsageRow[];
  projects: UsageRow[];
  filesScanned: number;
  turnsDeduped: number;
  lastActivity: string | null;
  transcriptDir: string;
  source: string;
}

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

function countsOf(record: Record<string, unknown>): TokenCounts {
  return {
    inputTokens: count(record.inputTokens),
    outputTokens: count(record.outputTokens),
    cacheReadTokens: count(record.cacheReadTokens),
    cacheWriteTokens: count(record.cacheWriteTokens),
  };
}

function rowsOf(value: unknown): UsageRow[] {
  if (!Array.isArray(value)) return [];
  return value.map((entry) => {
    const record = recordOf(entry);
    return { label: text(record.label) ?? '—', turns: count(record.turns), ...countsOf(record) };
  });
}

/** A `claude_usage_report` answer read leniently: missing figures are zero. */
export function usageReportOf(value: unknown): UsageReport {
  const record = recordOf(value);
  const buckets = Array.isArray(record.buckets)
    ? record.buckets.map((entry) => {
        const bucket = recordOf(entry);
        return { label: text(bucket.label) ?? '—', turns: count(bucket.turns), sessions: count(bucket.sessions), ...countsOf(bucket) };
      })
    : [];
  return {
    available: record.available === true,
    message: text(record.message) ?? '',
    buckets,
    models: rowsOf(record.models),
    projects: rowsOf(record.projects),
    filesScanned: count(record.filesScanned),
    turnsDeduped: count(record.turnsDeduped),
    lastActivity: text(record.lastActivity),
    transcriptDir: text(record.transcriptDir) ?? '',
    source: text(record.source) ?? '',
  };
}

/** The tokens a breakdown row counts: what was read and written fresh, as the report ranks them. */
export function rowTotal(row: TokenCounts): number {
  return row.inputTokens + row.outputTokens;
}

/** Each row's bar as a share (0 to 1) of the largest total among both lists (at least 1). */
export function barShares(models: readonly UsageRow[], projects: readonly UsageRow[]): { models: number[]; projects: number[] } {
  const largest = Math.max(1, ...models.map(rowTotal), ...projects.map(rowTotal));
  return { models: models.map((row) => rowTotal(row) / largest), projects: projects.map((row) => rowTotal(row) / largest) };
}

/**
 * The line under the report: "{n} transcripts scanned", the replayed turns left out, the billed
 * turns of the last 30 days and the last turn's time.
 */
export function reportFooter(report: UsageReport, localTime: (iso: string) => string): string {
  let line = `${counted(report.filesScanned, 'transcript')} scanned`;
  if (report.turnsDeduped > 0) line += `, ${report.turnsDeduped} replayed turns excluded`;
  const month = report.buckets.find((bucket) => bucket.label === 'Last 30 days');
  if (month) line += `, ${month.turns} billed turns counted`;
  if (report.lastActivity !== null) line += ` · last turn ${localTime(report.lastActivity)}`;
  return line;
}

// ---- the Kestrum Lite spend cap ----

/** The typed cap as a dollar amount: a finite number above zero, else null. */
export function capAmount(typed: string): number | null {
  const trimmed = typed.trim();
  if (trimmed === '') return null;
  const amount = Number(trimmed);
  return Number.isFinite(amount) && amount > 0 ? amount : null;
}
