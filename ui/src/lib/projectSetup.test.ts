import { describe, expect, it } from 'vitest';
import {
  applyGitRules,
  canApply,
  commandsBadge,
  contractSentence,
  fileStatusLabel,
  MAX_TESTS,
  neededTools,
  planFooter,
  prAllowed,
  presetTestName,
  presetTests,
  readAnswers,
  readPreviewReply,
  readSaveReply,
  startingAnswers,
  stepEnabled,
  stepProblems,
  verdictTone,
  withAddedTest,
  type Answers,
  type GitAnswers,
  type PresetPlan,
  type PresetRow,
} from './projectSetup';

function answers(change: Partial<Answers> = {}): Answers {
  return {
    name: 'Shop',
    git: { hosting: 'github', remote: 'git@github.com:a/shop.git', default_branch: 'main', branch_policy: 'ticket-branch', push: 'ask', pull: 'ask', pr: 'ask' },
    local_dev: { method: 'npm-dev', start_command: 'npm run dev', url: 'http://localhost:3000', notes: '' },
    tests: [{ name: 'unit', command: 'npm test' }],
    deploy: { method: 'none', notes: '' },
    ...change,
  };
}
const git = (change: Partial<GitAnswers>): GitAnswers => ({ ...answers().git, ...change });

describe('git rules', () => {
  it('hosting none empties the remote and sets push, pull and pr to never; switching back keeps them never', () => {
    const none = applyGitRules(git({ hosting: 'none' }));
    expect(none).toMatchObject({ remote: '', push: 'never', pull: 'never', pr: 'never' });
    expect(applyGitRules({ ...none, hosting: 'github' })).toMatchObject({ remote: '', push: 'never', pull: 'never', pr: 'never' });
  });

  it('github, a branch per change and push ask allow pr; push never resets it', () => {
    const allowed = git({ hosting: 'github', branch_policy: 'ticket-branch', push: 'ask', pr: 'auto' });
    expect(prAllowed(allowed)).toBe(true);
    expect(applyGitRules(allowed).pr).toBe('auto');
    expect(applyGitRules({ ...allowed, push: 'never' }).pr).toBe('never');
  });

  it('setting push back after a reset does not bring pr back', () => {
    const reset = applyGitRules(git({ push: 'never', pr: 'auto' }));
    expect(applyGitRules({ ...reset, push: 'auto' }).pr).toBe('never');
  });

  it.each([
    ['gitlab', 'ticket-branch', 'auto', true],
    ['other', 'ticket-branch', 'auto', false],
    ['github', 'default-branch', 'auto', false],
  ])('hosting %s with %s and push %s: pr allowed %s', (hosting, branch_policy, push, allowed) => {
    const answer = git({ hosting, branch_policy, push, pr: 'ask' });
    expect(prAllowed(answer)).toBe(allowed);
    expect(applyGitRules(answer).pr).toBe(allowed ? 'ask' : 'never');
  });
});

