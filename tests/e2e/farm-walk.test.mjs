// The AI Farm against the real program (run by qir_chat_e2e): a git repository made by script
// inside the granted folder and registered as a workspace, analysed by the hosted engine (the
// harness's fake model API answers a proposals list), one proposal built as a background task,
// followed by the farm's runs, Mission Control and "Outputs" to its end; then an analysis whose
// engine finds nothing worth doing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { callProgram, keyOf } from './program-bridge.mjs';
import { textStream } from './model-stream.mjs';
import { launchChromium, checkAccessibility, guardLoopback, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp)');

let browser;
let context;
let page;
let project;
const problems = [];

const PROPOSALS = [
  { id: 'guard-empty', title: 'Guard the parser against empty input', rationale: 'parse("") throws on the first token.', category: 'bug', effort: 'small', risk: 'low', files: ['src/parse.js'] },
  { id: 'lexer-tests', title: 'Cover the lexer with tests', rationale: 'No test touches src/parse.js.', category: 'test', effort: 'medium', risk: 'low', files: [] },
];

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

/** The program's event stream as text, collected until `stop()`. */
function listenEvents() {
  const url = new URL(address);
  const controller = new AbortController();
  const seen = { text: '' };
  const reading = (async () => {
    const response = await fetch(`${url.origin}/events`, { headers: { 'X-QIR-Key': keyOf(address) }, signal: controller.signal });
    const decoder = new TextDecoder();
    for await (const chunk of response.body) seen.text += decoder.decode(chunk, { stream: true });
  })().catch(() => undefined);
  return { seen, stop: async () => (controller.abort(), reading) };
}

before(async () => {
  ({ url: address, path: project } = await control('/workspace', { name: 'parser' }));
  assert.ok(address && project, 'the program started with the project registered');
  mkdirSync(join(project, 'src'), { recursive: true });
  git(project, 'init', '-q', '-b', 'main');
  writeFileSync(join(project, 'src', 'parse.js'), 'export function parse(text) {\n  return text.split(" ")[0].trim();\n}\n');
  git(project, 'add', '.');
  git(project, 'commit', '-q', '-m', 'Add the parser');
  // Code mode is a preference the Settings Features tab turns on; here it is set as that tab would.
  const settings = JSON.parse((await call('load_qir_settings')) || '{}');
  await call('save_qir_settings', { settingsJson: JSON.stringify({ ...settings, codeMode: true }) });

  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  watchProblems(page, problems);
});

after(async () => {
  await browser?.close();
});

test('the project is analysed by the hosted engine and its proposals are ranked', async () => {
  const url = new URL(address);
  await page.goto(`${url.origin}/${url.hash}`, { waitUntil: 'load' });
  const rail = page.getByTestId('nav-rail');
  await rail.getByRole('button', { name: 'Expand Build navigation' }).click();
  await rail.getByRole('link', { name: 'AI Farm' }).click();
  await page.getByTestId('farm-view').waitFor();
  await page.getByRole('combobox', { name: 'Workspace' }).locator('option', { hasText: project }).waitFor({ state: 'attached' });
  await page.getByRole('checkbox', { name: /Ask every available engine/ }).uncheck();
  await page.getByRole('combobox', { name: 'Build with' }).selectOption('anthropic');
  await control('/llm/push', { chunks: textStream([JSON.stringify(PROPOSALS)]) });
  await page.getByRole('button', { name: 'Analyze project' }).click();
  await page.getByRole('heading', { name: 'Proposed work — 2 ranked by consensus, then value' }).waitFor({ timeout: 30000 });
  const first = page.getByTestId('farm-proposal').first();
  assert.match(await first.textContent(), /^1Guard the parser against empty inputbugsmall effortlow risk/);
  const asked = (await control('/llm/requests')).at(-1);
  assert.match(JSON.stringify(asked), /Return ONLY a JSON array/);
});

test('"Build it" with the Anthropic API starts a task that the runs, Mission Control and "Outputs" follow to its end', async () => {
  const events = listenEvents();
  await control('/llm/push', { chunks: textStream(['Guarded the parser against empty input; the tests pass.']) });
  const first = page.getByTestId('farm-proposal').first();
  await first.getByRole('button', { name: /^Build it/ }).click();
  for (let i = 0; i < 400 && !events.seen.text.includes('event: bg-task-created'); i++) await new Promise((done) => setTimeout(done, 25));
  assert.match(events.seen.text, /event: bg-task-created\ndata: [^\n]*"task_type":"ai_farm"/);
  const runs = page.getByTestId('farm-runs');
  await runs.getByText('Guard the parser against empty input').waitFor({ timeout: 30000 });
  await first.getByTestId('build-state').getByText('✓ done').waitFor({ timeout: 60000 });
  await runs.getByText('✓').waitFor();
  await events.stop();
  await shot(page, artifacts, 'farm-walk-runs');
  await checkAccessibility(page, require, 'the AI Farm with a finished build');

  await page.getByTestId('nav-rail').getByRole('link', { name: 'Chat' }).click();
  const mission = page.getByTestId('mission-control');
  await mission.getByText(/1 done/).waitFor();
  const row = mission.getByTestId('mission-task');
  assert.match(await row.textContent(), /Farm: Guard the parser against empty inputCloudparser/);
  await row.getByRole('button', { name: 'View result' }).click();
  await row.getByTestId('mission-result').getByText(/Guarded the parser/).waitFor();
  await page.getByTestId('outputs').getByText('Ready').waitFor();
  await shot(page, artifacts, 'farm-walk-mission-control');
});

test('an engine that answers the empty array it was asked for is told as nothing worth proposing', async () => {
  await page.getByTestId('nav-rail').getByRole('link', { name: 'AI Farm' }).click();
  await page.getByTestId('farm-view').waitFor();
  await page.getByRole('combobox', { name: 'Workspace' }).locator('option', { hasText: project }).waitFor({ state: 'attached' });
  await control('/llm/push', { chunks: textStream(['[]']) });
  await page.getByRole('button', { name: 'Analyze project' }).click();
  await page.getByText('QIR reviewed the project and did not find anything it considers worth proposing right now.').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('farm-proposal').count(), 0);
  assert.equal(await page.getByText(/No engine produced a readable analysis/).count(), 0);
});

test('nothing left loopback and no page or console error on /farm', () => {
  assert.deepEqual(problems, []);
});
