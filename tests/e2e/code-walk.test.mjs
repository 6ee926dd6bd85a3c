// The code view against the real program, tried as a new user would (run by qir_chat_e2e in
// its "owner-check" mode: the program's owner check is the test stand-in, told how to answer
// at each restart). The projects are real git repositories and folders made by script in the
// user's home, where the in-page folder picker browses.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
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
let projects;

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

async function openCode(path = '/code') {
  const url = new URL(address);
  // The same address again would only move to its fragment: start from a blank page.
  await page.goto('about:blank');
  await page.goto(`${url.origin}${path}${url.hash}`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Code Workspaces' }).waitFor({ timeout: 20000 });
}

async function restart(body = {}) {
  const { url } = await control('/restart', body);
  assert.ok(url, 'the program started again');
  address = url;
}

const card = (name) => page.getByTestId('workspace-card').filter({ hasText: `/projects/${name}` });
const tab = (name) => page.getByRole('tab', { name, exact: true });

async function pickFolder(name) {
  await page.getByRole('button', { name: 'Choose project folder' }).click();
  const picker = page.getByRole('dialog', { name: 'Select project folder' });
  await picker.getByRole('button', { name: 'projects', exact: true }).dblclick();
  await picker.getByRole('button', { name, exact: true }).click();
  await picker.getByRole('button', { name: 'Choose folder' }).click();
  await page.getByText(join(projects, name)).waitFor();
}

before(async () => {
  const world = await control('/world');
  // The data folder is <home>/data/com.torvan.qirdesktop; the picker browses the home.
  const home = resolve(world.data, '..', '..');
  projects = join(home, 'projects');
  const parser = join(projects, 'parser');
  mkdirSync(join(parser, 'src'), { recursive: true });
  git(parser, 'init', '-q', '-b', 'main');
  writeFileSync(join(parser, 'a.txt'), 'alpha\n');
  writeFileSync(join(parser, 'gone.txt'), 'to be deleted\n');
  git(parser, 'add', '.');
  git(parser, 'commit', '-q', '-m', 'First commit');
  writeFileSync(join(parser, 'src', 'parse.ts'), 'export function parse(text: string) {\n  return text.split(" ");\n}\n');
  git(parser, 'add', '.');
  git(parser, 'commit', '-q', '-m', 'Add the parser');
  // Uncommitted: a rename, a deletion and a new file.
  git(parser, 'mv', 'a.txt', 'renamed.txt');
  rmSync(join(parser, 'gone.txt'));
  writeFileSync(join(parser, 'new.txt'), 'untracked\n');
  mkdirSync(join(projects, 'notes'), { recursive: true });
  writeFileSync(join(projects, 'notes', 'ideas.md'), '# Ideas\n');
  mkdirSync(join(projects, 'third'), { recursive: true });

  // Code mode is a preference the Settings Features tab turns on; here it is set as that tab would.
  const settings = JSON.parse((await call('load_qir_settings')) || '{}');
  await call('save_qir_settings', { settingsJson: JSON.stringify({ ...settings, codeMode: true }) });

  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // Besides a refusal's network line, the restarts the walk asks for drop the page's event
  // stream and refuse its reconnection attempts until the program is back.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
});

after(async () => {
  await browser?.close();
});

test('a new user adds a git project through the folder picker and the owner check', async () => {
  // The owner's prompt stays open until the test lets it answer.
  await restart({ ownerAnswer: 'delay' });
  await openCode();
  await page.getByText('Bring your projects into QIR').waitFor();
  await page.getByRole('button', { name: 'Add a project' }).click();
  await pickFolder('parser');
  await page.getByRole('button', { name: 'Add Project', exact: true }).click();
  const banner = page.getByTestId('device-check-banner');
  await banner.waitFor();
  assert.match(await banner.textContent(), new RegExp(`add ${join(projects, 'parser').replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} as a workspace`));
  await control('/owner-check/gate', {});
  await page.getByText('Added workspace: parser').waitFor();
  await card('parser').getByText('main', { exact: true }).waitFor();
  await card('parser').getByText('uncommitted changes').waitFor();
  assert.equal((await control('/owner-check/calls')).length, 1);
  await page.getByText('2 commits', { exact: true }).waitFor();
});

test('Changes lists a renamed, an untracked and a deleted file; a commit shows its patch', async () => {
  await tab('Changes 3').click();
  const rows = page.getByTestId('changed-files');
  for (const [path, status] of [
    ['renamed.txt', 'renamed'],
    ['new.txt', 'untracked'],
    ['gone.txt', 'deleted'],
  ]) {
    await rows.getByText(path, { exact: false }).first().waitFor();
    assert.match(await rows.getByRole('listitem').filter({ hasText: path }).first().textContent(), new RegExp(status));
  }
  await tab('Git History').click();
  await page.getByRole('button', { name: /Add the parser/ }).click();
  const panel = page.getByTestId('commit-panel');
  await panel.getByText('1 file changed').waitFor();
  await panel.locator('.qir-diff-line.is-add', { hasText: 'export function parse' }).waitFor();
  await shot(page, artifacts, 'code-walk-commit');
  await checkAccessibility(page, require, 'the code view with a real commit');
});

test('Sync after a new commit replaces the commits and the branches', async () => {
  const parser = join(projects, 'parser');
  writeFileSync(join(parser, 'src', 'lex.ts'), 'export const lex = 1;\n');
  git(parser, 'add', 'src/lex.ts');
  git(parser, 'commit', '-q', '-m', 'Add the lexer');
  git(parser, 'branch', 'feature/lexer');
  await card('parser').getByRole('button', { name: 'Sync parser' }).click();
  await page.getByText('3 commits', { exact: true }).waitFor();
  await page.getByRole('button', { name: /Add the lexer/ }).waitFor();
  // The branches are read beside the commits and may come a moment later.
  await page.getByTestId('branch-line').filter({ hasText: /main \(2 branches\)/ }).waitFor();
});

test('CLAUDE.md is created from its template, edited and saved to disk', async () => {
  await tab('Config Files').click();
  await page.getByRole('button', { name: '+ Create CLAUDE.md' }).click();
  const editor = page.getByRole('textbox', { name: 'Contents of CLAUDE.md' });
  await editor.waitFor();
  assert.match(await editor.inputValue(), /^# Project Instructions for Claude\n/);
  await editor.fill('# Parser\n\nSplit on spaces; keep it small.\n');
  await page.getByTestId('config-editor').getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved CLAUDE.md').waitFor();
  assert.equal(readFileSync(join(projects, 'parser', 'CLAUDE.md'), 'utf8'), await editor.inputValue());
  await page.getByRole('button', { name: 'Editing CLAUDE.md' }).waitFor();
});

test('a plain folder is added, initialised as a repository, then listed', async () => {
  await page.getByRole('button', { name: 'Add a project' }).click();
  await pickFolder('notes');
  await page.getByRole('button', { name: 'Add Project', exact: true }).click();
  await page.getByText('Added workspace: notes').waitFor();
  await card('notes').getByText('Not a git repository').waitFor();
  await tab('Git History').click();
  await page.getByText('This project is not a git repository.').waitFor();
  assert.match(await page.getByTestId('code-workspace-status').textContent(), /Initialize Git before starting managed builds/);
  await page.getByRole('button', { name: 'Initialize git repository' }).click();
  // A branch with no commit has no history for git to read: its own failure is shown.
  await page.getByText('Git history could not be read.').waitFor();
  assert.match(await page.getByTestId('read-failure').textContent(), /does not have any commits yet/);
  await tab('Changes 1').click();
  await page.getByTestId('changed-files').getByText('ideas.md').waitFor();
});

test('a hidden project stays hidden after a restart and is gone from the rail only', async () => {
  await card('notes').getByRole('button', { name: 'Hide notes' }).click();
  await card('notes').getByRole('button', { name: 'Show notes' }).waitFor();
  await restart();
  await openCode();
  await card('notes').getByRole('button', { name: 'Show notes' }).waitFor();
  const rail = page.getByTestId('nav-rail');
  await rail.getByRole('region', { name: 'parser' }).waitFor();
  assert.equal(await rail.getByRole('region', { name: 'notes' }).count(), 0);
});

test('Remove, then Undo, brings the project back active', async () => {
  await card('parser').getByRole('button', { name: /^parser/ }).click();
  await page.getByText('3 commits', { exact: true }).waitFor();
  const calls = (await control('/owner-check/calls')).length;
  await card('parser').getByRole('button', { name: 'Remove parser' }).click();
  await card('parser').getByRole('button', { name: 'Remove workspace' }).click();
  await page.getByText('parser was removed from QIR. Files remain on disk.').waitFor();
  await page.getByRole('button', { name: 'Undo' }).click();
  await card('parser').waitFor();
  assert.equal(await card('parser').getAttribute('aria-current'), 'true');
  assert.equal((await control('/owner-check/calls')).length, calls + 1, 'restoring asks the owner again');
  const stored = JSON.parse(await call('load_workspaces'));
  assert.equal(stored.workspaces.find((w) => w.path === join(projects, 'parser'))?.id, stored.activeWorkspaceId);
});

test('a declined owner check leaves the stored workspaces as they were, and the form open with its folder', async () => {
  // The owner's next answers change without a restart: nothing here needs a fresh program.
  await control('/owner-check/answer', { answer: 'no' });
  await openCode();
  const before = await call('load_workspaces');
  await page.getByRole('button', { name: 'Add a project' }).click();
  await pickFolder('third');
  const form = page.getByRole('form', { name: 'Add Project' });
  await form.getByLabel('Display name').fill('Third one');
  await form.getByRole('button', { name: 'Add Project', exact: true }).click();
  await page.getByText(/^Workspace not added\. /).waitFor();
  assert.equal(await call('load_workspaces'), before);
  assert.equal(await card('third').count(), 0);
  // Nothing chosen is lost: the same folder can be added once the owner agrees.
  await form.getByText(join(projects, 'third'), { exact: true }).waitFor();
  assert.equal(await form.getByLabel('Display name').inputValue(), 'Third one');
  assert.equal(await form.getByRole('button', { name: 'Add Project', exact: true }).isEnabled(), true);
});

test('the code graph: no engine to download in this build, said before any click; then an extraction with progress, counts and a query', async () => {
  await control('/owner-check/answer', { answer: 'yes' });
  await openCode('/code?tab=graph');
  const unavailable = page.getByTestId('graph-engine-unavailable');
  await unavailable.waitFor();
  const said = await unavailable.textContent();
  const byHand = /This build publishes no Nodrix engine to download; install it by hand as (.*qir-nodrix)\./.exec(said);
  assert.ok(byHand, said);
  assert.doesNotMatch(said, /~40 MB/);
  assert.equal(await page.getByRole('button', { name: 'Download Nodrix engine' }).count(), 0);

  // The user does as the sentence says.
  await control('/nodrix/install', {
    path: byHand[1],
    graph: {
      nodes: [
        { id: 'parse', label: 'parse', file_type: 'function' },
        { id: 'Lexer', label: 'Lexer', file_type: 'class' },
        { id: 'lex.ts', label: 'lex.ts', file_type: 'module' },
      ],
      edges: [
        { source: 'parse', target: 'Lexer', relation: 'calls' },
        { source: 'lex.ts', target: 'parse', relation: 'imports' },
      ],
    },
  });
  await control('/nodrix/hold', {});
  await openCode('/code?tab=graph');
  await page.getByRole('button', { name: 'Generate Code Graph' }).click();
  await page.getByTestId('graph-progress').getByText('Starting code graph extraction…').waitFor();
  await control('/nodrix/release', {});
  const graph = page.getByTestId('code-graph');
  await graph.waitFor({ timeout: 20000 });
  assert.match(await graph.textContent(), /Entities3Connections2Types3/);
  await page.getByRole('textbox', { name: 'Question about the code graph' }).fill('what calls parse?');
  await page.keyboard.press('Enter');
  await page.getByTestId('query-result').getByText('answer to what calls parse?').waitFor();
  await shot(page, artifacts, 'code-walk-graph');
  await checkAccessibility(page, require, 'the code graph of a real project');
});

test('nothing left loopback and no page or console error on /code', () => {
  assert.deepEqual(problems, []);
});