describe('step problems', () => {
  it.each([
    ['git', { git: git({ hosting: '' }) }, ['Choose where the code is hosted.']],
    ['git', { git: git({ remote: ' ', default_branch: '' }) }, ['Enter the git remote (for example git@github.com:your-team/your-site.git).', 'Enter the main branch name.']],
    ['git', { git: git({ hosting: 'none', remote: '' }) }, []],
    ['local', { local_dev: { method: '', start_command: '', url: '', notes: '' } }, ['Choose how you run the site locally.']],
    ['local', { local_dev: { method: 'other', start_command: '', url: '', notes: '' } }, ['Describe how you run it.']],
    ['local', { local_dev: { method: 'other', start_command: '', url: '', notes: 'Open the file' } }, []],
    ['local', { local_dev: { method: 'valet', start_command: '', url: 'http://x', notes: '' } }, ['Enter the command that starts it.']],
    ['deploy', { deploy: { method: 'rsync', notes: '' } }, ['Choose how the site is deployed.']],
    ['deploy', { deploy: { method: 'manual', notes: '' } }, ['Describe how a deploy happens.']],
    ['deploy', { deploy: { method: 'other', notes: 'ftp' } }, []],
    ['review', { name: '' }, []],
  ] as const)('%s step of %j', (step, change, problems) => {
    expect(stepProblems(step, answers(change as Partial<Answers>))).toEqual(problems);
  });

  it.each([
    ['http://x', true],
    // Only the first character after the scheme is looked at here; a password in the address
    // is the contract's to refuse, on the review step.
    ['https://a@b', true],
    ['https://@b', false],
    ['HTTP://X', true],
    ['http:// x', false],
    ['http:///x', false],
    ['localhost:3000', false],
  ])('the address %j is accepted: %s', (url, accepted) => {
    const problems = stepProblems('local', answers({ local_dev: { method: 'npm-dev', start_command: 'npm run dev', url, notes: '' } }));
    expect(problems).toEqual(accepted ? [] : ['Enter the address you open it at (http:// or https://).']);
  });

  it('names tests plainly, once each, each with a command', () => {
    const tests = [
      { name: '1st', command: 'npm test' },
      { name: 'lint', command: 'npm run lint' },
      { name: 'lint', command: '' },
      { name: '', command: ' ' },
      { name: 'ok_2', command: 'make' },
    ];
    expect(stepProblems('tests', answers({ tests }))).toEqual([
      '"1st" can\'t be a test name: lower-case letters, digits and _.',
      'Two tests are called lint.',
      'The test lint has no command.',
      '"" can\'t be a test name: lower-case letters, digits and _.',
      'The test (unnamed) has no command.',
    ]);
  });
});

describe('adding tests', () => {
  it('names the first "unit", then "test_{n}" by the count after adding', () => {
    const one = withAddedTest([]);
    expect(one).toEqual([{ name: 'unit', command: '' }]);
    expect(withAddedTest(one ?? [])?.at(-1)?.name).toBe('test_2');
    expect(withAddedTest([{ name: 'lint', command: 'x' }, { name: 'e2e', command: 'y' }])?.at(-1)?.name).toBe('test_3');
  });

  it('refuses the seventeenth test', () => {
    let tests = withAddedTest([]) ?? [];
    while (tests.length < MAX_TESTS) tests = withAddedTest(tests) ?? [];
    expect(tests).toHaveLength(16);
    expect(withAddedTest(tests)).toBeNull();
  });
});

describe('step buttons', () => {
  it('reach the steps up to the furthest, never the current one or approve', () => {
    expect(stepEnabled('git', 'detect', 2)).toBe(true);
    expect(stepEnabled('local', 'detect', 2)).toBe(true);
    expect(stepEnabled('tests', 'detect', 2)).toBe(false);
    expect(stepEnabled('detect', 'detect', 2)).toBe(false);
    expect(stepEnabled('approve', 'review', 6)).toBe(false);
  });
});

describe('tool needs', () => {
  const tests = (command: string) => answers({ tests: [{ name: 'unit', command }], local_dev: { method: 'other', start_command: '', url: '', notes: 'x' } });
  it.each([
    ['npx vitest', 'node'],
    ['composer install', 'php'],
    ['uv run pytest', 'python'],
    ['docker compose up', 'docker'],
    ['  pytest -q', 'python'],
  ])('%j needs %s (and git, always)', (command, tool) => {
    expect([...neededTools([], tests(command))].sort()).toEqual(['git', tool].sort());
  });

  it('a word inside a command is not its first word', () => {
    expect([...neededTools([], tests('make npm'))]).toEqual(['git']);
  });

  it('the npm-dev method needs Node; a docker start command needs Docker', () => {
    expect(neededTools([], answers({ tests: [] })).has('node')).toBe(true);
    const docker = answers({ tests: [], local_dev: { method: 'other', start_command: 'docker compose up', url: '', notes: 'x' } });
    expect(neededTools([], docker).has('docker')).toBe(true);
  });

  it.each([
    [['nextjs'], 'node'],
    [['wordpress'], 'php'],
    [['laravel'], 'php'],
    [['django'], 'python'],
  ])('stacks %j need %s', (stacks, tool) => {
    expect(neededTools(stacks, tests('make')).has(tool)).toBe(true);
  });
});

