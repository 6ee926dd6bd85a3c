// The automations view against the real program (run by qir_chat_e2e in its "owner-check"
// mode): an automation whose MCP action changes something, on the reference memory server
// from tests/peers/mcp, is saved through the owner check's stand-in, runs, and a declined
// check leaves the editor with the user's fields.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { callProgram, keyOf } from './program-bridge.mjs';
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
let memoryFile;

const ARGUMENTS = '{"entities": [{"name": "Ada", "entityType": "person", "observations": ["wrote the first program"]}]}';
const DEFINITION = {
  name: 'Remember Ada',
  description: '',
  enabled: true,
  site: '',
  trigger: { type: 'event', config: { event: 'new_lead' } },
  actions: [{ type: 'mcp_tool', config: { server_id: 'memory', tool: 'create_entities', args: ARGUMENTS } }],
};

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const call = (command, args) => callProgram(address, command, args);

/** Waits until the memory server is live: its tool is then judged as one that changes something. */
async function memoryLive() {
  let summary = '';
  for (let i = 0; i < 300; i++) {
    const preview = await call('preview_automation_consent', { id: null, data: JSON.stringify(DEFINITION) });
    if (preview.manifest.entries[0]?.run_mode === 'consented') return;
    summary = preview.manifest.entries[0]?.summary ?? '';
    await new Promise((done) => setTimeout(done, 100));
  }
  assert.fail(`the memory server never came up: ${summary}; status ${JSON.stringify(await call('mcp_get_status').catch((e) => String(e)))}`);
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

async function openAutomations() {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/automations${url.hash}`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Automations', level: 1 }).first().waitFor({ timeout: 20000 });
}

const editor = () => page.getByTestId('automation-editor');
const card = (name) => page.getByTestId('automation-card').filter({ hasText: name });

before(async () => {
  ({ memory_file: memoryFile, url: address } = await control('/mcp/memory', {}));
  assert.ok(address, 'the program started with the memory server');
  await memoryLive();
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // Besides a refusal's network line, the restart drops the page's event stream.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
});

after(async () => {
  await browser?.close();
});

test('an automation that changes something on the memory server is approved through the owner check', async () => {
  await openAutomations();
  await page.getByRole('button', { name: '+ New Automation' }).click();
  const form = editor();
  await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Remember Ada');
  await form.getByRole('button', { name: /^Event/ }).click();
  await form.getByLabel('Event Type').selectOption('new_lead');
  await form.getByLabel('Action 1 type').selectOption('mcp_tool');
  await form.getByLabel('MCP Server (action 1)').selectOption('memory');
  await form.getByText('Connected to Memory').waitFor();
  await form.getByLabel('Tool Name (action 1)').fill('create_entities');
  await form.getByLabel('Arguments (JSON) (action 1)').fill(ARGUMENTS);
  await form.getByTestId('manifest-entry').getByText('Changes something · runs without asking once you approve').waitFor({ timeout: 20000 });
  await form.getByText('Saving asks for your password.', { exact: false }).waitFor();
  await shot(page, artifacts, 'automations-walk-editor');
  await checkAccessibility(page, require, 'the automation editor with a real manifest');
  const prompts = (await control('/owner-check/calls')).length;
  await form.getByRole('button', { name: 'Approve and create' }).click();
  await page.getByText('Created: Remember Ada').waitFor({ timeout: 20000 });
  const calls = await control('/owner-check/calls');
  assert.equal(calls.length, prompts + 1);
  assert.match(calls.at(-1), /let the automation "Remember Ada" run on its own, without asking: create_entities on memory with /);
  await card('Remember Ada').getByTestId('consent-badge').getByText('Approved to run on its own').waitFor({ timeout: 20000 });
});

test('"Run now" sends "automation-run" and the run shows as a success', async () => {
  const events = listenEvents();
  await card('Remember Ada').getByRole('button', { name: 'Run Remember Ada now' }).click();
  await page.getByText('Automation executed').waitFor({ timeout: 30000 });
  for (let i = 0; i < 400 && !/event: automation-run\ndata: [^\n]*"status":"completed"/.test(events.seen.text); i++) await new Promise((done) => setTimeout(done, 25));
  await events.stop();
  assert.match(events.seen.text, /event: automation-run\ndata: [^\n]*"status":"completed"/);
  assert.match(readFileSync(memoryFile, 'utf8'), /"name":"Ada"/);
  await card('Remember Ada').getByRole('button', { name: /^Remember Ada/ }).click();
  await card('Remember Ada').getByRole('button', { name: 'Refresh' }).click();
  await card('Remember Ada').getByTestId('run-history').getByText('Success').waitFor({ timeout: 20000 });
  assert.match(await card('Remember Ada').getByTestId('automation-summary').textContent(), /1 run/);
});

test('a declined owner check shows "Not saved: …" and keeps the fields', async () => {
  ({ url: address } = await control('/restart', { ownerAnswer: 'no' }));
  await memoryLive();
  await openAutomations();
  await card('Remember Ada').getByRole('button', { name: 'Edit Remember Ada' }).click();
  const form = editor();
  await form.getByRole('heading', { name: 'Edit Automation' }).waitFor();
  const changed = ARGUMENTS.replace('wrote the first program', 'translated Menabrea');
  await form.getByLabel('Arguments (JSON) (action 1)').fill(changed);
  const save = form.getByRole('button', { name: 'Approve and save' });
  await save.waitFor({ timeout: 20000 });
  await save.click();
  await form.getByTestId('save-error').getByText(/^Not saved: /).waitFor({ timeout: 20000 });
  assert.equal(await form.getByLabel('Arguments (JSON) (action 1)').inputValue(), changed);
  assert.equal(await form.getByRole('textbox', { name: 'Name', exact: true }).inputValue(), 'Remember Ada');
  const stored = (await call('get_automations')).find((a) => a.name === 'Remember Ada');
  assert.match(JSON.stringify(stored.actions), /wrote the first program/, 'nothing was saved');
});

test('nothing left loopback and no page or console error on /automations', () => {
  assert.deepEqual(problems, []);
});
