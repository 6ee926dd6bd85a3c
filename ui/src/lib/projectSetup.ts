// The rules of the project cards on /code: the set-up wizard's answers, git rules, step
// problems and tool needs, the tests a preset offers, the preview's contract sentences, a
// preset plan's counts and footer, the labels and tones of files, gates and criteria, and the
// readers of the replies these cards get.
import { record, text } from './answers';

export interface GitAnswers {
  hosting: string;
  remote: string;
  default_branch: string;
  branch_policy: string;
  push: string;
  pull: string;
  pr: string;
}

export interface TestGate {
  name: string;
  command: string;
}

export interface Answers {
  name: string;
  git: GitAnswers;
  local_dev: { method: string; start_command: string; url: string; notes: string };
  tests: TestGate[];
  deploy: { method: string; notes: string };
}

export type Tone = 'ok' | 'warn' | 'danger' | 'info' | 'muted';

export const HOSTINGS = [
  ['github', 'GitHub'],
  ['gitlab', 'GitLab'],
  ['other', 'Another git host'],
  ['none', 'No git hosting'],
] as const;
export const BRANCH_POLICIES = [
  ['ticket-branch', 'A branch per change'],
  ['default-branch', 'Straight to the main branch'],
] as const;
export const GIT_ACTIONS = [
  ['never', 'Never'],
  ['ask', 'Ask me every time'],
  ['auto', 'Automatically'],
] as const;
export const LOCAL_METHODS = [
  ['docker-compose', 'Docker Compose'],
  ['npm-dev', 'Node dev server (npm run dev)'],
  ['local-wp', 'Local (WordPress app)'],
  ['valet', 'Laravel Valet'],
  ['mamp', 'MAMP'],
  ['remote-staging', 'Remote staging site'],
  ['other', 'Something else'],
] as const;
export const DEPLOY_METHODS = [
  ['none', 'No deploys'],
  ['manual', 'By hand'],
  ['ci', 'CI pipeline'],
  ['git-push', 'git push to a deploy remote'],
  ['platform', 'Hosting platform (Vercel, Netlify, WP Engine…)'],
  ['other', 'Something else'],
] as const;

export const STEPS = [
  ['detect', 'Your project'],
  ['git', 'Git'],
  ['local', 'Local dev'],
  ['tests', 'Tests'],
  ['deploy', 'Deploy'],
  ['review', 'Review and save'],
  ['approve', 'Approve commands'],
] as const;
export type StepId = (typeof STEPS)[number][0];
export const STEP_IDS: readonly StepId[] = STEPS.map(([id]) => id);

export const EXAMPLE_REMOTE = 'git@github.com:your-team/your-site.git';
export const MAX_TESTS = 16;

const values = (table: readonly (readonly [string, string])[]) => table.map(([value]) => value) as readonly string[];

// ---------------------------------------------------------------------------------------------
// Answers

function textMembers<K extends string>(value: unknown, keys: readonly K[]): Record<K, string> {
  const from = record(value);
  return Object.fromEntries(keys.map((key) => [key, text(from[key])])) as Record<K, string>;
}

/** Answers from a reply (saved or suggested); what is missing reads as blank. */
export function readAnswers(value: unknown): Answers {
  const from = record(value);
  const tests = Array.isArray(from.tests) ? from.tests.map((gate) => textMembers(gate, ['name', 'command'] as const)) : [];
  return {
    name: text(from.name),
    git: textMembers(from.git, ['hosting', 'remote', 'default_branch', 'branch_policy', 'push', 'pull', 'pr'] as const),
    local_dev: textMembers(from.local_dev, ['method', 'start_command', 'url', 'notes'] as const),
    tests,
    deploy: textMembers(from.deploy, ['method', 'notes'] as const),
  };
}

const filled = (value: string) => value.trim() !== '';

/**
 * The wizard's first answers: the suggestions when nothing is saved, the saved ones for a
 * folder already set up, else the saved answers merged over the suggestions field by field.
 */
export function startingAnswers(saved: Answers | null, suggested: Answers, isLite: boolean): Answers {
  if (saved === null) return suggested;
  if (isLite) return saved;
  const git = { ...suggested.git };
  for (const key of Object.keys(git) as (keyof GitAnswers)[]) if (filled(saved.git[key])) git[key] = saved.git[key];
  return {
    name: filled(saved.name) ? saved.name : suggested.name,
    git,
    local_dev: filled(saved.local_dev.method) ? saved.local_dev : suggested.local_dev,
    tests: saved.tests.length > 0 ? saved.tests : suggested.tests,
    deploy: filled(saved.deploy.method) ? saved.deploy : suggested.deploy,
  };
}

