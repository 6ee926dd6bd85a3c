// Rules of Kestrum Lite runs that several views share: the stages and kinds of change, reading a
// run as the back end reports it, what its git policy lets the owner do next, what the run's
// models cost, and whether a change of the spend cap or the models lets runs spend more.

/** US dollars per million input and output tokens of the model aliases Kestrum Lite prices. */
const ALIAS_PRICES: Readonly<Record<string, readonly [number, number]>> = {
  fable: [10, 50],
  opus: [5, 25],
  sonnet: [3, 15],
  haiku: [1, 5],
};

/** [input, output] price of an alias (any letter case); null for any other model name. */
export function modelPrice(alias: string): readonly [number, number] | null {
  return ALIAS_PRICES[alias.toLowerCase()] ?? null;
}

export interface LiteModels {
  heavy: string;
  standard: string;
}

/** What the widening test reads of the Kestrum Lite settings. */
export interface LiteLimits {
  cost_cap_usd: number;
  models: LiteModels;
  default_models: LiteModels;
}

/** A proposed change: a new cap, new models, or both. */
export interface LiteChange {
  cap?: number;
  models?: LiteModels;
}

const ROLES = ['heavy', 'standard'] as const;

/**
 * True when the change lets runs spend more: a higher cap, or for either role a model that is
 * not a priced alias, costs more for input or output, or costs the same under another name.
 * An empty model field stands for that role's default.
 */
export function widensLimits(settings: LiteLimits, change: LiteChange): boolean {
  if (change.cap !== undefined && change.cap > settings.cost_cap_usd) return true;
  if (change.models === undefined) return false;
  for (const role of ROLES) {
    const typed = change.models[role].trim();
    const next = typed === '' ? settings.default_models[role] : typed;
    const current = settings.models[role];
    if (next === current) continue;
    const before = modelPrice(current);
    const after = modelPrice(next);
    if (before === null || after === null) return true;
    if (after[0] > before[0] || after[1] > before[1]) return true;
    if (after[0] === before[0] && after[1] === before[1]) return true;
  }
  return false;
}

// ---- runs ----

/** The stages of a run, in order. */
export const STAGES = ['start', 'plan', 'approval', 'build', 'test', 'review', 'verify', 'commit'] as const;
export type Stage = (typeof STAGES)[number];

/** The kinds of change, in the order the start form offers them; the first is the default. */
export const KINDS = ['feat', 'fix', 'chore', 'docs', 'refactor', 'test'] as const;
export type Kind = (typeof KINDS)[number];

export type GitPolicy = 'never' | 'ask' | 'auto';

export interface LiteEvent {
  stage: string;
  event: string;
  verdict: string;
  message: string;
}

export interface LiteGit {
  remote: string;
  push: GitPolicy;
  pull: GitPolicy;
  pr: GitPolicy;
  note: string;
  request_label: string;
  hosting: string;
  default_branch: string;
}

export type LiteOutcome =
  | { status: 'committed'; commit: string; branch: string }
  | { status: 'blocked' | 'failed'; stage: string; reason: string }
  | { status: 'cancelled'; stage: string };

/** One run as the run list and the "kestrum-lite-run" event carry it; absent texts read as empty. */
export interface LiteRun {
  run_id: string;
  id: string;
  title: string;
  status: string;
  branch: string;
  worktree: string;
  events: LiteEvent[];
  proposed: { plan: string; uac: string[] } | null;
  outcome: LiteOutcome | null;
  git: LiteGit | null;
  pushed: string;
  request_url: string;
  git_error: string;
}

