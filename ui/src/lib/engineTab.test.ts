import { describe, expect, it } from 'vitest';
import {
  barShares,
  cacheHit,
  capAmount,
  cliStatusLine,
  engineChoices,
  EXACT_MODEL_ID_RULE,
  exactModelIdProblem,
  EXTRA_ENTRY,
  reportFooter,
  routingList,
  shortTokens,
  signInActionsOf,
  signInView,
  usageReportOf,
  usageWindows,
  type UsageRow,
} from './engineTab';

describe('token counts', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0k'],
    [12_345, '12.3k'],
    [1_234_567, '1.2M'],
    [1e9, '1.0B'],
    [2_750_000_000, '2.8B'],
  ])('%d reads %j', (count, shown) => {
    expect(shortTokens(count)).toBe(shown);
  });

  it.each([
    [{ inputTokens: 0, outputTokens: 500, cacheReadTokens: 0, cacheWriteTokens: 0 }, '—'],
    [{ inputTokens: 100, outputTokens: 0, cacheReadTokens: 300, cacheWriteTokens: 0 }, '75%'],
    [{ inputTokens: 1, outputTokens: 0, cacheReadTokens: 1, cacheWriteTokens: 1 }, '33%'],
    [{ inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheWriteTokens: 10 }, '0%'],
  ])('cache hit of %j is %j', (counts, shown) => {
    expect(cacheHit(counts)).toBe(shown);
  });
});

describe('the engines offered', () => {
  it.each([
    ['only ollama, ollama active', [], 'ollama', ['ollama']],
    ['installed tools in display order', ['codex', 'claude', 'gemini'], 'ollama', ['ollama', 'claude', 'gemini', 'codex']],
    ['a removed active command-line engine stays', [], 'copilot', ['ollama', 'copilot']],
    ['names that are no engine are left out', ['kestrum', 'claude'], 'claude', ['ollama', 'claude']],
  ] as const)('%s', (_, available, active, shown) => {
    expect(engineChoices(available, active)).toEqual(shown);
  });
});

describe('the model routing list', () => {
  const models = [
    { id: 'auto', label: 'Automatic — CLI-managed (recommended)', advanced: false },
    { id: 'sonnet', label: 'Claude Sonnet (latest)', advanced: false },
    { id: 'claude-opus-4-8', label: 'Claude Opus 4.8', advanced: true },
  ];

  it('shows a routing choice as itself', () => {
    expect(routingList(models, 'sonnet', false)).toMatchObject({ value: 'sonnet', extra: null, opensAdvanced: false, choices: [models[0], models[1]], pinned: [models[2]] });
  });
  it('shows a pinned id as "Pinned: {label}"', () => {
    expect(routingList(models, 'claude-opus-4-8', false)).toMatchObject({ value: EXTRA_ENTRY, extra: 'Pinned: Claude Opus 4.8', opensAdvanced: true });
  });
  it('shows any other model as "Custom override: {model}"', () => {
    expect(routingList(models, 'claude-opus-4-8-20261001', false)).toMatchObject({ value: EXTRA_ENTRY, extra: 'Custom override: claude-opus-4-8-20261001', opensAdvanced: true });
  });
  it('shows the automatic choice for a preview catalogue, whatever is stored', () => {
    expect(routingList(models, 'claude-opus-4-8', true)).toMatchObject({ value: 'auto', extra: null, opensAdvanced: false });
  });
});

describe('the exact model id', () => {
  it.each([
    ['claude-opus-4-8', true],
    ['  gpt-4.1  ', true],
    ['models/gemini-2.5-pro@001:latest', true],
    ['sonnet[1m]', true],
    ['a'.repeat(160), true],
    ['a'.repeat(161), false],
    ['-model', false],
    ['--dangerously-skip-permissions', false],
    ['claude opus', false],
    ['claude;rm', false],
    ['modèle', false],
    ['$(id)', false],
  ])('%j may be stored: %j', (typed, ok) => {
    expect(exactModelIdProblem(typed)).toBe(ok ? null : EXACT_MODEL_ID_RULE);
  });
});

