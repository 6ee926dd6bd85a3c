// The Mobile Jobs view (/jobs) against the real program, run by qir_chat_e2e in its "owner-check"
// mode (the owner check is the test stand-in, told how to answer at each restart): the deploy
// address saved with and without the owner check and a declined one; the relay as this launch
// reports it; a Kestrum Lite run on a repository made by script inside the granted work folder,
// played by the fake Claude Code first on the program's PATH, approved on the page and followed
// to its commit, and a second run cancelled while it waits; the jobs the fake account service
// lists, and the cancel it records.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { callProgram } from './program-bridge.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

let browser;
let context;
let page;
const problems = [];
const alerts = [];
// The shell's dialogs the page asked for: headless, it has none to ask.
const shellDialogs = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const call = (command, args) => callProgram(address, command, args);

async function restart(body = {}) {
  const { url } = await control('/restart', body);
  assert.ok(url, 'the program started again');
  address = url;
}

async function openJobs() {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/jobs${url.hash}`, { waitUntil: 'load' });
  await page.getByRole('main').getByRole('heading', { name: 'Mobile Jobs', level: 1 }).waitFor({ timeout: 20000 });
}

function git(folder, ...args) {
  return execFileSync('git', args, {
    cwd: folder,
    env: { ...process.env, GIT_AUTHOR_NAME: 'Ada Lovelace', GIT_AUTHOR_EMAIL: 'ada@example.com', GIT_COMMITTER_NAME: 'Ada Lovelace', GIT_COMMITTER_EMAIL: 'ada@example.com', GIT_CONFIG_NOSYSTEM: '1' },
    encoding: 'utf8',
  });
}

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

async function until(check, what, tries = 800) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

// The fake Claude Code's events, as the real tool writes them.
const SESSION = '5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b';
const init = (permissionMode = 'dontAsk', tools = ['Glob', 'Grep', 'Read']) => ({
  type: 'system',
  subtype: 'init',
  cwd: '/tmp',
  session_id: SESSION,
  tools,
  mcp_servers: [],
  model: 'claude-sonnet-5-5',
  permissionMode,
  apiKeySource: 'none',
  claude_code_version: '2.1.351',
});
const result = (text) => ({ type: 'result', subtype: 'success', is_error: false, result: text, num_turns: 1, permission_denials: [], session_id: SESSION });
const role = (reply) => [{ emit: init() }, { emit: result(reply) }];
const builder = (reply, steps) => [{ emit: init('acceptEdits', ['Read', 'Edit', 'Write']) }, ...steps, { emit: result(reply) }];
const PLANNER = 'PLAN:\n1. Write src/feature.txt saying fixed\n\nUAC:\n- UAC-1: the feature file says fixed. Verify: the unit gate\n';

/** The runs the fake plays from its next launch on (earlier launches keep their places). */
async function scriptClaude(launches) {
  const before = (await control('/claude/launches')).length;
  await control('/claude/script', [...Array.from({ length: before }, () => role('unused')), ...launches]);
}

const CONTRACT = `name: shop
profile: lite
lite_contract: 1
environment:
  git:
    hosting: none
    default_branch: main
    branch_policy: ticket-branch
    push: never
    pull: never
    pr: never
  local_dev:
    method: other
    notes: started by hand
  deploy:
    method: none
  tests:
    unit: grep -q fixed src/feature.txt
`;

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 1100 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // Headless, the blocking alert is the browser's own.
  page.on('dialog', (dialog) => {
    alerts.push(`${dialog.type()}: ${dialog.message()}`);
    void dialog.accept();
  });
  page.on('request', (request) => {
    const { pathname } = new URL(request.url());
    if (pathname.startsWith('/shell/dialog.')) shellDialogs.push(pathname);
  });
  // Besides a refusal's network line, the restarts drop the page's event stream and refuse its
  // reconnection attempts until the program is back.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
});

after(async () => {
  await browser?.close();
});

test('deployments: the default address needs no owner check, another one does, and a declined check keeps both fields', async () => {
  await openJobs();
  const card = page.getByTestId('deployments-card');
  await card.getByText('Not configured').waitFor();
  await card.getByRole('button', { name: 'Set up' }).click();
  assert.equal(await card.getByLabel('Deploy service URL').inputValue(), 'http://127.0.0.1:65432');
  await card.getByLabel(/^API token/).fill('  deploy-token-1  ');
  await card.getByRole('button', { name: 'Save' }).click();
  await card.getByText('Enabled').waitFor();
  assert.deepEqual(await control('/owner-check/calls'), [], 'the default address asked nobody');
  assert.deepEqual(await call('get_deployer_config'), { url: 'http://127.0.0.1:65432', has_token: true });
  assert.match(await (await fetch(`${harness}/vault`)).text(), /deploy-token-1/, 'the token is in the vault, trimmed');
  assert.doesNotMatch(await (await fetch(`${harness}/settings-file`)).text(), /deploy-token-1/, 'and nowhere in the settings file');

  await card.getByLabel('Deploy service URL').fill('https://deploy.example.com');
  await card.getByRole('button', { name: 'Save' }).click();
  await until(async () => (await call('get_deployer_config')).url === 'https://deploy.example.com', 'the other address saved');
  const prompts = await control('/owner-check/calls');
  assert.equal(prompts.length, 1, 'another address asked the owner once');
  assert.match(prompts[0], /https:\/\/deploy\.example\.com/);
  await card.getByText('Saved', { exact: true }).waitFor();
  assert.equal(alerts.length, 0);

  await restart({ ownerAnswer: 'no' });
  await openJobs();
  await card.getByRole('button', { name: 'Change' }).click();
  assert.equal(await card.getByLabel('Deploy service URL').inputValue(), 'https://deploy.example.com');
  await card.getByLabel('Deploy service URL').fill('https://deploy2.example.com');
  await card.getByLabel(/^API token/).fill('second-token');
  await card.getByRole('button', { name: 'Save' }).click();
  await until(() => alerts.length === 1, 'the alert shown');
  assert.match(alerts[0], /^alert: Could not save: Not changed: /);
  assert.deepEqual(shellDialogs, [], 'the page knew it runs headless and asked the shell for no dialog');
  assert.equal(await card.getByLabel('Deploy service URL').inputValue(), 'https://deploy2.example.com');
  assert.equal(await card.getByLabel(/^API token/).inputValue(), 'second-token');
  assert.equal((await call('get_deployer_config')).url, 'https://deploy.example.com', 'nothing changed');
});

test('the relay block shows what this launch reports: not connected to the fake account service', async () => {
  await restart({ ownerAnswer: 'yes' });
  await openJobs();
  const status = await call('relay_status');
  assert.equal(status.connected, false);
  const block = page.getByTestId('relay-block');
  await block.waitFor();
  assert.match(await block.textContent(), /^(Relay disconnected — reconnecting|Your phone cannot reach this desktop)/);
  if ((await block.getAttribute('data-tone')) === 'danger') await block.getByText(/^This needs fixing on the server, not here/).waitFor();
});

test('Kestrum Lite: a run started on the page, its plan approved there, followed to its commit; a second one cancelled while it waits', async () => {
  const { url, path } = await control('/workspace', { name: 'shop' });
  address = url;
  write(join(path, '.torvan', 'project.yml'), CONTRACT);
  write(join(path, 'src', 'feature.txt'), 'draft\n');
  git(path, 'init', '-q', '-b', 'main');
  git(path, 'add', '.');
  git(path, 'commit', '-q', '-m', 'First commit');
  const commands = await call('project_commands_status', { workspace: path });
  assert.equal(commands.state, 'unapproved');
  const asked = (await control('/owner-check/calls')).length;
  await call('approve_project_commands', { workspace: path, sha256: commands.sha256 });
  assert.equal((await control('/owner-check/calls')).length, asked + 1, 'the commands were approved through the owner check');
  await scriptClaude([
    role(PLANNER),
    builder('wrote src/feature.txt', [{ write_file: { path: 'src/feature.txt', text: 'fixed\n' } }]),
    role('**VERDICT: CLEAN**'),
    role('UAC-1: PASS — docs/evidence/L-1/SUMMARY.md: unit PASS\nVERDICT: ALL PASS'),
    role(PLANNER),
  ]);

  await openJobs();
  const panel = page.getByTestId('kestrum-lite-panel');
  await panel.getByTestId('lite-estimate').getByText('Worst case $14.49 at API prices (cap $25.00) · opus / sonnet · gates unit').waitFor({ timeout: 20000 });
  const form = panel.getByTestId('lite-start');
  await form.getByLabel('Title').fill('Add login');
  await form.getByLabel('Description').fill('Let people sign in.');
  await form.getByRole('button', { name: 'Run' }).click();

  const first = panel.getByTestId('lite-run').filter({ has: page.getByText('L-1', { exact: true }) });
  await first.getByText('Needs your approval').waitFor({ timeout: 60000 });
  const approval = first.getByTestId('plan-approval');
  assert.match(await approval.getByLabel('Plan').inputValue(), /Write src\/feature\.txt saying fixed/);
  assert.match(await approval.getByLabel('UAC-1').inputValue(), /the feature file says fixed/);
  await shot(page, artifacts, 'jobs-walk-awaiting');
  await checkAccessibility(page, require, '/jobs with a run awaiting approval on a real repository');
  await approval.getByRole('button', { name: 'Approve plan and build' }).click();

  await first.getByText('Committed', { exact: true }).waitFor({ timeout: 120000 });
  const outcome = await first.getByTestId('run-outcome').textContent();
  assert.match(outcome, /^Committed [0-9a-f]{12} on feat\/L-1-add-login\.$/);
  const commit = git(path, 'rev-parse', 'feat/L-1-add-login').trim();
  assert.equal(outcome, `Committed ${commit.slice(0, 12)} on feat/L-1-add-login.`);
  assert.deepEqual(
    await first.getByTestId('stage-strip').locator('li').evaluateAll((items) => items.map((li) => li.dataset.state)),
    ['done', 'done', 'done', 'done', 'done', 'done', 'done', 'done'],
  );
  assert.match(await first.getByTestId('git-state').textContent(), /^Local only: .*\. QIR never merges\.$/);
  assert.equal(await first.getByRole('button', { name: 'Push branch' }).count(), 0, 'push never offers nothing');
  await shot(page, artifacts, 'jobs-walk-committed');

  await form.getByLabel('Title').fill('Add logout');
  await form.getByRole('button', { name: 'Run' }).click();
  const second = panel.getByTestId('lite-run').filter({ has: page.getByText('L-2', { exact: true }) });
  await second.getByText('Needs your approval').waitFor({ timeout: 60000 });
  await second.getByRole('button', { name: 'Cancel L-2' }).click();
  await second.getByText('Cancelled', { exact: true }).waitFor({ timeout: 30000 });
  assert.equal(await second.getByTestId('plan-approval').count(), 0);
  assert.equal(await second.getByRole('button', { name: 'Cancel L-2' }).count(), 0);
});

test('jobs: what the fake account service lists shows with its origins, and "Cancel" sends the status it records', async () => {
  const job = (id, extra) => ({
    id,
    prompt: `Job ${id}`,
    job_type: 'chat',
    client_slug: '',
    status: 'pending',
    priority: 0,
    requires_approval: false,
    plan_json: null,
    result_json: null,
    response_text: '',
    error_message: '',
    created_at: new Date(Date.now() - 4 * 60_000).toISOString(),
    ...extra,
  });
  const listed = [
    job('job-platform', { prompt: 'Propose the spring landing page', job_type: 'qir_space_change_proposal', e2e: 0, status: 'executing', response_text: 'Drafting the proposal…' }),
    job('job-sealed', { prompt: 'c2VhbGVkIGZvciBhbm90aGVyIHBob25l', e2e: 2, status: 'awaiting_approval', requires_approval: true }),
    job('job-refused', { prompt: 'Send the invoices', e2e: 1, status: 'failed', error_message: 'Refused: this job was not sealed by a paired phone.' }),
  ];
  await control('/platform/reply', { method: 'GET', path: '/api/qir/jobs/', body: listed });
  await control('/platform/reply', { method: 'PATCH', path: '/api/qir/jobs/job-platform/status/', body: { id: 'job-platform', status: 'cancelled' } });
  await openJobs();
  const card = (id) => page.locator(`[data-testid="job-card"][data-job-id="${id}"]`);
  await card('job-platform').waitFor({ timeout: 20000 });
  assert.match(await card('job-platform').textContent(), /^Running.*4m ago.*Submitted by the Torvan platform.*Propose the spring landing page.*Drafting the proposal…/);
  assert.match(await card('job-sealed').textContent(), /^Needs approval.*From your phone · end-to-end encrypted.*Encrypted for another phone/);
  assert.match(await card('job-refused').textContent(), /^Failed.*Refused: not end-to-end encrypted by a paired phone.*Refused: this job was not sealed by a paired phone\./);
  await page.getByTestId('mobile-job-status').getByText('1 mobile job failed').waitFor();
  await page.getByTestId('job-list').scrollIntoViewIfNeeded();
  await shot(page, artifacts, 'jobs-walk-list');
  await checkAccessibility(page, require, '/jobs with the listed jobs');

  await card('job-platform').getByRole('button', { name: 'Cancel job job-platform' }).click();
  await card('job-platform').getByText('Cancelled', { exact: true }).waitFor();
  const patches = await control(`/platform/requests?method=PATCH&path=${encodeURIComponent('/api/qir/jobs/job-platform/status/')}`);
  assert.equal(patches.length, 1, 'one cancel sent');
  assert.deepEqual(patches[0].body, { status: 'cancelled' });
  assert.match(patches[0].authorization, /^Bearer \S+/, 'the cancel is an authenticated call');
});

test('nothing left loopback and no page or console error', () => {
  assert.deepEqual(problems, []);
});