describe('tests from a preset', () => {
  it.each([
    ['Unit Tests', 'unit_tests'],
    ['1st', 'st'],
    ['---', 'test'],
    ['e2e', 'e2e'],
    ['Lint-JS', 'lint_js'],
  ])('the name %j becomes %j', (name, test) => {
    expect(presetTestName(name)).toBe(test);
  });

  const preset = (change: Partial<PresetRow>): PresetRow => ({
    pack_id: 'p',
    id: 'x',
    name: 'X',
    version: '1',
    description: '',
    file_count: 0,
    commands: [{ name: 'Build It', command: 'npm run build' }],
    tests: [],
    detected: [],
    applied_version: '',
    pack_name: 'P',
    ...change,
  });
  it('takes the tests, or the commands when there are none, commands unchanged', () => {
    expect(presetTests(preset({ tests: [{ name: 'Unit', command: 'npm  test' }] }))).toEqual([{ name: 'unit', command: 'npm  test' }]);
    expect(presetTests(preset({}))).toEqual([{ name: 'build_it', command: 'npm run build' }]);
  });
});

describe('starting answers', () => {
  const suggested = answers();
  it('with nothing saved are the suggestions', () => {
    expect(startingAnswers(null, suggested, false)).toBe(suggested);
  });

  it('for a folder set up for Kestrum Lite are the saved ones, blanks and all', () => {
    const saved = readAnswers({ name: 'Mine', git: { hosting: 'none' }, tests: [] });
    expect(startingAnswers(saved, suggested, true)).toBe(saved);
  });

  it('otherwise merge the saved answers over the suggestions field by field', () => {
    const saved = readAnswers({
      name: '  ',
      git: { hosting: 'gitlab', remote: '', default_branch: 'trunk' },
      local_dev: { method: '', start_command: 'ignored' },
      tests: [],
      deploy: { method: 'manual', notes: 'rsync' },
    });
    const merged = startingAnswers(saved, suggested, false);
    expect(merged.name).toBe('Shop');
    expect(merged.git).toEqual({ ...suggested.git, hosting: 'gitlab', default_branch: 'trunk' });
    expect(merged.local_dev).toBe(suggested.local_dev);
    expect(merged.tests).toBe(suggested.tests);
    expect(merged.deploy).toEqual({ method: 'manual', notes: 'rsync' });
  });
});

describe('contract sentences', () => {
  it.each([
    ['environment.git.remote.credentials', 'The git remote has a password or token in it. Use the address without credentials.'],
    ['environment.git.pr.needs_push', 'Pull requests need push to be allowed.'],
    ['environment.tests.invalid', 'A test name or command is not valid.'],
    ['environment.something.new', 'environment.something.new'],
  ])('%s reads %j', (code, sentence) => {
    expect(contractSentence(code)).toBe(sentence);
  });
});

