import { describe, expect, it } from 'vitest';
import {
  failedRun,
  handoffState,
  latestSaver,
  localDay,
  newQaIssue,
  readQaLog,
  readResult,
  readTests,
  runAllToast,
  verifiedSnapshot,
  type AcceptanceResult,
  type AcceptanceTest,
} from './diagnostics';

const SEVEN: AcceptanceTest[] = ['cli:claude', 'cli:gemini', 'cli:codex', 'cli:copilot', 'mcp_persistence', 'google_connect', 'ollama'].map((id) => ({ id, name: `Check ${id}` }));
const result = (test: AcceptanceTest, passed: boolean): AcceptanceResult => ({ ...test, passed, expected: 'e', actual: passed ? 'ok' : 'no' });
const allOf = (tests: AcceptanceTest[], failing: string[] = []) => Object.fromEntries(tests.map((t) => [t.id, result(t, !failing.includes(t.id))]));

describe('the handoff', () => {
  it('seven tests with two failing: attention, 5 of 7, and the toast counts 2 of 7', () => {
    const results = allOf(SEVEN, ['cli:gemini', 'ollama']);
    const state = handoffState(SEVEN, results, false);
    expect(state).toMatchObject({ complete: true, passed: 5, tone: 'attention', title: 'Review failed checks before handoff', runLabel: 'Run again', primary: 'copy', canCopy: true });
    expect(state.description).toBe('5 of 7 acceptance tests passed. Inspect the failed results or copy an explicitly unverified snapshot.');
    expect(runAllToast(SEVEN.map((t) => results[t.id]!))).toEqual({ message: '2 of 7 acceptance tests need attention', type: 'warning' });
  });

  it('all passing is ready', () => {
    const state = handoffState(SEVEN, allOf(SEVEN), false);
    expect([state.tone, state.title, state.description]).toEqual([
      'ready',
      'Verified handoff is ready',
      '7 of 7 acceptance tests passed. The support snapshot can now include verification evidence.',
    ]);
    expect(runAllToast(SEVEN.map((t) => result(t, true)))).toEqual({ message: 'All 7 acceptance tests passed', type: 'success' });
  });

  it('running one after a complete run makes it incomplete until its result arrives', () => {
    const results = allOf(SEVEN);
    delete results['ollama'];
    const running = handoffState(SEVEN, results, true);
    expect(running).toMatchObject({ complete: false, tone: 'neutral', runLabel: 'Running tests…', primary: 'run', canCopy: false });
    // A full set of results while a check still runs is not complete either.
    expect(handoffState(SEVEN, allOf(SEVEN), true).complete).toBe(false);
    expect(handoffState(SEVEN, allOf(SEVEN), false).complete).toBe(true);
  });

  it('not complete names the count, or "available" with no tests', () => {
    expect(handoffState(SEVEN, {}, false)).toMatchObject({
      title: 'Prepare a verified support handoff',
      description: 'Run all 7 acceptance tests, inspect the results, then copy the verified snapshot for Velmar or support.',
      runLabel: 'Run all tests',
      canCopy: false,
    });
    expect(handoffState([], {}, false).description).toBe('Run all available acceptance tests, inspect the results, then copy the verified snapshot for Velmar or support.');
  });

  it('a failed call in a run of all is a failing result; replies are read defensively', () => {
    expect(failedRun(SEVEN[0]!, 'claude is not available yet.')).toEqual({ id: 'cli:claude', name: 'Check cli:claude', passed: false, expected: 'Test completes', actual: 'claude is not available yet.' });
    expect(readResult(SEVEN[0]!, { id: 'cli:claude', passed: 'yes', actual: 7 })).toEqual({ id: 'cli:claude', name: 'Check cli:claude', passed: false, expected: '', actual: '' });
    expect(readTests([{ id: 'a', name: 'A' }, { name: 'no id' }, 'x', { id: 'b' }])).toEqual([
      { id: 'a', name: 'A' },
      { id: 'b', name: 'b' },
    ]);
    expect(readTests({ not: 'a list' })).toEqual([]);
  });
});

