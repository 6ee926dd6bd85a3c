// The MCP Servers tab against the real program (run by qir_chat_e2e in its "owner-check" mode:
// every server switched on is confirmed by the owner-check stand-in). Real servers from
// tests/peers/mcp: server-everything added by hand, Memory from the marketplace through the
// harness's "npx" stand-in; a server whose program goes missing; a key typed into the prompt,
// read back from the keyring; a custom automation run by the shipped runner.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { callProgram } from './program-bridge.mjs';
import { processesBelow } from './program-processes.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const peers = createRequire(new URL('../peers/mcp/package.json', import.meta.url));
const { Client } = await import(pathToFileURL(peers.resolve('@modelcontextprotocol/sdk/client/index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(peers.resolve('@modelcontextprotocol/sdk/client/stdio.js')).href);
const EVERYTHING = peers.resolve('@modelcontextprotocol/server-everything/dist/index.js');
const MEMORY = peers.resolve('@modelcontextprotocol/server-memory/dist/index.js');
const SCRIPTED = new URL('../peers/mcp/scripted-server.mjs', import.meta.url).pathname;
const WEBHOOK_PEER = new URL('../peers/webhook_peer.py', import.meta.url).pathname;

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

let browser;
let context;
let page;
const problems = [];
let work;

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return ['/vault', '/settings-file', '/npx-calls'].includes(path) ? response.text() : response.json();
}

const call = (command, args) => callProgram(address, command, args);

/** How many tools the SDK's own client lists for a server program. */
async function sdkToolCount(script, args = []) {
  const client = new Client({ name: 'qir-e2e', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [script, ...args], stderr: 'ignore' }));
  const { tools } = await client.listTools();
  await client.close();
  return tools.length;
}

/**
 * The pids of processes started as `program` (its file name) with `script` among their
 * arguments, below this walk's program: other tests running beside it start the same servers.
 */
async function processesOf(program, script) {
  const { pid } = await control('/world');
  assert.ok(pid > 0, 'the program is running');
  return processesBelow(pid, program, script);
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

// Everything's program: node running server-everything, which waits first while the hold file
// exists, so that a restart can be held as long as the walk needs to look at it.
const everythingHold = () => join(work, 'everything-held');
function everythingProgram() {
  const program = join(work, 'everything.sh');
  writeFileSync(program, `#!/bin/sh\nwhile [ -e '${everythingHold()}' ]; do sleep 0.05; done\nexec '${process.execPath}' '${EVERYTHING}' stdio\n`, { mode: 0o755 });
  return program;
}

async function switchOn(id, name) {
  await filter('All').click();
  await row(id).getByRole('switch', { name: `Enable ${name}` }).click();
}

before(async () => {
  ({ work } = await control('/world'));
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  page = await context.newPage();
  // A restart drops the page's event stream and refuses its reconnection until the program is back.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
  await guardLoopback(context, problems);
});
after(async () => {
  await browser?.close();
});

test('server-everything added by hand, and Memory from the marketplace, connect with the tools their SDK lists', async () => {
  await openConnections();
  const everythingTools = await sdkToolCount(EVERYTHING, ['stdio']);
  await addByHand({ name: 'Everything', command: everythingProgram(), args: '' });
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

  const everything = await processesOf('node', EVERYTHING);
  assert.equal(everything.length, 1, 'one child runs the hand-added server');
  // The periodic health pass says "restarting" and starts it again; the start is held so that
  // the page is seen starting first. Started again it sends nothing more: the page reads the
  // status list until the server runs.
  writeFileSync(everythingHold(), '');
  process.kill(everything[0], 'SIGKILL');
  await health('ext-everything').getByText('Starting…', { exact: true }).waitFor({ timeout: 120000 });
  rmSync(everythingHold());
  await health('ext-everything').getByText(/^Connected · \d+ tools$/).waitFor({ timeout: 120000 });

  // Ghost's program goes away, then its process: the restart cannot find it.
  rmSync(ghost);
  const ghosts = await processesOf('ghost-node', EVERYTHING);
  assert.equal(ghosts.length, 1, "one child runs Ghost's server");
  process.kill(ghosts[0], 'SIGKILL');
  // Health checks until one has found the process gone and failed to start it again.
  await until(async () => {
    await call('mcp_health_check').catch(() => {});
    return (await health('ext-ghost').textContent()) === 'Not installed';
  }, 'Ghost to show its program missing');
  await row('ext-ghost').getByRole('button', { name: 'Retry', exact: true }).waitFor();
  // A failed restart is told by its event alone: the status list stores no failure and calls
  // Ghost stopped, and the page, read again, keeps what the event said.
  const ghostListed = (await call('mcp_get_status')).find((status) => status.server_id.startsWith('ext-ghost'));
  assert.equal(ghostListed?.status, 'stopped');
  assert.equal(ghostListed?.error, null);
  await page.getByRole('tab', { name: 'Integrations' }).click();
  await page.getByRole('tab', { name: 'MCP Servers' }).click();
  await filter('All').click();
  await health('ext-ghost').getByText('Not installed', { exact: true }).waitFor();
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

// ---- The other four tabs against the program ----

const children = [];
after(() => {
  for (const child of children) child.kill('SIGTERM');
});

function freePort() {
  return new Promise((done) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

/** tests/peers/webhook_peer.py answering `statuses`, and what it received. */
async function startWebhookPeer(statuses) {
  const dir = mkdtempSync(join(tmpdir(), 'qir-hook-'));
  const log = join(dir, 'log');
  const portFile = join(dir, 'port');
  children.push(spawn('/usr/bin/python3', [WEBHOOK_PEER, statuses, log, portFile], { stdio: 'ignore' }));
  await until(() => existsSync(portFile), 'the webhook peer');
  return {
    url: `http://127.0.0.1:${readFileSync(portFile, 'utf8')}/hook`,
    requests: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : []),
  };
}

/** The SDK-made streamable HTTP server as a WordPress site whose overview is `overview`. */
async function startSiteDouble(overview) {
  const dir = mkdtempSync(join(tmpdir(), 'qir-site-'));
  const file = join(dir, 'overview.json');
  writeFileSync(file, JSON.stringify({ text: JSON.stringify(overview), isError: false }));
  const child = spawn(process.execPath, [SCRIPTED, 'http'], { env: { ...process.env, OVERVIEW_FILE: file, AUTH_LOG: join(dir, 'auth') }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(child);
  const port = await new Promise((done, fail) => {
    let text = '';
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const found = /listening on (\d+)/.exec(text);
      if (found) done(Number(found[1]));
    });
    child.on('exit', () => fail(new Error(`the site double ended: ${text}`)));
  });
  return { port, authorizations: () => readFileSync(join(dir, 'auth'), 'utf8').split('\n').filter(Boolean) };
}

async function openTab(tab) {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/connections?tab=${tab}${url.hash}`, { waitUntil: 'load' });
}

const storedServers = async () => JSON.parse(JSON.parse(await control('/settings-file')).qir_settings).mcpServers;
const storedRules = async () => JSON.parse(JSON.parse(await control('/settings-file')).qir_settings).privacyRules;
const curl = (...args) => {
  try {
    return execFileSync('curl', ['-s', '-w', '\n%{http_code}', ...args], { encoding: 'utf8' });
  } catch (error) {
    return String(error.stdout ?? error);
  }
};

const ACME = { id: 'acme', name: 'Acme Corp', domain: 'acme.example', plan: 'pro', products: ['torvan'], status: 'healthy', sites_by_product: { torvan: [{ domain: 'acme.example', name: 'Acme' }] }, product_catalog: [] };
const secret43 = 'A'.repeat(20) + '_-' + 'z9'.repeat(10) + 'b';
const TOKEN = `qirb_0123456789ab_${secret43}`;
const FIXTURE_APPS = ['gimp.desktop', 'code.desktop', 'org.inkscape.Inkscape.desktop'];

test('a client synced from the account service, fixture desktop entries and the owner check set up the rest of the walk', async () => {
  await control('/platform/reply', { path: '/api/qir/clients/?scope=personal', body: [{ client: ACME }] });
  await control('/platform/reply', { path: '/api/qir/clients/acme/summary/', body: { client: ACME, metrics: [], alerts: [] } });
  await control('/platform/reply', { path: '/api/qir/sync/', body: { activity: [] } });
  await control('/owner-check/answer', { answer: 'yes' });
  const { url } = await control('/desktop-entries', { names: FIXTURE_APPS });
  assert.ok(url, 'the program started again');
  address = url;
  // The first sync lands a few seconds after the start; the page reads the clients it synced.
  await until(async () => (await call('get_clients').catch(() => [])).length > 0, 'the first sync', 600);
  await openTab('apps');
  // Detection runs as the tab opens; every fixture entry is found, by the file the system lists.
  await until(async () => (await page.getByTestId('app-group').getByRole('listitem').count()) === 3, 'the three fixture applications', 400);
  assert.deepEqual(await page.getByTestId('app-group').getByRole('heading').allTextContents(), ['Other — Other applications']);
  await page.getByTestId('app-gimp').getByRole('button').click();
  assert.match(await page.getByTestId('app-gimp').textContent(), /xdg\/applications\/gimp\.desktop/);
  assert.match(await page.getByTestId('local-app-detection-status').textContent(), /3 local apps detected/);
  for (const theme of ['light', 'dark']) {
    await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
    await shot(page, artifacts, `connections-live-local-apps-${theme}`);
    await checkAccessibility(page, require, `/connections?tab=apps against the program (${theme})`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.deepEqual(problems, []);
});

test("the Integrations tab: Live's Linux line, and the synced client's site on the WordPress card", async () => {
  await openTab('integrations');
  await page.getByTestId('ableton-text').getByText("Ableton Live isn't available on Linux.").waitFor({ timeout: 20000 });
  assert.equal(await page.getByTestId('ableton-card').getByRole('button', { name: /^(Set up|Enable)$/ }).count(), 0);
  await until(async () => (await page.getByTestId('wordpress-connect').getAttribute('data-domain')) === 'acme.example', 'the synced site on the card', 600);
  for (const theme of ['light', 'dark']) {
    await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
    await shot(page, artifacts, `connections-live-integrations-${theme}`);
    await checkAccessibility(page, require, `/connections?tab=integrations against the program (${theme})`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.deepEqual(problems, []);
});

test('a site added with the card connects to its WordPress double, disconnects leaving no token, and is removed', async () => {
  const overview = { site: { name: 'Local WP', url: 'http://127.0.0.1' }, editors: [{ id: 'core', name: 'Core' }, { id: 'classic', name: 'Classic' }], connected_as: { name: 'Edith Editor', login: 'edith', roles: ['editor'] } };
  const site = await startSiteDouble(overview);
  const domain = `127.0.0.1:${site.port}`;
  const entry = `wordpress-site@${domain}`;
  await page.getByTestId('wordpress-add-site').click();
  const dialog = page.getByRole('dialog', { name: 'Add a site' });
  await dialog.getByLabel('Name').fill('Local WP');
  await dialog.getByLabel('Address').fill(`http://127.0.0.1:${site.port}`);
  await dialog.getByRole('button', { name: 'Add site' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 20000 });
  const card = page.getByTestId('wordpress-connect');
  await until(async () => (await card.getAttribute('data-domain')) === domain, 'the new site on the card');
  assert.ok((await call('site_connected_list')).some((row) => row.domain === domain), 'the site is in site_connected_list');
  const form = card.getByTestId('wordpress-form');
  assert.equal(await form.getByLabel('Site address').inputValue(), `http://127.0.0.1:${site.port}`);
  await form.getByLabel('Connection token').fill(TOKEN);
  await form.getByRole('button', { name: 'Connect' }).click();
  await card
    .getByTestId('wordpress-acting-as')
    .waitFor({ timeout: 120000 })
    .catch(async (error) => assert.fail(`${error.message}\nthe card said: ${await card.innerText()}`));
  assert.equal((await card.getByTestId('wordpress-acting-as').textContent()).replace(/\s+/g, ' '), 'Acting as Edith Editor (editor) · Editors found:Classic');
  assert.ok(site.authorizations().includes(`Bearer ${TOKEN}`), 'the double was called with the token');
  assert.equal(JSON.parse(await control('/vault'))[`mcp.${entry}.MCP_AUTH_TOKEN`], TOKEN);
  assert.doesNotMatch(await control('/settings-file'), new RegExp(secret43));

  await card.getByRole('button', { name: 'Disconnect' }).click();
  await card.getByRole('button', { name: 'Connect', exact: true }).waitFor({ timeout: 60000 });
  assert.equal(JSON.parse(await control('/vault'))[`mcp.${entry}.MCP_AUTH_TOKEN`], undefined, 'the vault holds no token for the site');
  const stored = (await storedServers()).find((server) => server.id === entry);
  assert.deepEqual([stored?.url, stored?.enabled], ['', false], 'the entry keeps no address');

  await card.getByTestId('site-remove').click();
  await card.getByTestId('site-remove-yes').click();
  await until(async () => (await card.getAttribute('data-domain')) !== domain, 'the site gone from the card');
  assert.equal((await call('site_connected_list')).some((row) => row.domain === domain), false, 'the site left site_connected_list');
  assert.deepEqual(problems, []);
});

test('an outgoing webhook delivers its test to the peer; a peer answering 500 shows the failure and turns the banner to attention', async () => {
  const good = await startWebhookPeer('200');
  const broken = await startWebhookPeer('500');
  await openTab('webhooks');
  await page.getByTestId('webhooks-empty').waitFor({ timeout: 20000 });
  for (const [name, peer] of [
    ['Peer OK', good],
    ['Peer Down', broken],
  ]) {
    await page.getByRole('button', { name: 'Add Webhook' }).click();
    const form = page.getByTestId('webhook-form');
    await form.getByLabel('Name', { exact: true }).fill(name);
    await form.getByLabel('Webhook URL').fill(peer.url);
    await form.getByRole('button', { name: 'All Events', exact: true }).click();
    await form.getByRole('button', { name: 'Create Webhook' }).click();
    await form.waitFor({ state: 'detached' });
  }
  const hooks = await call('webhook_list');
  const ok = hooks.find((hook) => hook.name === 'Peer OK');
  const down = hooks.find((hook) => hook.name === 'Peer Down');
  const okCard = page.getByTestId(`webhook-${ok.id}`);
  await okCard.getByRole('button', { name: 'Test' }).click();
  await okCard.getByRole('button', { name: 'Sent!' }).waitFor({ timeout: 60000 });
  const [seen] = good.requests();
  const header = (name) => seen.headers.find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1];
  assert.equal(header('X-QIR-Event'), 'test');
  assert.equal(header('X-QIR-Secret'), ok.secret);
  assert.equal(JSON.parse(seen.body).message, 'This is a test webhook delivery from QIR Desktop.');
  assert.doesNotMatch(await page.getByTestId('webhook-delivery-status').getAttribute('class'), /is-attention/);

  const downCard = page.getByTestId(`webhook-${down.id}`);
  await downCard.getByRole('button', { name: 'Test' }).click();
  // Four attempts, 0, 5, 15 and 45 seconds apart, before the back end gives up.
  await downCard.getByTestId('webhook-test-error').getByText('Test webhook failed with HTTP status 500').waitFor({ timeout: 150000 });
  assert.equal(broken.requests().length, 4);
  assert.equal(await downCard.getByRole('button', { name: 'Sent!' }).count(), 0);
  await until(async () => /is-attention/.test(await page.getByTestId('webhook-delivery-status').getAttribute('class')), 'the banner at attention');
  assert.match(await page.getByTestId('webhook-delivery-status').textContent(), /A webhook delivery needs review/);
  for (const theme of ['light', 'dark']) {
    await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
    await shot(page, artifacts, `connections-live-webhooks-${theme}`);
    await checkAccessibility(page, require, `/connections?tab=webhooks against the program (${theme})`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.deepEqual(problems, []);
});

test('an incoming webhook on the listener: the right secret brings the delivery, a wrong one nothing', async () => {
  await page.getByRole('button', { name: 'Add Webhook' }).click();
  const form = page.getByTestId('webhook-form');
  await form.getByRole('button', { name: /^Incoming/ }).click();
  await form.getByLabel('Name', { exact: true }).fill('Inbox');
  await form.getByRole('button', { name: 'Create Webhook' }).click();
  await form.waitFor({ state: 'detached' });
  const inbox = (await call('webhook_list')).find((hook) => hook.name === 'Inbox');
  const port = await freePort();
  await page.getByLabel('Listener port').fill(String(port));
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await page.getByTestId('webhook-listener').getByText(`Listening :${port}`).waitFor({ timeout: 20000 });
  const card = page.getByTestId(`webhook-${inbox.id}`);
  await card.getByRole('button', { name: 'Expand Inbox' }).click();
  await card.getByText('Listener is active. External services can POST to this URL.').waitFor();
  await card.getByText('No deliveries yet').waitFor();
  const target = `http://127.0.0.1:${port}/webhook/${inbox.id}`;
  assert.equal(curl('-X', 'POST', '-H', `X-Webhook-Secret: ${inbox.secret}`, '-d', '{"hello":"world"}', target), '{"status":"received"}\n200');
  await until(async () => (await card.getByTestId('webhook-delivery').count()) === 1, 'the delivery on the card');
  assert.match(await card.getByTestId('webhook-delivery').textContent(), /incoming.*success/);
  assert.equal(curl('-X', 'POST', '-H', 'X-Webhook-Secret: wrong', '-d', '{}', target), '{"error":"unauthorized"}\n401');
  assert.equal((await call('webhook_deliveries', { webhookId: inbox.id, limit: 50 })).length, 1, 'a wrong secret leaves no delivery');
  await page.getByRole('button', { name: 'Stop Listener' }).click();
  await page.getByTestId('webhook-listener').getByText('Listener Off').waitFor({ timeout: 20000 });
  assert.deepEqual(problems, []);
});

test('a rule switched off through the owner check keeps the earlier set for undo; a declined check keeps rule and undo', async () => {
  await openTab('permissions');
  await page.getByRole('switch', { name: 'Disable Email addresses' }).click();
  await until(async () => (await storedRules()).find((rule) => rule.id === 'emails')?.enabled === false, 'emails off in the settings file');
  const banner = page.getByTestId('permissions-summary');
  await banner.getByRole('button', { name: 'Undo last change' }).waitFor();
  await control('/owner-check/answer', { answer: 'no' });
  await page.getByRole('switch', { name: 'Disable Phone numbers' }).click();
  await page.locator('[data-toast-type="error"]', { hasText: 'Redaction rules were not changed.' }).waitFor({ timeout: 20000 });
  assert.equal(await page.getByRole('switch', { name: 'Disable Phone numbers' }).getAttribute('aria-checked'), 'true');
  assert.equal((await storedRules()).find((rule) => rule.id === 'phone')?.enabled, true);
  await control('/owner-check/answer', { answer: 'yes' });
  await banner.getByRole('button', { name: 'Undo last change' }).click();
  await page.locator('[data-toast-type]', { hasText: 'Previous privacy settings restored.' }).waitFor();
  await until(async () => (await storedRules()).find((rule) => rule.id === 'emails')?.enabled === true, 'emails on again');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
    await shot(page, artifacts, `connections-live-permissions-${theme}`);
    await checkAccessibility(page, require, `/connections?tab=permissions against the program (${theme})`);
  }
  assert.deepEqual(problems, []);
});

test('the built-in servers whose connector this build does not carry say so, on or off, before anyone tries them', async () => {
  // Web Search switched on as a fresh install has it (this walk's stored list came without it,
  // so it was added switched off); Google Ads left off.
  const settings = JSON.parse(await control('/settings-file'));
  const document = JSON.parse(settings.qir_settings ?? '{}');
  const servers = (document.mcpServers ?? []).map((server) => (server.id === 'web-search' ? { ...server, enabled: true } : server));
  assert.ok(servers.some((server) => server.id === 'web-search'), 'the stored list holds Web Search');
  await page.goto('about:blank');
  const { url } = await control('/settings', { qir_settings: JSON.stringify({ ...document, mcpServers: servers }) });
  assert.ok(url, 'the program started again');
  address = url;
  await openConnections();
  await filter('All').click();
  for (const [id, file, on] of [
    ['web-search', 'web-search.mjs', true],
    ['google-ads', 'google-ads.mjs', false],
  ]) {
    await health(id).getByText('Not available in this build', { exact: true }).waitFor({ timeout: 60000 });
    const said = await row(id).getByTestId('server-unavailable').textContent();
    assert.match(said, new RegExp(`is not available in this build: its connector script ${file.replace('.', '\\.')} does not ship with it\\. Switch it off, or add an MCP server of your own that does the same\\.$`));
    // Its switch stays as it was set.
    assert.equal(await row(id).getByRole('switch').getAttribute('aria-checked'), String(on));
    assert.equal(await row(id).getByRole('button', { name: 'Retry', exact: true }).count(), 0);
  }
  assert.doesNotMatch(await page.getByTestId('mcp-servers-tab').textContent(), /npx cache|clear-npx-cache/);
  assert.equal((await call('mcp_get_status')).find((status) => status.server_id === 'web-search')?.code ?? 'unavailable', 'unavailable');
  assert.deepEqual(problems, []);
});