// ---------------------------------------------------------------------------------------------
// Git rules

/** Pull requests need a forge, a branch per change and push allowed. */
export function prAllowed(git: GitAnswers): boolean {
  return (git.hosting === 'github' || git.hosting === 'gitlab') && git.branch_policy === 'ticket-branch' && git.push !== 'never';
}

/** The git answers after a change: no hosting means no remote and no git actions. */
export function applyGitRules(git: GitAnswers): GitAnswers {
  if (git.hosting === 'none') return { ...git, remote: '', push: 'never', pull: 'never', pr: 'never' };
  return prAllowed(git) ? git : { ...git, pr: 'never' };
}

// ---------------------------------------------------------------------------------------------
// Step problems

const LOCAL_ADDRESS = /^https?:\/\/[^\s/@]/i;
const TEST_NAME = /^[a-z][a-z0-9_]*$/;

function testProblems(tests: readonly TestGate[]): string[] {
  const problems: string[] = [];
  const seen = new Set<string>();
  const reported = new Set<string>();
  for (const gate of tests) {
    if (!TEST_NAME.test(gate.name)) problems.push(`"${gate.name}" can't be a test name: lower-case letters, digits and _.`);
    if (seen.has(gate.name) && !reported.has(gate.name)) {
      problems.push(`Two tests are called ${gate.name}.`);
      reported.add(gate.name);
    }
    seen.add(gate.name);
    if (gate.command.trim() === '') problems.push(`The test ${gate.name === '' ? '(unnamed)' : gate.name} has no command.`);
  }
  return problems;
}

/** What keeps "Next" off on a step; the review and approve steps have none of their own. */
export function stepProblems(step: StepId, answers: Answers): string[] {
  switch (step) {
    case 'git': {
      const { hosting, remote, default_branch } = answers.git;
      const problems: string[] = [];
      if (!values(HOSTINGS).includes(hosting)) problems.push('Choose where the code is hosted.');
      else if (hosting !== 'none' && remote.trim() === '') problems.push(`Enter the git remote (for example ${EXAMPLE_REMOTE}).`);
      if (default_branch.trim() === '') problems.push('Enter the main branch name.');
      return problems;
    }
    case 'local': {
      const { method, start_command, url, notes } = answers.local_dev;
      if (!values(LOCAL_METHODS).includes(method)) return ['Choose how you run the site locally.'];
      if (method === 'other') return notes.trim() === '' ? ['Describe how you run it.'] : [];
      const problems: string[] = [];
      if (start_command.trim() === '') problems.push('Enter the command that starts it.');
      if (!LOCAL_ADDRESS.test(url.trim())) problems.push('Enter the address you open it at (http:// or https://).');
      return problems;
    }
    case 'tests':
      return testProblems(answers.tests);
    case 'deploy': {
      const { method, notes } = answers.deploy;
      if (!values(DEPLOY_METHODS).includes(method)) return ['Choose how the site is deployed.'];
      if ((method === 'manual' || method === 'other') && notes.trim() === '') return ['Describe how a deploy happens.'];
      return [];
    }
    default:
      return [];
  }
}

/** The tests with one more row ("unit", then "test_{n}"), or null at the limit. */
export function withAddedTest(tests: readonly TestGate[]): TestGate[] | null {
  if (tests.length >= MAX_TESTS) return null;
  const name = tests.length === 0 ? 'unit' : `test_${tests.length + 1}`;
  return [...tests, { name, command: '' }];
}

/** Step buttons reach back to the furthest step visited; approve is reached by saving only. */
export function stepEnabled(step: StepId, current: StepId, furthest: number): boolean {
  const index = STEP_IDS.indexOf(step);
  return step !== current && step !== 'approve' && index <= furthest;
}

// ---------------------------------------------------------------------------------------------
// The folder's status

export interface SetupTool {
  id: string;
  label: string;
  path: string | null;
  install_url: string;
  note: string;
}

/** What `project_setup_status` says of a folder: whether it may be set up, what was saved and detected. */
export interface SetupStatus {
  eligible: boolean;
  refused: string;
  full_kestrum: boolean;
  is_lite: boolean;
  exists: boolean;
  saved: Answers | null;
  stacks: { id: string; label: string; evidence: string[] }[];
  primary: string;
  git: { is_repo: boolean; remote: string; default_branch: string; remote_note: string; branch_guessed: boolean };
  suggested: Answers;
  tools: SetupTool[];
}

