// The dashboard against the real program, tried as a user would (run by qir_chat_e2e in its
// "owner-check" mode: signed in, a hosted key, the model stand-in, and the device-owner check's
// test stand-in beside the program, answering yes). A tool call waiting for approval shows under
// Queued Actions; a delegated session started with the owner's token shows its time left and
// "Revoke" ends it; rewind shows the day's snapshots and quick typing the cognitive chip;
// panels whose back ends this version lacks say so without a toast. Clients and their activity
// synced from the account service's stand-in show on the dashboard and in the reports; a site
// added through the dialog is still listed after a restart; a real MCP server that dies and
// cannot be started again becomes an attention item.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { callProgram } from './program-bridge.mjs';
import { textStream, toolStream } from './model-stream.mjs';
import { processesBelow } from './program-processes.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, pauseClock, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const peers = createRequire(new URL('../peers/mcp/package.json', import.meta.url));
const EVERYTHING = peers.resolve('@modelcontextprotocol/server-everything/dist/index.js');

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

let browser;
let context;
let page;
const problems = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const call = (command, args) => callProgram(address, command, args);

async function until(check, what, tries = 1200) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.fail(`never happened: ${what}`);
}

/** Stops and starts the program (with `settings` written into its settings file first). */
async function restart(settings) {
  // A page left open would reach for the stopped program.
  await page.goto('about:blank');
  const { url } = await control(settings === undefined ? '/restart' : '/settings', settings ?? {});
  assert.ok(url, 'the program started again');
  address = url;
}

const platform = (path, body) => control('/platform/reply', { path, body });