describe('the verified snapshot', () => {
  const tests = SEVEN.slice(0, 2);
  const results = { [tests[1]!.id]: result(tests[1]!, false), [tests[0]!.id]: result(tests[0]!, true) };
  it.each([
    ['JSON text gives an object', '{"schema":"qir.diagnostics/v1","areas":{}}', { schema: 'qir.diagnostics/v1', areas: {} }],
    ['other text stays text', '{"error": broken', '{"error": broken'],
  ])('%s', (_what, text, diagnostics) => {
    const copied = verifiedSnapshot('2026-03-04T05:06:07.000Z', tests, results, text);
    expect(JSON.parse(copied)).toEqual({ verifiedAt: '2026-03-04T05:06:07.000Z', acceptance: [results[tests[0]!.id], results[tests[1]!.id]], diagnostics });
    expect(copied.split('\n')[1]).toBe('  "verifiedAt": "2026-03-04T05:06:07.000Z",');
  });
});

describe('the QA log', () => {
  it.each([
    ['not JSON', '[{"bugId": "QIR-1"'],
    ['an object', '{"bugId": "QIR-1"}'],
    ['no answer', null],
    ['a number', 7],
    ['empty', ''],
  ])('%s reads as no issues (the tab shows "No issues logged yet.")', (_what, saved) => {
    expect(readQaLog(saved)).toEqual([]);
  });

  it('rows keep their fields; missing ones read as blank, severity P2 and status New', () => {
    expect(readQaLog(JSON.stringify([{ bugId: 'QIR-1', title: 'Crash', severity: 'P0', status: 'Fixed', notes: 'n', extra: 1 }, 'junk', { title: 7 }]))).toEqual([
      { bugId: 'QIR-1', date: '', area: '', title: 'Crash', severity: 'P0', engine: '', status: 'Fixed', retest: '', notes: 'n' },
      { bugId: '', date: '', area: '', title: '', severity: 'P2', engine: '', status: 'New', retest: '', notes: '' },
    ]);
  });

  it("a new row is New, P2 and today's local date", () => {
    const today = new Date(2026, 0, 5, 23, 30);
    expect(localDay(today)).toBe('2026-01-05');
    expect(newQaIssue(today)).toMatchObject({ date: '2026-01-05', status: 'New', severity: 'P2', bugId: '', title: '' });
  });
});

describe('one save at a time', () => {
  function heldWrites() {
    const written: string[][] = [];
    const releases: (() => void)[] = [];
    const failures: (() => void)[] = [];
    const write = (value: string[]) =>
      new Promise<void>((done, fail) => {
        written.push(value);
        releases.push(done);
        failures.push(() => fail(new Error('disk full')));
      });
    return { written, releases, failures, write };
  }

  it('ten edits while the first save is held give two saves, the last holding every edit', async () => {
    const { written, releases, write } = heldWrites();
    const reported: unknown[] = [];
    const saver = latestSaver(write, (error) => reported.push(error));
    let list: string[] = [];
    for (let i = 0; i < 11; i++) {
      list = [...list, `edit ${i}`];
      saver.save(list);
    }
    expect(written).toEqual([['edit 0']]);
    releases[0]!();
    await new Promise((done) => setTimeout(done, 0));
    expect(written.length).toBe(2);
    expect(written[1]).toEqual(Array.from({ length: 11 }, (_, i) => `edit ${i}`));
    releases[1]!();
    await saver.idle();
    expect(written.length).toBe(2);
    expect(reported).toEqual([]);
  });

  it('a failed save is reported and the newer list still goes out', async () => {
    const { written, releases, failures, write } = heldWrites();
    const reported: string[] = [];
    const saver = latestSaver(write, (error) => reported.push((error as Error).message));
    saver.save(['a']);
    saver.save(['a', 'b']);
    failures[0]!();
    await new Promise((done) => setTimeout(done, 0));
    expect(reported).toEqual(['disk full']);
    expect(written).toEqual([['a'], ['a', 'b']]);
    releases[1]!();
    await saver.idle();
    saver.save(['c']);
    expect(written.at(-1)).toEqual(['c']);
  });
});