export function readSetupStatus(value: unknown): SetupStatus {
  const from = record(value);
  const detected = record(from.detected);
  // The git facts and suggestions sit beside the detection; an older reply nests them in it.
  const git = record(from.git ?? detected.git);
  const list = (v: unknown) => (Array.isArray(v) ? v : []);
  return {
    eligible: from.eligible === true,
    refused: text(from.refused),
    full_kestrum: from.full_kestrum === true,
    is_lite: from.is_lite === true,
    exists: from.exists === true,
    saved: typeof from.saved === 'object' && from.saved !== null ? readAnswers(from.saved) : null,
    stacks: list(detected.stacks).map((s) => ({ id: text(record(s).id), label: text(record(s).label), evidence: list(record(s).evidence).filter((e): e is string => typeof e === 'string') })),
    primary: text(detected.primary),
    git: { is_repo: git.is_repo === true, remote: text(git.remote), default_branch: text(git.default_branch), remote_note: text(git.remote_note), branch_guessed: git.branch_guessed === true },
    suggested: readAnswers(from.suggested ?? detected.suggested),
    tools: list(from.tools).map((t) => {
      const r = record(t);
      return { id: text(r.id), label: text(r.label), path: typeof r.path === 'string' ? r.path : null, install_url: text(r.install_url), note: text(r.note) };
    }),
  };
}

// ---------------------------------------------------------------------------------------------
// Tool needs

export const TOOL_NEEDS: Readonly<Record<string, string>> = {
  git: 'Kestrum Lite keeps every change on its own git branch.',
  node: 'Your project uses Node.js (package.json or a Node command).',
  php: 'Your project runs on PHP (WordPress, Laravel or Composer).',
  docker: 'Your local dev runs in Docker.',
  python: 'Your project runs on Python (Django, or a Python command in its checks).',
};

const firstWord = (command: string) => command.trim().split(/\s+/)[0] ?? '';

/** The tools the chosen set-up needs, by tool id. The commands looked at: the tests' and the start command. */
export function neededTools(stacks: readonly string[], answers: Answers): Set<string> {
  const words = [...answers.tests.map((gate) => gate.command), answers.local_dev.start_command].map(firstWord).filter((word) => word !== '');
  const method = answers.local_dev.method;
  const uses = (...names: string[]) => words.some((word) => names.includes(word));
  const stack = (...ids: string[]) => stacks.some((id) => ids.includes(id));
  const needed = new Set<string>(['git']);
  if (stack('nextjs', 'node') || method === 'npm-dev' || uses('npm', 'npx', 'pnpm', 'yarn', 'bun', 'node')) needed.add('node');
  if (stack('wordpress', 'laravel', 'php') || method === 'valet' || uses('php', 'composer')) needed.add('php');
  if (method === 'docker-compose' || uses('docker')) needed.add('docker');
  if (stack('django', 'python') || uses('python', 'python3', 'py', 'pip', 'pip3', 'pytest', 'uv')) needed.add('python');
  return needed;
}

// ---------------------------------------------------------------------------------------------
// Presets

export interface PresetRow {
  pack_id: string;
  id: string;
  name: string;
  version: string;
  description: string;
  file_count: number;
  commands: TestGate[];
  tests: TestGate[];
  detected: string[];
  applied_version: string;
  pack_name: string;
}

const gates = (value: unknown): TestGate[] => (Array.isArray(value) ? value.map((gate) => textMembers(gate, ['name', 'command'] as const)) : []);
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);

export function readPresetRows(value: unknown): PresetRow[] | null {
  if (!Array.isArray(value)) return null;
  return value.map((row) => {
    const from = record(row);
    return {
      pack_id: text(from.pack_id),
      id: text(from.id),
      name: text(from.name),
      version: text(from.version),
      description: text(from.description),
      file_count: typeof from.file_count === 'number' ? from.file_count : 0,
      commands: gates(from.commands),
      tests: gates(from.tests),
      detected: texts(from.detected),
      applied_version: text(from.applied_version),
      pack_name: text(from.pack_name),
    };
  });
}

/** A preset's gate name as a test name of the set-up. */
export function presetTestName(name: string): string {
  const cleaned = name.toLowerCase().replace(/[^a-z0-9_]/g, '_').replace(/^[^a-z]+/, '');
  return cleaned === '' ? 'test' : cleaned;
}

/** "Use these tests": the preset's tests, or its commands when it has none. */
export function presetTests(preset: PresetRow): TestGate[] {
  const source = preset.tests.length > 0 ? preset.tests : preset.commands;
  return source.map((gate) => ({ name: presetTestName(gate.name), command: gate.command }));
}

// ---------------------------------------------------------------------------------------------
// The set-up preview