describe('a preset plan', () => {
  const file = (path: string, status: string, needs_consent: boolean) => ({ path, status, reason: '', needs_consent, source: 'preset', diff: [] });
  const plan = (files: PresetPlan['files'], nothing_to_do: boolean): PresetPlan => ({
    workspace: '/w',
    sha256: 'abcdef0123456789abcdef',
    nothing_to_do,
    preset: { pack_id: 'p', id: 'x', name: 'X', version: '1', pack_name: 'P', ci_export: null },
    files,
    project_yml: null,
  });
  const waitingTwo = plan([file('a.yml', 'conflict', true), file('.github/workflows/qir-lite.yml', 'new', true), file('b', 'same', false)], true);

  it.each([
    ['everything in place', plan([file('b', 'same', false)], true), [], 'Everything is already in place. · fingerprint abcdef012345'],
    ['nothing to do, two waiting', waitingTwo, [], 'Nothing to write unless you tick a file (2 waiting) · fingerprint abcdef012345'],
    ['nothing to do, one ticked', waitingTwo, ['a.yml'], '1 file to write, 1 waiting for a tick · fingerprint abcdef012345'],
    ['the ledger only', plan([file('b', 'same', false)], false), [], "Updates QIR's record (.torvan/presets.json) only · fingerprint abcdef012345"],
    ['counts', plan([file('n', 'new', false), file('u', 'update', false), file('c', 'conflict', true)], false), [], '2 files to write, 1 waiting for a tick · fingerprint abcdef012345'],
    ['all ticked', plan([file('n', 'new', false), file('c', 'conflict', true)], false), ['c'], '2 files to write · fingerprint abcdef012345'],
  ])('%s', (_name, value, ticked, footer) => {
    expect(planFooter(value, new Set(ticked))).toBe(footer);
  });

  it('applies with nothing to do only once a file is ticked, and never while applying', () => {
    expect(canApply(waitingTwo, new Set(), false)).toBe(false);
    expect(canApply(waitingTwo, new Set(['a.yml']), false)).toBe(true);
    expect(canApply(waitingTwo, new Set(['a.yml']), true)).toBe(false);
    expect(canApply(plan([], false), new Set(), false)).toBe(true);
  });
});

describe('labels and tones', () => {
  it.each([
    ['new', 'New', 'ok'],
    ['same', 'Already there', 'muted'],
    ['update', 'Update', 'info'],
    ['conflict', 'Your file', 'warn'],
    ['merge', 'Adds to your file', 'warn'],
    ['blocked', 'Blocked', 'danger'],
    ['weird', 'Blocked', 'danger'],
  ])('a %s file is %j (%s)', (status, label, tone) => {
    expect(fileStatusLabel(status)).toEqual({ label, tone });
  });

  it.each([
    ['PASS', 'ok'],
    ['FAIL', 'danger'],
    ['BLOCKED', 'warn'],
    ['ADVISORY', 'warn'],
    ['PENDING', 'muted'],
  ])('%s is %s', (status, tone) => {
    expect(verdictTone(status)).toBe(tone);
  });

  it.each([
    ['approved', 'Approved', 'ok'],
    ['changed', 'Changed since approval', 'danger'],
    ['unreadable', "Can't read", 'warn'],
    ['unapproved', 'Needs approval', 'warn'],
  ])('commands %s show %j', (state, label, tone) => {
    expect(commandsBadge(state)).toEqual({ label, tone });
  });
});

describe('the set-up replies', () => {
  it('a string from the preview is its refusal', () => {
    expect(readPreviewReply('workspace must be an absolute path')).toEqual({ ok: false, error: 'workspace must be an absolute path' });
    const read = readPreviewReply({ status: 'new', diff: [{ kind: 'add', text: 'name: Shop' }], can_save: true, sha256: 'ab' });
    expect(read).toMatchObject({ ok: true, value: { status: 'new', can_save: true, diff: [{ kind: 'add', text: 'name: Shop' }], contract_errors: [] } });
  });

  it('a string from the save is its refusal; an object says whether it wrote', () => {
    const refusal = 'Not saved: project.yml or your answers changed since this preview was shown. Preview it again.';
    expect(readSaveReply(refusal)).toEqual({ ok: false, error: refusal });
    expect(readSaveReply({ workspace: '/w', path: '.torvan/project.yml', written: false })).toEqual({ ok: true, value: { written: false } });
    expect(readSaveReply({ written: true })).toEqual({ ok: true, value: { written: true } });
    expect(readSaveReply(null)).toEqual({ ok: false, error: 'The request was refused.' });
  });
});