const fields = (value: unknown): Record<string, unknown> => (typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');
const policyOf = (value: unknown): GitPolicy => (value === 'ask' || value === 'auto' ? value : 'never');

function outcomeOf(value: unknown): LiteOutcome | null {
  const from = fields(value);
  switch (from.status) {
    case 'committed':
      return { status: 'committed', commit: textOf(from.commit), branch: textOf(from.branch) };
    case 'blocked':
    case 'failed':
      return { status: from.status, stage: textOf(from.stage), reason: textOf(from.reason) };
    case 'cancelled':
      return { status: 'cancelled', stage: textOf(from.stage) };
    default:
      return null;
  }
}

function gitOf(value: unknown): LiteGit | null {
  if (typeof value !== 'object' || value === null) return null;
  const from = fields(value);
  return {
    remote: textOf(from.remote),
    push: policyOf(from.push),
    pull: policyOf(from.pull),
    pr: policyOf(from.pr),
    note: textOf(from.note),
    request_label: textOf(from.request_label),
    hosting: textOf(from.hosting),
    default_branch: textOf(from.default_branch),
  };
}

/** A run read from the back end's view, or null when it has no run id. */
export function runOf(value: unknown): LiteRun | null {
  const from = fields(value);
  const runId = textOf(from.run_id);
  if (runId === '') return null;
  const proposed = typeof from.proposed === 'object' && from.proposed !== null ? fields(from.proposed) : null;
  return {
    run_id: runId,
    id: textOf(from.id),
    title: textOf(from.title),
    status: textOf(from.status),
    branch: textOf(from.branch),
    worktree: textOf(from.worktree),
    events: (Array.isArray(from.events) ? from.events : []).map((event) => {
      const e = fields(event);
      return { stage: textOf(e.stage), event: textOf(e.event), verdict: textOf(e.verdict), message: textOf(e.message) };
    }),
    proposed: proposed === null ? null : { plan: textOf(proposed.plan), uac: (Array.isArray(proposed.uac) ? proposed.uac : []).map(textOf) },
    outcome: outcomeOf(from.outcome),
    git: gitOf(from.git),
    pushed: textOf(from.pushed),
    request_url: textOf(from.request_url),
    git_error: textOf(from.git_error),
  };
}

/** The runs of a list answer, in its order; anything else is no runs. */
export function runsOf(value: unknown): LiteRun[] {
  return (Array.isArray(value) ? value : []).map(runOf).filter((run): run is LiteRun => run !== null);
}

/** The list with `run` in place of the one with its run id, or added at the top. */
export function upsertRun(runs: readonly LiteRun[], run: LiteRun): LiteRun[] {
  const at = runs.findIndex((shown) => shown.run_id === run.run_id);
  if (at < 0) return [run, ...runs];
  const next = [...runs];
  next[at] = run;
  return next;
}

/** The list with a run just started at the top, in place of any shown under its run id. */
export function startedRun(runs: readonly LiteRun[], run: LiteRun): LiteRun[] {
  return [run, ...runs.filter((shown) => shown.run_id !== run.run_id)];
}

/**
 * A list answer over the runs on screen: the list's order, except that runs an event or a start
 * brought since the list was asked for (`touched`) keep what they said, and those the list does
 * not hold yet stay at the top.
 */
export function mergeRunList(shown: readonly LiteRun[], listed: readonly LiteRun[], touched: ReadonlySet<string>): LiteRun[] {
  const newer = new Map(shown.filter((run) => touched.has(run.run_id)).map((run) => [run.run_id, run]));
  const inList = new Set(listed.map((run) => run.run_id));
  const onlyShown = shown.filter((run) => newer.has(run.run_id) && !inList.has(run.run_id));
  return [...onlyShown, ...listed.map((run) => newer.get(run.run_id) ?? run)];
}

function pushedHere(run: LiteRun): boolean {
  return run.outcome?.status === 'committed' && run.pushed !== '' && run.pushed === run.outcome.commit;
}

/** What the project's git policy lets the owner do now with a committed run. */
export function gitActions(run: LiteRun): { push: boolean; request: boolean } {
  if (run.git === null || run.outcome?.status !== 'committed') return { push: false, request: false };
  const pushed = pushedHere(run);
  return { push: run.git.push !== 'never' && !pushed, request: run.git.pr !== 'never' && pushed && run.request_url === '' };
}

export type StageState = 'pending' | 'active' | 'done' | 'blocked';

/** Each stage's state after the events in order: the last event for a stage wins. */
export function stageStates(events: readonly LiteEvent[]): Record<Stage, StageState> {
  const states = Object.fromEntries(STAGES.map((stage) => [stage, 'pending'])) as Record<Stage, StageState>;
  for (const event of events) {
    if (!(STAGES as readonly string[]).includes(event.stage)) continue;
    const stage = event.stage as Stage;
    if (event.event === 'start') states[stage] = 'active';
    else if (event.event === 'end' && event.verdict !== 'FAIL' && event.verdict !== 'BLOCKED') states[stage] = 'done';
    else states[stage] = 'blocked';
  }
  return states;
}

/** The policy's name for a pull or merge request, "request" when it gives none. */
export function requestLabel(run: LiteRun): string {
  return run.git?.request_label || 'request';
}

/** Where a committed run's branch stands, and that a person, never QIR, merges it. */
export function gitStateLine(run: LiteRun): string {
  const git = run.git;
  if (git === null) return '';
  let state: string;
  if (pushedHere(run)) state = `Pushed to ${git.remote}.`;
  else if (git.push === 'never' && git.note !== '') state = `Local only: ${git.note}.`;
  else if (git.push === 'never') state = 'Local only: pushing is off for this project.';
  else if (git.push === 'auto') state = 'Not pushed yet (push: auto asks you to confirm).';
  else state = 'Not pushed yet.';
  const merges = git.pr === 'never' ? '' : `: a person merges the ${requestLabel(run)}`;
  return `${state} QIR never merges${merges}.`;
}

export type RunTone = 'ok' | 'warn' | 'danger' | 'muted' | 'info';

/** The run's status badge. */
export function runBadge(status: string): { label: string; tone: RunTone } {
  switch (status) {
    case 'committed':
      return { label: 'Committed', tone: 'ok' };
    case 'awaiting_approval':
      return { label: 'Needs your approval', tone: 'warn' };
    case 'blocked':
      return { label: 'Blocked', tone: 'danger' };
    case 'failed':
      return { label: 'Failed', tone: 'danger' };
    case 'cancelled':
      return { label: 'Cancelled', tone: 'muted' };
    default:
      return { label: 'Running', tone: 'info' };
  }
}

/** A run the owner may still cancel. */
export function cancellable(run: LiteRun): boolean {
  return run.status === 'running' || run.status === 'awaiting_approval';
}

/** "{stage} {event} ({verdict}): {message}" of the last event, empty when it has no message. */
export function lastEventLine(run: LiteRun): string {
  const last = run.events.at(-1);
  if (last === undefined || last.message === '') return '';
  const verdict = last.verdict === '' ? '' : ` (${last.verdict})`;
  return `${last.stage} ${last.event}${verdict}: ${last.message}`;
}

/** The outcome in one line: the commit and branch, or where and why the run stopped. */
export function outcomeLine(run: LiteRun): string {
  const outcome = run.outcome;
  if (outcome === null) return '';
  if (outcome.status === 'committed') return `Committed ${outcome.commit.slice(0, 12)} on ${outcome.branch}.`;
  if (outcome.status === 'blocked' || outcome.status === 'failed') return `Stopped at ${outcome.stage}: ${outcome.reason}`;
  return '';
}

/** The criteria as sent with an approval: trimmed, the empty ones left out. */
export function sentCriteria(criteria: readonly string[]): string[] {
  return criteria.map((criterion) => criterion.trim()).filter((criterion) => criterion !== '');
}

// ---- the pre-flight ----

export interface Preflight {
  lite: boolean;
  workspace: string;
  blockers: string[];
  estimate: { total_usd: number; cap_usd: number };
  models: LiteModels;
  tests: string[];
}

const amount = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The pre-flight record as the panel reads it (the gate names from the project's tests). */
export function preflightOf(value: unknown): Preflight {
  const from = fields(value);
  const estimate = fields(from.estimate);
  const models = fields(from.models);
  const project = fields(from.project);
  return {
    lite: from.lite === true,
    workspace: textOf(from.workspace),
    blockers: (Array.isArray(from.blockers) ? from.blockers : []).map(textOf).filter((line) => line !== ''),
    estimate: { total_usd: amount(estimate.total_usd), cap_usd: amount(estimate.cap_usd) },
    models: { heavy: textOf(models.heavy), standard: textOf(models.standard) },
    tests: (Array.isArray(project.tests) ? project.tests : []).map((pair) => (Array.isArray(pair) ? textOf(pair[0]) : '')).filter((name) => name !== ''),
  };
}

/** US dollars with two decimals. */
export function usd(value: number): string {
  return `$${value.toFixed(2)}`;
}

/** The worst case a run may cost, shown before the owner starts one. */
export function estimateLine(preflight: Preflight): string {
  const { estimate, models, tests } = preflight;
  const gates = tests.length > 0 ? tests.join(', ') : 'none';
  return `Worst case ${usd(estimate.total_usd)} at API prices (cap ${usd(estimate.cap_usd)}) · ${models.heavy} / ${models.standard} · gates ${gates}`;
}

/** Whether `project_setup_status` offers the set-up: eligible, not a full-pipeline repository, a git repository. */
export function setupOffered(status: unknown): boolean {
  const from = fields(status);
  // The git facts are reported beside the detection; an older answer nests them in it.
  const git = fields(from.git ?? fields(from.detected).git);
  return from.eligible === true && from.full_kestrum !== true && git.is_repo === true;
}