const CONTRACT_SENTENCES: Readonly<Record<string, string>> = {
  'environment.git.remote.credentials': 'The git remote has a password or token in it. Use the address without credentials.',
  'environment.git.remote.invalid': 'The git remote is not an address git understands.',
  'environment.git.remote.missing': 'Enter the git remote.',
  'environment.git.default_branch.invalid': 'The main branch name is not a valid branch name.',
  'environment.git.pr.needs_forge': 'Pull requests need GitHub or GitLab.',
  'environment.git.pr.needs_ticket_branch': 'Pull requests need a branch per change.',
  'environment.git.pr.needs_push': 'Pull requests need push to be allowed.',
  'environment.local_dev.url.invalid': 'The local address must start with http:// or https:// and have no password in it.',
  'environment.local_dev.url.missing': 'Enter the local address.',
  'environment.local_dev.start_command.missing': 'Enter the start command.',
  'environment.local_dev.notes.missing': 'Describe how you run it locally.',
  'environment.deploy.notes.missing': 'Describe how a deploy happens.',
  'environment.tests.invalid': 'A test name or command is not valid.',
};

export function contractSentence(code: string): string {
  return CONTRACT_SENTENCES[code] ?? code;
}

export interface DiffLine {
  kind: string;
  text: string;
}

export interface SetupPreview {
  status: string;
  reason: string;
  contract_errors: string[];
  warnings: { key: string; refused: string }[];
  diff: DiffLine[];
  can_save: boolean;
  sha256: string;
}

const diffOf = (value: unknown): DiffLine[] => (Array.isArray(value) ? value.map((line) => textMembers(line, ['kind', 'text'] as const)) : []);

/**
 * The set-up commands answer a refusal as a successful reply holding one sentence, so a
 * reply is read as the plan or as that refusal.
 */
export type SetupReply<T> = { ok: true; value: T } | { ok: false; error: string };

export function readPreviewReply(value: unknown): SetupReply<SetupPreview> {
  if (typeof value === 'string') return { ok: false, error: value };
  const from = record(value);
  return {
    ok: true,
    value: {
      status: text(from.status),
      reason: text(from.reason),
      contract_errors: texts(from.contract_errors),
      warnings: Array.isArray(from.warnings) ? from.warnings.map((w) => textMembers(w, ['key', 'refused'] as const)) : [],
      diff: diffOf(from.diff),
      can_save: from.can_save === true,
      sha256: text(from.sha256),
    },
  };
}

/** The save's reply: a sentence is a refusal; an object says whether the file was written. */
export function readSaveReply(value: unknown): SetupReply<{ written: boolean }> {
  if (typeof value === 'string') return { ok: false, error: value };
  if (typeof value !== 'object' || value === null) return { ok: false, error: 'The request was refused.' };
  return { ok: true, value: { written: record(value).written === true } };
}

// ---------------------------------------------------------------------------------------------
// Preset plans

export interface PlanFile {
  path: string;
  status: string;
  reason: string;
  needs_consent: boolean;
  source: string;
  diff: DiffLine[];
}

export interface PresetPlan {
  workspace: string;
  sha256: string;
  nothing_to_do: boolean;
  preset: { pack_id: string; id: string; name: string; version: string; pack_name: string; ci_export: { forge: string; path: string; note: string } | null };
  files: PlanFile[];
  project_yml: { added: { key: string; command: string }[]; skipped: { key: string }[] } | null;
}

export function readPresetPlan(value: unknown): PresetPlan {
  const from = record(value);
  const preset = record(from.preset);
  const ci = preset.ci_export;
  const yml = from.project_yml;
  return {
    workspace: text(from.workspace),
    sha256: text(from.sha256),
    nothing_to_do: from.nothing_to_do === true,
    preset: {
      ...textMembers(preset, ['pack_id', 'id', 'name', 'version', 'pack_name'] as const),
      ci_export: typeof ci === 'object' && ci !== null ? textMembers(ci, ['forge', 'path', 'note'] as const) : null,
    },
    files: Array.isArray(from.files)
      ? from.files.map((file) => {
          const f = record(file);
          return { ...textMembers(f, ['path', 'status', 'reason', 'source'] as const), needs_consent: f.needs_consent === true, diff: diffOf(f.diff) };
        })
      : [],
    project_yml:
      typeof yml === 'object' && yml !== null
        ? {
            added: Array.isArray(record(yml).added) ? (record(yml).added as unknown[]).map((a) => textMembers(a, ['key', 'command'] as const)) : [],
            skipped: Array.isArray(record(yml).skipped) ? (record(yml).skipped as unknown[]).map((s) => textMembers(s, ['key'] as const)) : [],
          }
        : null,
  };
}

