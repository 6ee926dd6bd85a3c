// The MCP Servers tab against the real program (run by qir_chat_e2e in its "owner-check" mode:
// every server switched on is confirmed by the owner-check stand-in). Real servers from
// tests/peers/mcp: server-everything added by hand, Memory from the marketplace through the
// harness's "npx" stand-in; a server whose program goes missing; a key typed into the prompt,
// read back from the keyring; a custom automation run by the shipped runner.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { CHROMIUM_ARGS, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const peers = createRequire(new URL('../peers/mcp/package.json', import.meta.url));
const { Client } = await import(pathToFileURL(peers.resolve('@modelcontextprotocol/sdk/client/index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(peers.resolve('@modelcontextprotocol/sdk/client/stdio.js')).href);
const EVERYTHING = peers.resolve('@modelcontextprotocol/server-everything/dist/index.js');
const MEMORY = peers.resolve('@modelcontextprotocol/server-memory/dist/index.js');

const address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

let browser;
let context;
let page;
const problems = [];
let work;

async function control(path) {
  const response = await fetch(`${harness}${path}`);
  return ['/vault', '/settings-file', '/npx-calls'].includes(path) ? response.text() : response.json();
}

/** One command of the running program, as the page calls it. */
async function call(command, args = {}) {
  const url = new URL(address);
  const key = url.hash.replace(/^#key=/, '');
  const response = await fetch(`${url.origin}/ipc/${command}`, { method: 'POST', headers: { 'X-QIR-Key': key, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  const value = await response.json();
  if (response.status !== 200) throw new Error(`${command}: ${value}`);
  return value;
}

/** How many tools the SDK's own client lists for a server program. */
async function sdkToolCount(script, args = []) {
  const client = new Client({ name: 'qir-e2e', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [script, ...args], stderr: 'ignore' }));
  const { tools } = await client.listTools();
  await client.close();
  return tools.length;
}

/** The pids of processes started as `program` (its file name) with `script` among their arguments. */
function processesOf(program, script) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const [first, ...rest] = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (first.split('/').at(-1) === program && rest.includes(script)) found.push(Number(name));
    } catch {
      // The process ended while the list was read.
    }
  }
  return found;
}

async function until(check, what, tries = 600) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.fail(`never happened: ${what}`);
}

// Ids of servers added by hand end in the time they were added: a row is found by its id's start.
const row = (id) => page.locator(id.startsWith('ext-') ? `[data-testid^="server-${id}-"]` : `[data-testid="server-${id}"]`);
const health = (id) => row(id).getByTestId('server-health');
const toast = (text) => page.locator('[data-toast-type]', { hasText: text });
const filter = (name) => page.getByRole('group', { name: 'Filter MCP servers by status' }).getByRole('button', { name: new RegExp(`^${name}`) });

async function openConnections() {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/connections${url.hash}`, { waitUntil: 'load' });
  await page.getByTestId('mcp-servers-tab').waitFor({ timeout: 20000 });
}

async function addByHand({ name, command, args = '', variables = [] }) {
  await page.getByRole('button', { name: 'Add Server', exact: true }).click();
  const dialog = page.getByTestId('external-server');
  await dialog.getByLabel('Name *').fill(name);
  await dialog.getByLabel('Command *').fill(command);
  await dialog.getByLabel('Arguments (space-separated)').fill(args);
  for (const [index, key] of variables.entries()) {
    await dialog.getByRole('button', { name: '+ Add' }).click();
    await dialog.getByLabel(`Variable ${index + 1} name`).fill(key);
  }
  await dialog.getByRole('button', { name: 'Add Server' }).click();
  await toast(`Added ${name} — enable it in Connections to use`).waitFor();
}

async function switchOn(id, name) {
  await filter('All').click();
  await row(id).getByRole('switch', { name: `Enable ${name}` }).click();
}

before(async () => {
  ({ work } = await control('/world'));
  browser = await chromium.launch({ executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  page = await context.newPage();
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE]);
  await guardLoopback(context, problems);
});
after(async () => {
  await browser?.close();
});

test('server-everything added by hand, and Memory from the marketplace, connect with the tools their SDK lists', async () => {
  await openConnections();
  const everythingTools = await sdkToolCount(EVERYTHING, ['stdio']);
  await addByHand({ name: 'Everything', command: 'node', args: `${EVERYTHING} stdio` });
  await switchOn('ext-everything', 'Everything');
  await toast('Everything enabled.').waitFor({ timeout: 120000 });
  await health('ext-everything').getByText(`Connected · ${everythingTools} tools`).waitFor({ timeout: 120000 });

  const memoryTools = await sdkToolCount(MEMORY);
  await page.getByRole('button', { name: 'Marketplace' }).click();
  await page.getByTestId('marketplace').getByRole('button', { name: 'Add Memory' }).click();
  await toast('Added Memory — enable it to start using').waitFor();
  assert.equal(await page.getByTestId('market-memory-mcp').count(), 0, 'an added entry leaves the marketplace');
  await page.getByTestId('marketplace').getByRole('button', { name: 'Close' }).click();
  await switchOn('memory-mcp', 'Memory');
  await health('memory-mcp').getByText(`Connected · ${memoryTools} tools`).waitFor({ timeout: 120000 });
  assert.match(await control('/npx-calls'), /^-y @modelcontextprotocol\/server-memory@2026\.8\.31$/m, 'the stand-in ran the exact version');
  assert.deepEqual(problems, []);
});

test('a killed server shows Starting… until a health check restarts it; a missing program shows Not installed and Retry', async () => {
  const bin = join(work, 'bin');
  mkdirSync(bin, { recursive: true });
  const ghost = join(bin, 'ghost-node');
  rmSync(ghost, { force: true });
  symlinkSync(process.execPath, ghost);
  await addByHand({ name: 'Ghost', command: ghost, args: `${EVERYTHING} stdio` });
  await switchOn('ext-ghost', 'Ghost');
  await health('ext-ghost').getByText(/^Connected · \d+ tools$/).waitFor({ timeout: 120000 });

  const everything = processesOf('node', EVERYTHING);
  assert.equal(everything.length, 1, 'one child runs the hand-added server');
  process.kill(everything[0], 'SIGKILL');
  await health('ext-everything').getByText('Starting…').waitFor({ timeout: 120000 });
  await call('mcp_health_check');
  await health('ext-everything').getByText(/^Connected · \d+ tools$/).waitFor({ timeout: 120000 });

  // Ghost's program goes away, then its process: the restart cannot find it.
  rmSync(ghost);
  const ghosts = processesOf('ghost-node', EVERYTHING);
  assert.equal(ghosts.length, 1, "one child runs Ghost's server");
  process.kill(ghosts[0], 'SIGKILL');
  // Health checks until one has found the process gone and failed to start it again.
  await until(async () => {
    await call('mcp_health_check').catch(() => {});
    return (await health('ext-ghost').textContent()) === 'Not installed';
  }, 'Ghost to show its program missing');
  await row('ext-ghost').getByRole('button', { name: 'Retry', exact: true }).waitFor();
  await shot(page, artifacts, 'connections-live-not-installed');
  await checkAccessibility(page, require, '/connections against the real program');
});

test('a key typed into the credential prompt is in the keyring, not in settings.json', async () => {
  await addByHand({ name: 'Keyed', command: 'node', args: `${EVERYTHING} stdio`, variables: ['API_TOKEN'] });
  await switchOn('ext-keyed', 'Keyed');
  const prompt = page.getByTestId('credential-prompt');
  await prompt.getByRole('heading', { name: 'Keyed requires credentials' }).waitFor();
  await prompt.getByLabel('Api Token').fill('tok-e2e-7f3a9c');
  await prompt.getByRole('button', { name: 'Connect' }).click();
  await toast('Credentials saved securely for Keyed').waitFor();
  await health('ext-keyed').getByText(/^Connected · \d+ tools$/).waitFor({ timeout: 120000 });
  const vault = JSON.parse(await control('/vault'));
  const entry = Object.entries(vault).find(([name]) => /^mcp\.ext-keyed-[0-9a-z]+\.API_TOKEN$/.test(name));
  assert.equal(entry?.[1], 'tok-e2e-7f3a9c');
  assert.doesNotMatch(await control('/settings-file'), /tok-e2e-7f3a9c/);
});

test('a Blank automation with one Linux tool runs through the shipped runner and writes exactly its input', async () => {
  const out = join(work, 'echo-out.txt');
  rmSync(out, { force: true });
  await page.getByRole('button', { name: 'Build Custom' }).click();
  const wizard = page.getByTestId('automation-wizard');
  await wizard.getByRole('button', { name: /^Blank \(Start from scratch\)/ }).click();
  await wizard.getByLabel('Name', { exact: true }).fill('Echo Files');
  await wizard.getByRole('button', { name: 'Next: Tools' }).click();
  await wizard.getByRole('button', { name: '+ Add Tool' }).click();
  await wizard.getByLabel('Tool Name (snake_case)').fill('write_name');
  await wizard.getByLabel('Description (what the AI sees)').fill('Writes a name to a file');
  await wizard.getByRole('button', { name: '+ Add Input' }).click();
  await wizard.getByLabel('Input 1 name').fill('name');
  await wizard.getByLabel('Linux Script', { exact: true }).fill(`printf %s "$QIR_ARG_NAME" > '${out}'`);
  await wizard.getByRole('button', { name: 'Save Tool' }).click();
  await wizard.getByRole('button', { name: 'Save Automation' }).click();
  await toast('Saved: Echo Files').waitFor();

  await switchOn('custom-echo-files', 'Echo Files');
  await health('custom-echo-files').getByText('Connected · 1 tool').waitFor({ timeout: 120000 });
  const listed = await call('mcp_list_tools', { serverId: 'custom-echo-files' });
  assert.deepEqual(
    listed.map((tool) => tool.name ?? tool.tool_name),
    ['write_name'],
  );

  const input = `it's "$(touch pwned)" & done`;
  const running = call('mcp_call_tool', { serverId: 'custom-echo-files', toolName: 'write_name', argumentsJson: JSON.stringify({ name: input }) });
  // The call waits for the owner's approval, asked on the chat.
  await page.getByRole('link', { name: 'Chat', exact: true }).click();
  const card = page.getByTestId('approval-card');
  await card.waitFor({ timeout: 20000 });
  await card.getByRole('button', { name: 'Approve' }).click();
  const result = await running;
  assert.equal(result.is_error, false);
  assert.equal(readFileSync(out, 'utf8'), input);
  assert.equal(existsSync(join(work, 'pwned')), false);
  assert.deepEqual(problems, []);
});
