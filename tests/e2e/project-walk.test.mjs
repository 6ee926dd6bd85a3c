// The project cards of /code against the real program (run by qir_chat_e2e in its
// "owner-check" mode: the owner check is the test stand-in, told how to answer at each
// restart). The repositories are made by script inside the granted work folder; the full
// pipeline's files (active tickets, machine profile, a stand-in `kestrum`) in the home folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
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
let home;
const problems = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const call = (command, args) => callProgram(address, command, args);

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

/** A git repository with a Node package, one commit, registered as the active workspace. */
async function nodeProject(name) {
  const { url, path } = await control('/workspace', { name });
  address = url;
  write(join(path, 'package.json'), JSON.stringify({ name, private: true, scripts: { dev: 'node server.js', test: 'node --test' } }, null, 2));
  write(join(path, 'server.js'), 'console.log("hi");\n');
  git(path, 'init', '-q', '-b', 'main');
  git(path, 'add', '.');
  git(path, 'commit', '-q', '-m', 'First commit');
  return path;
}

async function restart(body = {}) {
  const { url } = await control('/restart', body);
  assert.ok(url, 'the program started again');
  address = url;
}

async function openCode() {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/code${url.hash}`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Code Workspaces' }).waitFor({ timeout: 20000 });
}

const setupCard = () => page.getByTestId('project-setup-card').first();
const wizard = () => page.getByTestId('setup-wizard');
const next = () => wizard().getByRole('button', { name: 'Next', exact: true });

/** From "Set up my project" to the review step, filling only what a step asks for. */
async function walkToReview() {
  await setupCard().getByRole('button', { name: 'Set up my project' }).click();
  await wizard().getByText('What QIR found in this folder').waitFor();
  for (const step of ['git', 'local', 'tests', 'deploy', 'review']) {
    await next().click();
    await wizard().getByTestId(`setup-step-${step}`).waitFor();
    // Nothing in these folders tells how they are deployed: the user says so.
    if (step === 'deploy') await wizard().getByRole('combobox', { name: 'How it is deployed' }).selectOption('none');
  }
}

before(async () => {
  const world = await control('/world');
  home = resolve(world.data, '..', '..');
  const settings = JSON.parse((await call('load_qir_settings')) || '{}');
  await call('save_qir_settings', { settingsJson: JSON.stringify({ ...settings, codeMode: true }) });
  await restart({ ownerAnswer: 'yes' });
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1440, height: 1100 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // Besides a refusal's network line, the restarts drop the page's event stream and refuse its
  // reconnection attempts until the program is back.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
});

after(async () => {
  await browser?.close();
});

test('a Node repository from "Set up my project" to a saved project.yml and approved commands', async () => {
  const shop = await nodeProject('shop');
  await openCode();
  await setupCard().getByText('Not set up').waitFor();
  // No installed pack brings a preset for this repository, so the presets card stays away.
  assert.deepEqual(await call('kestrum_presets_list', { workspace: shop }), []);
  assert.equal(await page.getByTestId('preset-row').count(), 0);
  assert.equal(await page.getByTestId('project-cards').getByTestId('not-available').count(), 0);
  await walkToReview();
  const w = wizard();
  await w.getByRole('button', { name: '1. Your project' }).click();
  assert.match(await w.textContent(), /Node\.js main stack · package\.json/);
  assert.match(await w.getByTestId('tool-node').textContent(), /Found.*\/usr\/bin\/node/);
  assert.match(await w.getByTestId('tool-php').textContent(), /Missing.*Not needed for what you chose\./);
  await checkAccessibility(page, require, 'the set-up wizard on a real repository');
  await w.getByRole('button', { name: '6. Review and save' }).click();

  const review = w.getByTestId('setup-step-review');
  await review.getByText('A new file.').waitFor();
  const added = await review.getByTestId('line-diff').locator('[data-kind="add"]').allTextContents();
  await shot(page, artifacts, 'project-walk-review');
  const calls = (await control('/owner-check/calls')).length;
  await review.getByRole('button', { name: 'Save to project.yml' }).click();
  const approve = w.getByTestId('setup-approve');
  await approve.getByText(/^Saved\. The start command and tests/).waitFor();
  const file = readFileSync(join(shop, '.torvan', 'project.yml'), 'utf8');
  assert.deepEqual(
    added.map((line) => line.replace(/^\+ /, '')),
    file.replace(/\n$/, '').split('\n'),
    'the added lines of the preview are the file as written',
  );
  const prompts = await control('/owner-check/calls');
  assert.equal(prompts.length, calls + 1);
  assert.match(prompts.at(-1), /save the Kestrum Lite set-up in ".*shop\/\.torvan\/project\.yml" \(new file\)/);
  await setupCard().getByText('Set up for Kestrum Lite').waitFor();

  // The file changes on disk before the owner approves: the approval is refused and the card
  // shows what the file declares now.
  const embedded = approve.getByTestId('project-commands-card');
  await embedded.getByText('Needs approval').waitFor();
  writeFileSync(join(shop, '.torvan', 'project.yml'), file.replace('npm test', 'npm test -- --runInBand'));
  await embedded.getByRole('button', { name: 'Approve these commands' }).click();
  await embedded.getByTestId('commands-error').getByText(/^Nothing was approved\. /).waitFor();
  await embedded.getByText('npm test -- --runInBand').waitFor();
  await embedded.getByText('Needs approval').waitFor();

  const beforeApproval = (await control('/owner-check/calls')).length;
  await embedded.getByRole('button', { name: 'Approve these commands' }).click();
  await embedded.getByText('Approved', { exact: true }).waitFor();
  assert.equal((await control('/owner-check/calls')).length, beforeApproval + 1, 'the approval asked the owner');
  await approve.getByRole('button', { name: 'Finish' }).click();
  await approve
    .getByText(/^(Kestrum Lite is ready for this project\.|Saved, but Kestrum Lite can't start yet:|QIR could not check Kestrum Lite for this folder: )/)
    .first()
    .waitFor();
  await approve.getByRole('button', { name: 'Open Kestrum Lite' }).waitFor();
  await shot(page, artifacts, 'project-walk-approve');
  await checkAccessibility(page, require, 'the approve step on a real repository');
});

test('a declined save leaves no file and says why', async () => {
  const blog = await nodeProject('blog');
  // The owner's next answers change without a restart: the project's own start is fresh enough.
  // Once told, they hold over a restart's too.
  await control('/owner-check/answer', { answer: 'no' });
  try {
    await openCode();
    await walkToReview();
    await wizard().getByTestId('setup-step-review').getByText('A new file.').waitFor();
    await wizard().getByRole('button', { name: 'Save to project.yml' }).click();
    await wizard().getByTestId('save-error').getByText(/^Nothing was written\. Not saved: /).waitFor();
    await wizard().getByTestId('setup-step-review').waitFor();
    assert.equal(existsSync(join(blog, '.torvan', 'project.yml')), false);
  } finally {
    await control('/owner-check/answer', { answer: 'yes' });
  }
});

test('a preset from an installed pack, applied with one tick, writes its files and its commands wait for approval', async () => {
  // A skill pack carrying a project preset, installed as a pack folder in the data folder.
  const { data } = await control('/world');
  const preset = {
    id: 'site',
    name: 'Site basics',
    version: '1.0.0',
    rules: 'Keep every change small.',
    files: [{ path: 'docs/guide.md', content: 'How we work on this site.\n' }],
    project_yml: { tests: [{ name: 'unit', command: 'npm test' }] },
  };
  write(join(data, 'skill-packs', 'site-pack', 'manifest.json'), JSON.stringify({ id: 'site-pack', name: 'Site Pack', description: 'Basics for a site', kestrum_preset: preset }, null, 2));
  const site = await nodeProject('site');
  // A project file that declares no commands yet: the commands card has nothing to show.
  write(join(site, '.torvan', 'project.yml'), 'name: "site"\n');
  await restart({ ownerAnswer: 'yes' });
  await openCode();

  const card = page.getByTestId('project-presets-card');
  await card.getByTestId('preset-row').getByText('Site basics').waitFor();
  assert.equal(await page.getByTestId('project-commands-card').count(), 0, 'no commands declared: the commands card stays away');
  await card.getByRole('button', { name: 'Preview Site basics' }).click();
  const plan = card.getByTestId('preset-plan');
  await plan.getByText('Review Site basics 1.0.0 before QIR writes anything').waitFor();
  const apply = plan.getByRole('button', { name: 'Apply preset' });
  await plan.getByTestId('plan-commands').getByText('npm test').waitFor();
  await plan.getByRole('checkbox', { name: 'Add these commands to my project.yml' }).check();
  assert.match(await plan.getByTestId('plan-footer').textContent(), /^3 files to write · fingerprint [0-9a-f]{12}$/);
  const calls = (await control('/owner-check/calls')).length;
  await apply.click();
  const result = card.getByTestId('apply-result');
  await result.getByText('Wrote 3 files.').waitFor();
  assert.equal((await control('/owner-check/calls')).length, calls + 1, 'the apply asked the owner');
  assert.equal(readFileSync(join(site, 'docs', 'guide.md'), 'utf8'), 'How we work on this site.\n');
  assert.match(readFileSync(join(site, '.torvan', 'project.yml'), 'utf8'), /unit: "?npm test"?/);
  assert.ok(existsSync(join(site, '.torvan', 'rules', 'preset-site.md')), 'the rules file is written');

  // The apply added a command: the commands card reads its status again and asks for approval.
  const commands = page.getByTestId('project-commands-card');
  await commands.getByText('Needs approval').waitFor();
  await commands.getByText('npm test', { exact: true }).waitFor();
  await shot(page, artifacts, 'project-walk-preset-applied');
});

test('a full-pipeline repository shows its tickets, gates and criteria, and opens the report', async () => {
  const { url, path } = await control('/workspace', { name: 'store' });
  address = url;
  const repo = realpathSync(path);
  git(repo, 'init', '-q', '-b', 'main');
  write(join(repo, '.torvan', 'project.yml'), 'name: "Store"\nprofile: full\nstack: nextjs\ngitlab:\n  path: team/store\n');
  write(join(repo, 'docs', 'acceptance', '7-login.md'), '- UAC-1: signs in\n- UAC-2: signs out\nUAC-1: PASS\n');
  write(
    join(repo, 'docs', 'evidence', '7', 'results.json'),
    JSON.stringify({
      schema: 1,
      ticket: '7',
      branch: 'feat/7-login',
      when: '2026-12-18 10:00',
      results: [
        { step: 'unit', status: 'PASS', seconds: 1.5, cmd: 'npm test', exit: 0, tail: ['ok'] },
        { step: 'e2e', status: 'FAIL', seconds: 20, cmd: 'npx playwright test', exit: 1, tail: ['1 failed'] },
      ],
    }),
  );
  write(join(repo, 'docs', 'evidence', '7', 'SUMMARY.md'), '# #7\nUAC-1: PASS\nUAC-2: FAIL\n');
  write(join(repo, 'docs', 'evidence', '7', 'playwright-report', 'index.html'), '<!doctype html><title>Playwright Test Report</title>\n');
  write(join(home, '.torvan', 'active.json'), JSON.stringify({ [repo]: [{ iid: 7, slug: 'login', title: 'Log in' }] }));
  write(join(home, '.torvan', 'machine.yml'), 'machine: test\n');
  write(join(home, '.local', 'bin', 'kestrum'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(home, '.local', 'bin', 'kestrum'), 0o755);
  // The pipeline tool is looked up at most once a minute: a new start finds it at once.
  await restart();
  await openCode();
  const panel = page.getByTestId('pipeline-panel');
  await panel.getByText('Store · nextjs · team/store').waitFor();
  // The full pipeline's repository is not one for Kestrum Lite's set-up.
  assert.equal(await page.getByTestId('project-setup-card').count(), 0);
  const ticket = panel.getByTestId('ticket');
  assert.match(await ticket.textContent(), /#7 Log in/);
  await ticket.click();
  const evidence = panel.getByTestId('evidence');
  await evidence.getByRole('table', { name: 'Gates' }).getByText('npx playwright test').waitFor();
  assert.equal(await evidence.getByRole('table', { name: 'Gates' }).locator('tr[data-status="FAIL"]').count(), 1);
  const criteria = evidence.getByRole('table', { name: 'Acceptance criteria' });
  await criteria.getByText('signs out').waitFor();
  await shot(page, artifacts, 'project-walk-evidence');
  await checkAccessibility(page, require, 'the full-pipeline panel on a real repository');
  await evidence.getByRole('button', { name: 'Open Playwright report' }).click();
  const report = join(repo, 'docs', 'evidence', '7', 'playwright-report', 'index.html');
  for (let i = 0; i < 400 && !(await control('/opened')).includes(report); i++) await new Promise((done) => setTimeout(done, 25));
  assert.ok((await control('/opened')).includes(report), 'the recording xdg-open was asked for the report');
});

test('nothing left loopback and no page or console error', () => {
  assert.deepEqual(problems, []);
});
