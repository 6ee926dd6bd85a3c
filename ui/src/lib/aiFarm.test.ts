import { describe, expect, it } from 'vitest';
import { taskOf, type BackgroundTask } from './backgroundTasks';
import { agreementTag, buildEngineOptions, buildFailed, buildStarted, buildState, categoryTag, farmClosure, markBuild, proposalsOf, runTitle } from './aiFarm';

const [proposal] = proposalsOf([{ id: 'p1', title: 'Fix the parser', category: 'bug', effort: 'small', risk: 'low', files: ['src/parse.ts'], rationale: 'r', agreement: 1, sources: ['claude'] }]);

describe('proposals', () => {
  it.each([
    [1, ['claude'], null],
    [3, ['claude', 'codex', 'anthropic'], { text: '3 engines agree', tooltip: 'Raised independently by: claude, codex, anthropic' }],
  ])('agreement %i', (agreement, sources, tag) => {
    expect(agreementTag({ ...proposal!, agreement, sources })).toEqual(tag);
  });

  it('an unknown category is drawn as docs', () => {
    expect(categoryTag('security')).toBe('security');
    expect(categoryTag('style')).toBe('docs');
  });

  it('answers without an id are left out', () => {
    expect(proposalsOf([{ title: 'x' }, null, 'y']).length).toBe(0);
    expect(proposalsOf(null)).toEqual([]);
  });
});

describe('the build map', () => {
  it('is marked before the call, unmarked on failure, and a second click is ignored', () => {
    const marked = markBuild({}, 'p1');
    expect(marked).toEqual({ p1: 'pending' });
    expect(markBuild(marked!, 'p1')).toBeNull();
    expect(buildFailed(marked!, 'p1')).toEqual({});
    expect(markBuild(buildFailed(marked!, 'p1'), 'p1')).toEqual({ p1: 'pending' });
    expect(buildStarted(marked!, 'p1', 'task-9')).toEqual({ p1: 'task-9' });
  });

  it.each([
    ['pending', [], 'queued…'],
    ['task-9', [], 'queued…'],
    ['task-9', [{ status: 'running' }], 'running…'],
    ['task-9', [{ status: 'completed' }], '✓ done'],
    ['task-9', [{ status: 'failed' }], '✗ failed'],
    ['task-9', [{ status: 'cancelled' }], 'cancelled…'],
  ])('entry %s with %j shows %s', (entry, tasks, shown) => {
    const list = tasks.map((t) => taskOf({ id: 'task-9', ...t }) as BackgroundTask);
    expect(buildState(entry, list)).toBe(shown);
  });
});

describe('the farm page', () => {
  it('run titles lose a leading "Farm: "', () => {
    expect(runTitle(taskOf({ id: 'a', title: 'Farm: Fix the parser' }) as BackgroundTask)).toBe('Fix the parser');
    expect(runTitle(taskOf({ id: 'a', title: 'Nightly' }) as BackgroundTask)).toBe('Nightly');
  });

  it('"Build with" offers the current engine, each CLI found and the two APIs', () => {
    expect(buildEngineOptions('Claude CLI', ['claude', 'codex']).map((o) => [o.value, o.label])).toEqual([
      ['', 'Current engine (Claude CLI)'],
      ['claude', 'claude CLI'],
      ['codex', 'codex CLI'],
      ['anthropic', 'Anthropic API'],
      ['openai', 'OpenAI API'],
    ]);
  });

  it.each([
    ['no workspace', '', 0, 0, [], { tone: 'neutral', title: 'Add a code workspace to begin', description: '0 workspaces available · 0 current proposals · 0 active runs.' }],
    [
      'ready',
      '',
      1,
      1,
      [{ status: 'running' }, { status: 'completed' }],
      { tone: 'ready', title: 'The review-to-build workflow is ready', description: '1 workspace available · 1 current proposal · 1 active run.' },
    ],
    ['a message', 'No engine available', 2, 0, [], { tone: 'attention', title: 'The last farm action needs attention', description: '2 workspaces available · 0 current proposals · 0 active runs.' }],
  ])('banner: %s', (_name, message, workspaces, proposals, runs, closure) => {
    const list = runs.map((r, i) => taskOf({ id: `t${i}`, ...r }) as BackgroundTask);
    expect(farmClosure(message, workspaces, proposals, list)).toEqual(closure);
  });
});