export function planCounts(plan: PresetPlan, ticked: ReadonlySet<string>): { toWrite: number; waiting: number; ticked: number } {
  let toWrite = 0;
  let waiting = 0;
  let tickedCount = 0;
  for (const file of plan.files) {
    if (file.needs_consent) {
      if (ticked.has(file.path)) {
        toWrite += 1;
        tickedCount += 1;
      } else waiting += 1;
    } else if (file.status === 'new' || file.status === 'update') toWrite += 1;
  }
  return { toWrite, waiting, ticked: tickedCount };
}

export function planFooter(plan: PresetPlan, ticked: ReadonlySet<string>): string {
  const { toWrite, waiting, ticked: tickedCount } = planCounts(plan, ticked);
  let line: string;
  if (plan.nothing_to_do && tickedCount === 0 && waiting === 0) line = 'Everything is already in place.';
  else if (plan.nothing_to_do && tickedCount === 0) line = `Nothing to write unless you tick a file (${waiting} waiting)`;
  else if (toWrite === 0) line = "Updates QIR's record (.torvan/presets.json) only";
  else line = `${toWrite} ${toWrite === 1 ? 'file' : 'files'} to write${waiting > 0 ? `, ${waiting} waiting for a tick` : ''}`;
  return `${line} · fingerprint ${plan.sha256.slice(0, 12)}`;
}

export function canApply(plan: PresetPlan, ticked: ReadonlySet<string>, applying: boolean): boolean {
  return !applying && (!plan.nothing_to_do || planCounts(plan, ticked).ticked > 0);
}

/** The tick box's label for a file that waits for consent. */
export function consentLabel(file: PlanFile): string {
  if (file.source === 'ci') return 'Export this CI file';
  if (file.status === 'merge') return 'Add these commands to my project.yml';
  if (file.status === 'conflict') return 'Replace my file with this one';
  return 'Write this file';
}

const FILE_STATUS: Readonly<Record<string, readonly [string, Tone]>> = {
  new: ['New', 'ok'],
  same: ['Already there', 'muted'],
  update: ['Update', 'info'],
  conflict: ['Your file', 'warn'],
  merge: ['Adds to your file', 'warn'],
};

export function fileStatusLabel(status: string): { label: string; tone: Tone } {
  const [label, tone] = FILE_STATUS[status] ?? ['Blocked', 'danger'];
  return { label, tone };
}

/** Gate and acceptance-criterion statuses. */
export function verdictTone(status: string): Tone {
  if (status === 'PASS') return 'ok';
  if (status === 'FAIL') return 'danger';
  if (status === 'BLOCKED' || status === 'ADVISORY') return 'warn';
  return 'muted';
}

export interface ApplyResult {
  unchanged: boolean;
  written: string[];
  skipped: string[];
  commands_added: string[];
}

export function readApplyResult(value: unknown): ApplyResult {
  const from = record(value);
  return {
    unchanged: from.unchanged === true,
    written: texts(from.written),
    skipped: Array.isArray(from.skipped) ? from.skipped.map((s) => text(record(s).path)) : [],
    commands_added: texts(from.commands_added),
  };
}

// ---------------------------------------------------------------------------------------------
// Project commands

export interface CommandsStatus {
  state: string;
  workspace: string;
  commands: { key: string; command: string; refused: string }[];
  sha256: string;
  approved_at: string;
  changes: { kind: string; key: string; before: string; after: string }[];
  error: string;
}

export function readCommandsStatus(value: unknown): CommandsStatus | null {
  if (typeof value !== 'object' || value === null) return null;
  const from = record(value);
  return {
    ...textMembers(from, ['state', 'workspace', 'sha256', 'approved_at', 'error'] as const),
    commands: Array.isArray(from.commands) ? from.commands.map((c) => textMembers(c, ['key', 'command', 'refused'] as const)) : [],
    changes: Array.isArray(from.changes) ? from.changes.map((c) => textMembers(c, ['kind', 'key', 'before', 'after'] as const)) : [],
  };
}

export function commandsBadge(state: string): { label: string; tone: Tone } {
  if (state === 'approved') return { label: 'Approved', tone: 'ok' };
  if (state === 'changed') return { label: 'Changed since approval', tone: 'danger' };
  if (state === 'unreadable') return { label: "Can't read", tone: 'warn' };
  return { label: 'Needs approval', tone: 'warn' };
}

/** True when a refusal is about the File Access folders: granting the folder there mends it. */
export function refusedByFileAccess(refusal: string): boolean {
  return /\bFile Access\b/.test(refusal);
}