describe('command-line tool rows', () => {
  const tool = { id: 'claude', display: 'Claude Code', installed: true, version: '2.1.351 (Claude Code)', bin: 'claude', path: '/usr/bin/claude', docs_url: '' };

  it.each([
    [tool, '2.1.351 (Claude Code) — /usr/bin/claude'],
    [{ ...tool, version: null, path: null }, 'claude'],
    [{ ...tool, installed: false, version: null, path: null }, 'Run the CLI engine "claude". Not detected on this machine.'],
  ])('%j reads %j', (status, line) => {
    expect(cliStatusLine(status)).toBe(line);
  });

  const actions = { canSignIn: true, canSignOut: true, signInCommand: 'claude auth login' };
  it.each([
    ['signed out', false, actions, { kind: 'connect', hint: 'Opens a terminal and runs: claude auth login' }],
    ['signed out, no command', false, { ...actions, signInCommand: null }, { kind: 'connect', hint: 'Opens a terminal to sign in to this CLI (browser sign-in).' }],
    ['signed out, actions unknown', false, null, { kind: 'connect' }],
    ['signed in', true, actions, { kind: 'signed-in', reconnectHint: 'Reconnect or switch account — opens a terminal and runs: claude auth login', canSignOut: true }],
    ['cannot tell, without sign-out', null, { ...actions, canSignOut: false, signInCommand: null }, { kind: 'unverifiable', reconnectHint: 'Open a terminal to sign in again (e.g. to switch accounts).', canSignOut: false }],
    ['signed out but sign-in ruled out', false, { canSignIn: false, canSignOut: false, signInCommand: null }, { kind: 'unverifiable', reconnectHint: null, canSignOut: false }],
  ] as const)('%s', (_, state, given, view) => {
    expect(signInView(state, given)).toMatchObject(view);
  });

  it('reads an actions answer that says nothing as ruling nothing out', () => {
    expect(signInActionsOf({})).toEqual({ canSignIn: true, canSignOut: false, signInCommand: null });
    expect(signInActionsOf(null)).toBeNull();
  });
});

describe('usage figures', () => {
  it('keeps the windows that have a label and a figure', () => {
    expect(
      usageWindows([
        { label: 'Primary window', usedPercent: 42.4, windowDurationMins: 300, resetsAt: 1767500000 },
        { label: 'Secondary window', usedPercent: 7 },
        { label: 'No figure' },
        'nonsense',
      ]),
    ).toEqual([
      { label: 'Primary window', usedPercent: 42.4, resetsAt: 1767500000 },
      { label: 'Secondary window', usedPercent: 7, resetsAt: null },
    ]);
  });

  const row = (label: string, input: number, output: number): UsageRow => ({ label, turns: 1, inputTokens: input, outputTokens: output, cacheReadTokens: 9e9, cacheWriteTokens: 0 });
  it('draws bars against the largest total of both lists', () => {
    expect(barShares([row('opus', 600, 400), row('haiku', 100, 150)], [row('qir', 2000, 0)])).toEqual({ models: [0.5, 0.125], projects: [1] });
    expect(barShares([row('empty', 0, 0)], [])).toEqual({ models: [0], projects: [] });
  });

  it('says what was scanned under the report', () => {
    const report = usageReportOf({
      available: true,
      buckets: [{ label: 'Today', turns: 2 }, { label: 'Last 30 days', turns: 41, sessions: 3 }],
      filesScanned: 1,
      turnsDeduped: 4,
      lastActivity: '2026-03-01T10:00:00+00:00',
    });
    expect(reportFooter(report, (iso) => `<${iso}>`)).toBe('1 transcript scanned, 4 replayed turns excluded, 41 billed turns counted · last turn <2026-03-01T10:00:00+00:00>');
    expect(reportFooter(usageReportOf({ filesScanned: 3 }), String)).toBe('3 transcripts scanned');
  });
});

describe('the spend cap typed', () => {
  it.each([
    ['30', 30],
    [' 12.5 ', 12.5],
    ['0.01', 0.01],
    ['0', null],
    ['-5', null],
    ['', null],
    ['abc', null],
    ['Infinity', null],
  ])('%j is %j', (typed, amount) => {
    expect(capAmount(typed)).toBe(amount);
  });
});
