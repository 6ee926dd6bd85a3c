// The Diagnostics tab's rules: the areas it copies, the bug report's choices, the acceptance
// runs and the handoff they lead to, the verified snapshot, and the local QA issue log with
// its saves (one in flight, the newest list sent next).

export const DIAGNOSTIC_AREAS: readonly { id: string; label: string }[] = [
  { id: 'system', label: 'System / Environment' },
  { id: 'ai_engine', label: 'AI Engine' },
  { id: 'cli', label: 'CLI Resolver + Health' },
  { id: 'mcp_servers', label: 'MCP Servers' },
  { id: 'integrations', label: 'Integrations' },
  { id: 'google_workspace', label: 'Google Workspace' },
  { id: 'ollama', label: 'Local Model / Ollama' },
];

export const FREQUENCIES = ['Always', 'Sometimes', 'Once'] as const;
export const SEVERITIES = ['P0 — App-breaking', 'P1 — Core feature broken', 'P2 — Wrong state / bad UX', 'P3 — Cosmetic'] as const;

export interface BugReportInput {
  bugId: string;
  title: string;
  tester: string;
  location: string;
  action: string;
  expected: string;
  actual: string;
  steps: string;
  frequency: string;
  severity: string;
  acceptance: string;
}

export const EMPTY_BUG_REPORT: BugReportInput = {
  bugId: '',
  title: '',
  tester: '',
  location: '',
  action: '',
  expected: '',
  actual: '',
  steps: '',
  frequency: 'Always',
  severity: 'P1 — Core feature broken',
  acceptance: '',
};

// ---- Acceptance checks ----

export interface AcceptanceTest {
  id: string;
  name: string;
}