async function openDashboard() {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/dashboard${url.hash}`, { waitUntil: 'load' });
  await page.getByTestId('dashboard-header').waitFor({ timeout: 20000 });
}

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  page = await context.newPage();
  // The commands this version lacks are refused by the page itself, without a request; a
  // refusal the walk provokes is the browser's network line; a restart drops the event stream.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
  await guardLoopback(context, problems);
});

after(async () => {
  await browser?.close();
});

test('a signed-in home: each panel answers, or says its command is not available yet, with no toast', async () => {
  await openDashboard();
  await page.getByTestId('panel-queued').getByText('No pending actions').waitFor();
  // Rewind answers from the back end: the day so far, or none yet when QIR started just now.
  await page.waitForFunction(() => {
    const panel = document.querySelector('[data-testid="panel-rewind"]');
    return !!panel && (!!panel.querySelector('[data-testid="rewind-summary"]') || /No snapshots recorded/.test(panel.textContent ?? ''));
  }, null, { timeout: 20000 });
  await page.getByTestId('panel-radar').getByText('No radar sources configured').waitFor({ timeout: 20000 });
  await page.waitForFunction(() => ['ready', 'unavailable', 'failed'].includes(document.querySelector('[data-testid="dashboard-activity"]')?.dataset.state ?? ''), null, { timeout: 20000 });
  assert.equal(await page.locator('[data-state="loading"]').count(), 0, 'a panel is still loading');
  // The wizard may confirm its own choices; nothing on the dashboard warns or fails.
  assert.deepEqual(await page.locator('[data-toast-type="error"], [data-toast-type="warning"]').allTextContents(), []);
  await checkAccessibility(page, require, 'the dashboard of a signed-in home');
  assert.deepEqual(problems, []);
});

test("rewind records today's snapshots and a bar opens one; quick typing shows the cognitive chip", async () => {
  // Quick, even keystrokes in the composer read as flow at the engine's next tick. The composer
  // times them on the page's clock, which the walk steps 40 ms between keys: a loaded machine
  // delivers keys late and unevenly, and would type slower than any typist.
  await page.clock.install();
  const url = new URL(address);
  await page.goto(`${url.origin}/${url.hash}`, { waitUntil: 'load' });
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await box.waitFor();
  await pauseClock(page);
  for (const key of 'a steady sentence typed quickly') {
    await box.pressSequentially(key);
    await page.clock.runFor(40);
  }
  // Back to the time the program keeps: the page reads the program's times against its own.
  await page.clock.setSystemTime(Date.now());
  await page.clock.resume();
  await openDashboard();
  await page.getByTestId('cognitive-chip').getByText('Flow 80%').waitFor({ timeout: 20000 });

  // The first snapshot comes 15 s after the start, then one a minute while something changed;
  // each new one reads the day again while today is shown.
  const rewind = page.getByTestId('panel-rewind');
  await rewind.getByTestId('rewind-strip').waitFor({ timeout: 60000 });
  await rewind.getByTestId('rewind-summary').waitFor();
  await rewind.getByTestId('rewind-strip').click({ position: { x: 2, y: 10 } });
  // Headless and without a display, the frontmost probe names no application.
  await rewind.getByTestId('rewind-snapshot').getByText(/Unknown/).waitFor({ timeout: 20000 });
  const day = await call('rewind_get_timeline', { date: new Date().toISOString().slice(0, 10) });
  assert.ok(day.length >= 1);
  assert.deepEqual(Object.keys(day[0]), ['id', 'timestamp', 'cognitive_state', 'active_app', 'task_count', 'approval_count']);
  const snapshot = await call('rewind_get_snapshot', { id: day[0].id });
  assert.equal(snapshot.id, day[0].id);
  assert.equal(snapshot.active_app, 'Unknown');
  await box.clear().catch(() => undefined);
  assert.deepEqual(problems, []);
});

test('a tool call waiting for approval shows under Queued Actions, and "View all actions →" reaches the chat', async () => {
  const { work } = await control('/world');
  const target = join(work, 'queued.md');
  await control('/llm/push', { chunks: toolStream('Saving the notes.', 'toolu_q1', 'qir_write_file', { path: target, content: '# Notes' }) });
  await control('/llm/push', { chunks: textStream([' Saved.']) });
  const url = new URL(address);
  await page.goto(`${url.origin}/${url.hash}`, { waitUntil: 'load' });
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await box.fill('Save my notes');
  await box.press('Enter');
  await page.getByTestId('approval-card').waitFor({ timeout: 20000 });

  await page.getByTestId('nav-rail').getByRole('link', { name: /^Dashboard/ }).click();
  const queued = page.getByTestId('panel-queued');
  await queued.getByTestId('queued-action').first().waitFor({ timeout: 20000 });
  assert.match(await queued.getByTestId('queued-action').first().textContent(), /qir write file/i);
  await page.getByTestId('qir-today').getByText('1 action is waiting for approval').waitFor();
  for (const theme of ['light', 'dark']) {
    if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
    await shot(page, artifacts, `dashboard-real-queued-${theme}`);
    await checkAccessibility(page, require, `the dashboard with a queued action (${theme})`);
  }
  await queued.getByRole('button', { name: 'View all actions →' }).click();
  await page.waitForURL(`${url.origin}/`);
  await page.getByTestId('approval-card').getByRole('button', { name: 'Reject' }).click();
  await page.getByTestId('approval-card').waitFor({ state: 'detached', timeout: 20000 });
  assert.deepEqual(problems, []);
});

test('a delegated session started with the owner token shows its time left, and "Revoke" ends it', async () => {
  const token = await call('local_auth_verify', { reason: 'Start a delegation', tool: 'delegation_start' });
  const boundary = { allowed_tools: ['qir_read_file', 'qir_list_files', 'web_search', 'qir_write_file'], allowed_servers: [], blocked_patterns: [], max_actions: 20, require_classification: false };
  await call('delegation_start', { title: 'Tidy the notes', durationHours: 2, boundaryJson: JSON.stringify(boundary), authToken: token });
  await openDashboard();
  const active = page.getByTestId('delegation-active');
  await active.getByText('Tidy the notes').waitFor({ timeout: 20000 });
  assert.match(await active.textContent(), /0 actions · 1h 5\dm left/);
  await active.getByText('+1 more').waitFor();
  await active.getByRole('button', { name: 'Revoke' }).click();
  await page.getByTestId('panel-delegation').getByText('No active delegation').waitFor({ timeout: 20000 });
  const sessions = await call('delegation_get_sessions');
  assert.equal(sessions.find((s) => s.title === 'Tidy the notes')?.status, 'revoked');
  assert.deepEqual(problems, []);
});

const ACME = {
  id: 'acme',
  name: 'Acme Corp',
  domain: 'acme.example',
  plan: 'pro',
  products: ['torvan'],
  status: 'healthy',
  sites_by_product: { torvan: [{ domain: 'acme.example', name: 'Acme' }] },
  product_catalog: [{ slug: 'torvan', name: 'Torvan Leads', color: '#2563eb' }],
};

test('a client and its activity synced from the account service show on the dashboard and in the reports', async () => {
  const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60_000).toISOString();
  await platform('/api/qir/clients/?scope=personal', [{ client: ACME }]);
  await platform('/api/qir/clients/acme/summary/', {
    client: ACME,
    metrics: [{ label: 'Form Submissions', value: '42', change: 12.5, period: 'last 7 days', product: 'torvan' }],
    alerts: [{ message: 'Checkout form errors doubled', product: 'torvan', timestamp: minutesAgo(120), severity: 'critical' }],
  });
  await platform('/api/qir/sync/', { activity: [{ id: 'ev-1', product: 'torvan', event_type: 'submission', summary: 'New enquiry from Bo', occurred_at: minutesAgo(5) }] });
  await platform('/api/qir/insights/', []);
  await platform('/api/qir/insights/?client_id=acme', []);
  await openDashboard();
  // The user asks for a sync rather than waiting for the next one.
  await page.getByRole('button', { name: 'Sync dashboard data' }).click();
  await page.locator('[data-toast-type="success"]', { hasText: 'Data synced successfully' }).waitFor({ timeout: 30000 });
  await openDashboard();
  await page.getByTestId('metric-site').getByText('acme.example').waitFor({ timeout: 20000 });
  await page.getByTestId('metric-activity').getByText('+12.5% in last 7 days').waitFor({ timeout: 20000 });
  const activity = page.getByTestId('dashboard-activity');
  await activity.getByTestId('activity-entry').filter({ hasText: 'New enquiry from Bo' }).getByText('5m ago').waitFor();
  await page.getByTestId('qir-today').getByText('Checkout form errors doubled').waitFor();
  await page.getByTestId('qir-today').getByText('torvan reported this signal 2h ago.').waitFor();

  await page.getByTestId('nav-rail').getByRole('button', { name: 'Expand Work navigation' }).click();
  await page.getByTestId('nav-rail').getByRole('link', { name: /^Reports/ }).click();
  await page.getByRole('main').getByRole('heading', { name: 'Reports', exact: true }).waitFor();
  await page.getByText('Reports for acme.example — metrics, alerts, insights, and activity.').waitFor();
  await page.getByTestId('metric-row').filter({ hasText: 'Form Submissions' }).getByText('+12.5%').waitFor();
  await page.getByText('1 critical item need review').waitFor();
  assert.deepEqual(await page.locator('[data-toast-type="error"], [data-toast-type="warning"]').allTextContents(), []);
  assert.deepEqual(problems, []);
});

test('a site added through the dialog is still listed after a restart', async () => {
  await openDashboard();
  const picker = page.getByTestId('nav-rail');
  await picker.getByRole('button', { name: 'Add a site' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add a site' });
  await dialog.getByLabel('Name').fill('Northside Dance');
  await dialog.getByLabel('Address').fill('https://WWW.Northside-Dance.example/');
  await dialog.getByTestId('add-site-preview').getByText('Will be added as northside-dance.example').waitFor();
  await dialog.getByRole('button', { name: 'Add site' }).click();
  await page.waitForURL((url) => url.pathname === '/connections', { timeout: 20000 });
  const listed = (list) => list.some((site) => site.domain === 'northside-dance.example' && site.name === 'Northside Dance');
  assert.ok(listed(await call('site_connected_list')), 'the site was not kept');

  await restart();
  assert.ok(listed(await call('site_connected_list')), 'the site was gone after a restart');
  await openDashboard();
  // Two sites now: the picker lists both.
  await picker.getByRole('button', { name: /acme\.example|northside-dance\.example/ }).click();
  await page.getByRole('listbox', { name: 'Sites' }).getByRole('option', { name: /northside-dance\.example/ }).waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
});

test('a real MCP server that dies and cannot start again is an attention item that leads to its tab', async () => {
  // server-everything, configured in the settings as an owner-approved change leaves it, started
  // through a link to node that the walk can take away.
  const { work } = await control('/world');
  const bin = join(work, 'dashboard-bin');
  mkdirSync(bin, { recursive: true });
  const runner = join(bin, 'everything-node');
  rmSync(runner, { force: true });
  symlinkSync(process.execPath, runner);
  const settings = JSON.parse(await (await fetch(`${harness}/settings-file`)).text());
  const document = JSON.parse(settings.qir_settings ?? '{}');
  const servers = (document.mcpServers ?? []).filter((server) => server.id !== 'everything');
  servers.push({ id: 'everything', name: 'Everything', enabled: true, builtin: false, transport: 'stdio', command: runner, args: [EVERYTHING, 'stdio'], envVars: {} });
  await restart({ qir_settings: JSON.stringify({ ...document, mcpServers: servers }) });
  const everything = async () => (await call('mcp_get_status')).find((status) => status.server_id === 'everything');
  await until(async () => (await everything())?.status === 'running', 'server-everything running');

  // As it loads, the page tells the program which site is active, and the program reconciles
  // its servers then. One that came after the health pass had dropped the dead server would
  // start it afresh, and a fresh start's failure is stored ("error" in the status list): the
  // server is taken away only once the page's word has been answered.
  const announcing = new Set();
  let announced = 0;
  const late = [];
  let killed = false;
  const announcement = (request) => new URL(request.url()).pathname === '/ipc/site_set_active';
  page.on('request', (request) => {
    if (!announcement(request)) return;
    announcing.add(request);
    if (killed) late.push(request.postData());
  });
  const answered = (request) => {
    if (announcing.delete(request)) announced += 1;
  };
  page.on('requestfinished', answered);
  page.on('requestfailed', answered);
  await openDashboard();
  const today = page.getByTestId('qir-today');
  await page.getByTestId('metric-mcp').getByText(/^\d+ enabled$/).waitFor({ timeout: 20000 });
  assert.equal(await today.getByText('Everything needs attention').count(), 0);
  await until(async () => announced > 0 && announcing.size === 0, 'the page to have told the program its site');

  // Its program goes away, then its process: the next health check cannot start it again.
  rmSync(runner);
  const { pid } = await control('/world');
  const pids = processesBelow(pid, 'everything-node', EVERYTHING);
  assert.equal(pids.length, 1, 'one child runs server-everything');
  killed = true;
  process.kill(pids[0], 'SIGKILL');
  // The health pass's "error" event is the only word of the failed restart: the status list
  // stores no failure and calls the server stopped.
  const item = today.locator('li', { hasText: 'Everything needs attention' });
  let last = null;
  await until(async () => {
    await call('mcp_health_check').catch(() => {});
    last = await everything();
    return (await item.count()) > 0;
  }, 'server-everything failing', 400).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
  assert.deepEqual(late, [], 'the page told the program its site again');
  assert.equal((await everything())?.status, 'stopped');
  await item.getByText('Connections / MCP Servers').waitFor({ timeout: 20000 });
  await page.getByTestId('metric-mcp').getByText('1 needs attention').waitFor();
  await item.getByRole('button', { name: 'Check server' }).click();
  await page.waitForURL((url) => url.pathname === '/connections' && url.searchParams.get('tab') === 'mcp');
  await page.getByTestId('mcp-servers-tab').waitFor({ timeout: 20000 });
  assert.deepEqual(problems, []);
});