export interface AcceptanceResult extends AcceptanceTest {
  passed: boolean;
  expected: string;
  actual: string;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The fixed checks as the back end lists them; anything else in the answer is left out. */
export function readTests(answer: unknown): AcceptanceTest[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((entry): entry is AcceptanceTest => typeof entry === 'object' && entry !== null && typeof (entry as AcceptanceTest).id === 'string').map((entry) => ({ id: entry.id, name: text(entry.name) || entry.id }));
}

/** One check's reply as a result row (a reply without `passed: true` does not pass). */
export function readResult(test: AcceptanceTest, answer: unknown): AcceptanceResult {
  const reply = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  return { id: test.id, name: text(reply.name) || test.name, passed: reply.passed === true, expected: text(reply.expected), actual: text(reply.actual) };
}

/** The row of a check whose call failed during a run of all: a failing result, not a stop. */
export function failedRun(test: AcceptanceTest, failure: string): AcceptanceResult {
  return { id: test.id, name: test.name, passed: false, expected: 'Test completes', actual: failure };
}

/** The toast at the end of a run of all. */
export function runAllToast(results: readonly AcceptanceResult[]): { message: string; type: 'success' | 'warning' } {
  const failing = results.filter((result) => !result.passed).length;
  if (failing === 0) return { message: `All ${results.length} acceptance tests passed`, type: 'success' };
  return { message: `${failing} of ${results.length} acceptance tests need attention`, type: 'warning' };
}

export interface Handoff {
  complete: boolean;
  passed: number;
  tone: 'ready' | 'attention' | 'neutral';
  title: string;
  description: string;
  runLabel: string;
  /** Which of the two actions leads: copying once the run is complete, running before. */
  primary: 'run' | 'copy';
  canCopy: boolean;
}

/** Where the verified handoff stands: complete when nothing runs and every test has its result. */
export function handoffState(tests: readonly AcceptanceTest[], results: Readonly<Record<string, AcceptanceResult>>, running: boolean): Handoff {
  const complete = !running && tests.length > 0 && tests.every((test) => results[test.id] !== undefined);
  const passed = tests.filter((test) => results[test.id]?.passed === true).length;
  const n = tests.length;
  const runLabel = running ? 'Running tests…' : complete ? 'Run again' : 'Run all tests';
  const shared = { complete, passed, runLabel, primary: complete ? ('copy' as const) : ('run' as const), canCopy: complete };
  if (complete && passed === n) {
    return { ...shared, tone: 'ready', title: 'Verified handoff is ready', description: `${passed} of ${n} acceptance tests passed. The support snapshot can now include verification evidence.` };
  }
  if (complete) {
    return {
      ...shared,
      tone: 'attention',
      title: 'Review failed checks before handoff',
      description: `${passed} of ${n} acceptance tests passed. Inspect the failed results or copy an explicitly unverified snapshot.`,
    };
  }
  return {
    ...shared,
    tone: 'neutral',
    title: 'Prepare a verified support handoff',
    description: `Run all ${n > 0 ? n : 'available'} acceptance tests, inspect the results, then copy the verified snapshot for Velmar or support.`,
  };
}

/** The verified support snapshot as copied: the results in test order, the diagnostics as an object when the text is JSON. */
export function verifiedSnapshot(verifiedAt: string, tests: readonly AcceptanceTest[], results: Readonly<Record<string, AcceptanceResult>>, snapshotText: string): string {
  let diagnostics: unknown = snapshotText;
  try {
    diagnostics = JSON.parse(snapshotText);
  } catch {
    // Not JSON: carried as the text it is.
  }
  const acceptance = tests.map((test) => results[test.id]).filter((result): result is AcceptanceResult => result !== undefined);
  return JSON.stringify({ verifiedAt, acceptance, diagnostics }, null, 2);
}

// ---- The QA issue log ----

export const QA_STATUSES = ['New', 'Sent to Velmar', 'Investigating', 'Fix ready', 'Retesting', 'Fixed', 'Still broken', 'Deferred'] as const;
export const QA_SEVERITIES = ['P0', 'P1', 'P2', 'P3'] as const;

export interface QaIssue {
  bugId: string;
  date: string;
  area: string;
  title: string;
  severity: string;
  engine: string;
  status: string;
  retest: string;
  notes: string;
}

/** The saved log: a JSON list of rows; unreadable text, or anything but a list, is an empty log. */
export function readQaLog(saved: unknown): QaIssue[] {
  if (typeof saved !== 'string') return [];
  let list: unknown;
  try {
    list = JSON.parse(saved);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list
    .filter((row): row is Record<string, unknown> => typeof row === 'object' && row !== null && !Array.isArray(row))
    .map((row) => ({
      bugId: text(row.bugId),
      date: text(row.date),
      area: text(row.area),
      title: text(row.title),
      severity: text(row.severity) || 'P2',
      engine: text(row.engine),
      status: text(row.status) || 'New',
      retest: text(row.retest),
      notes: text(row.notes),
    }));
}

/** The local calendar day of a time, "YYYY-MM-DD". */
export function localDay(time: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${time.getFullYear()}-${pad(time.getMonth() + 1)}-${pad(time.getDate())}`;
}

export function newQaIssue(today: Date): QaIssue {
  return { bugId: '', date: localDay(today), area: '', title: '', severity: 'P2', engine: '', status: 'New', retest: '', notes: '' };
}

export interface LatestSaver<T> {
  /** Saves `value` now, or after the save in flight ends (only the newest waiting value is sent). */
  save: (value: T) => void;
  /** Resolves once nothing is in flight or waiting. */
  idle: () => Promise<void>;
}

/**
 * Saves one whole value at a time: while a save is in flight, later values wait and only the
 * newest is sent when it ends, so saves cannot finish out of order and leave an older value
 * stored. A failed save is reported and the next waiting value is still sent.
 */
export function latestSaver<T>(write: (value: T) => Promise<void>, failed: (error: unknown) => void): LatestSaver<T> {
  let inFlight: Promise<void> | null = null;
  let waiting: { value: T } | null = null;

  const run = (value: T): Promise<void> =>
    write(value).then(
      () => undefined,
      (error: unknown) => failed(error),
    );

  const drain = async (first: T) => {
    let next: { value: T } | null = { value: first };
    while (next) {
      await run(next.value);
      next = waiting;
      waiting = null;
    }
    inFlight = null;
  };

  return {
    save: (value) => {
      if (inFlight) {
        waiting = { value };
        return;
      }
      inFlight = drain(value);
    },
    idle: async () => {
      while (inFlight) await inFlight;
    },
  };
}
