// The business views against the real program (run by qir_chat_e2e: signed in to the fake
// account service, its model API the loopback stand-in): clients and leads synced from the
// account service appear, a lead made on the page and its status survive a restart, a pattern
// analysis on a fresh data folder asks no model, and the QIR Space preview calls no command.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { launchChromium, checkAccessibility, guardLoopback, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp)');

let browser;
let context;
let page;
const problems = [];
// Every command the page sent, in order.
const sent = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const platform = (path, body) => control('/platform/reply', { path, body });

// Acme's leads (the only client with the lead product) are what a full sync asks for last.
const syncEnd = () => control(`/platform/requests?method=GET&path=${encodeURIComponent('/api/qir/leads/')}`);
let syncsBeforeRestart = 0;

async function restart() {
  syncsBeforeRestart = (await syncEnd()).length;
  const { url } = await control('/restart', {});
  assert.ok(url, 'the program started again');
  address = url;
}

/** Waits for the background sync that follows the last start: the page reads everything again when it ends. */
async function syncAfterRestart() {
  await until(async () => (await syncEnd()).length > syncsBeforeRestart, 'the sync after the start');
}

async function openRoute(path) {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}${path}${url.hash}`, { waitUntil: 'load' });
}

async function until(check, what, tries = 1200) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.fail(`never happened: ${what}`);
}

/** Waits until the page has sent no command for a while (its start-up has run). */
async function quiet() {
  let seen = -1;
  let still = 0;
  while (still < 10) {
    await new Promise((done) => setTimeout(done, 50));
    still = sent.length === seen ? still + 1 : 0;
    seen = sent.length;
  }
}

/** Moves to a view inside the page (a reload would start the page's stores afresh). */
async function railTo(name) {
  await page.getByTestId('nav-rail').getByRole('link', { name: new RegExp(`^${name}`) }).click();
}

const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const toasts = () => page.locator('[data-toast-type]');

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
const BETA = { id: 'beta', name: 'Beta Studio', domain: 'beta.example', plan: 'basic', products: [], status: 'warning', sites_by_product: {}, product_catalog: [] };

before(async () => {
  // What the account service holds: two clients, Acme with the lead product and two leads.
  await platform('/api/qir/clients/?scope=personal', [{ client: ACME }, { client: BETA }]);
  await platform('/api/qir/clients/acme/summary/', { client: ACME, metrics: [{ label: 'Leads', value: '2', change: 12.5, period: '30d', product: 'torvan' }], alerts: [] });
  await platform('/api/qir/clients/beta/summary/', { client: BETA, metrics: [], alerts: [] });
  await platform('/api/qir/sync/', { activity: [] });
  await platform('/api/qir/insights/', [{ id: 'g1', category: 'opportunity', title: 'Referrals convert best', description: 'Referred leads close twice as often.', product: 'torvan', impact: 'high', suggested_action: 'Ask happy clients for referrals' }]);
  await platform('/api/qir/insights/?client_id=acme', []);
  await platform('/api/qir/insights/?client_id=beta', []);
  await platform('/api/qir/leads/?client_id=acme', {
    leads: [
      { id: 'p1', name: 'Ada Lovelace', email: 'ada@acme.example', company: 'Analytical Engines', source: 'website', status: 'new', score: 80, value: 5000, site: 'acme.example', created_at: '2025-03-05 23:30:00' },
      { id: 'p2', name: 'Grace Hopper', email: 'grace@navy.example', company: '', source: 'referral', status: 'qualified', score: 55, value: 1200, created_at: '2025-03-04 10:00:00' },
    ],
  });
  await platform('/api/qir/clients/compare/?metric=leads', [
    { client_name: 'Acme Corp', leads: 2, id: 'acme' },
    { client_name: 'Beta Studio', leads: 0, id: 'beta' },
  ]);
  // The background sync runs a few seconds after each start.
  await restart();

  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // The restart drops the page's event stream and refuses its reconnection until the program is back.
  watchProblems(page, problems, [/net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path.startsWith('/ipc/')) sent.push(path.slice('/ipc/'.length));
  });
});

after(async () => {
  await browser?.close();
});

test('clients synced from the account service appear, with insights and the comparison', async () => {
  await openRoute('/clients');
  await page.getByTestId('clients-view').getByRole('heading', { name: 'Clients', exact: true }).waitFor({ timeout: 20000 });
  const cards = page.getByTestId('client-card');
  // The first sync lands a few seconds after the start; the page hears it and reads the clients again.
  await until(async () => (await cards.count()) === 2, 'the synced clients');
  await page.getByTestId('insight-card').getByText('Referrals convert best').waitFor();
  assert.match(await text(page.getByTestId('insight-card')), /high.*Torvan Leads.*Referrals convert best/);
  await until(async () => (await page.getByTestId('comparison-row').count()) === 2, 'the comparison');
  assert.equal(await page.getByTestId('comparison-bar').nth(1).evaluate((bar) => bar.style.width), '2%');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
    await shot(page, artifacts, `business-walk-clients-${theme}`);
    await checkAccessibility(page, require, `/clients against the program (${theme})`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.equal(await toasts().count(), 0);
  assert.deepEqual(problems, []);
});

test("Acme's synced leads appear on its pipeline", async () => {
  await page.getByTestId('client-card').filter({ hasText: 'Acme Corp' }).click();
  await page.waitForURL((url) => url.pathname === '/dashboard');
  await railTo('Leads');
  const rows = page.getByTestId('lead-row');
  await until(async () => (await rows.count()) === 2, "Acme's two leads");
  assert.match(await text(page.getByTestId('lead-figures')), /Total Leads 2 New 1 .*Qualified 1 .*Pipeline Value \$6,200 avg score: 68/);
  // Stored by the database as UTC: Mar 5 23:30 UTC is Mar 5 or Mar 6 in the page's zone, never Mar 4.
  assert.match(await text(rows.first()), /Ada Lovelace.*Mar [56]/);
  await shot(page, artifacts, 'business-walk-leads-light');
  await checkAccessibility(page, require, '/leads against the program');
  assert.deepEqual(problems, []);
});

test("a lead made on Beta's pipeline and its new status are kept across a restart", async () => {
  await openRoute('/clients');
  await until(async () => (await page.getByTestId('client-card').count()) === 2, 'the clients');
  await page.getByTestId('client-card').filter({ hasText: 'Beta Studio' }).click();
  await page.waitForURL((url) => url.pathname === '/dashboard');
  await railTo('Leads');
  await page.getByText('No leads yet').waitFor({ timeout: 20000 });
  await page.getByRole('button', { name: '+ Add Lead' }).click();
  await page.getByLabel('Full Name *').fill('Cy Young');
  await page.getByLabel('Email *').fill('cy@example.com');
  await page.getByLabel('Company').fill('Cy Co');
  await page.getByLabel('Estimated Value ($)').fill('1e999');
  await page.getByRole('button', { name: 'Add Lead', exact: true }).click();
  const rows = page.getByTestId('lead-row');
  await until(async () => (await rows.count()) === 1, 'the new lead');
  assert.match(await text(rows.first()), /Cy Young.*Cy Co.*manual.*—.*New/);
  await page.getByRole('button', { name: 'Status of Cy Young: New' }).click();
  await page.getByRole('menuitem', { name: 'Proposal' }).click();
  await until(async () => (await text(page.getByTestId('lead-pipeline-status'))).includes('1 total leads · 0 won · 1 at proposal.'), 'the banner after the change');

  await restart();
  await openRoute('/clients');
  await until(async () => (await page.getByTestId('client-card').count()) === 2, 'the clients after the restart');
  // Later views count what the page sends; the sync's re-reads must not fall among them.
  await syncAfterRestart();
  await page.getByTestId('client-card').filter({ hasText: 'Beta Studio' }).click();
  await page.waitForURL((url) => url.pathname === '/dashboard');
  await railTo('Leads');
  await until(async () => (await rows.count()) === 1, 'the lead after the restart');
  assert.match(await text(rows.first()), /Cy Young.*cy@example\.com.*Cy Co.*manual.*—.*Proposal/);
  assert.equal(await toasts().count(), 0);
  assert.deepEqual(problems, []);
});

test('"Run Analysis" on a fresh data folder asks no model and says there is not enough data', async () => {
  await openRoute('/intelligence');
  await page.getByRole('heading', { name: 'Torvan Intelligence' }).waitFor();
  await page.getByTestId('patterns-empty').waitFor();
  const asked = (await control('/llm/requests')).length;
  await page.getByRole('button', { name: 'Run Analysis' }).click();
  await until(async () => (await page.getByRole('button', { name: 'Run Analysis' }).isEnabled()) && sent.includes('run_pattern_analysis_cmd'), 'the analysis ran');
  assert.equal(await text(page.getByTestId('patterns-empty')), 'Not enough interaction data yet. Keep using QIR and patterns will emerge.');
  assert.equal((await control('/llm/requests')).length, asked, 'no model request');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
    await shot(page, artifacts, `business-walk-intelligence-${theme}`);
    await checkAccessibility(page, require, `/intelligence against the program (${theme})`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.equal(await toasts().count(), 0);
  assert.deepEqual(problems, []);
});

test('QIR Space: renamed and set back to "Untitled project", and the view itself sends nothing', async () => {
  await openRoute('/space');
  await page.getByRole('main').getByRole('heading', { name: 'QIR Space' }).waitFor();
  await page.getByTestId('native-engine').getByText('Built-in (on this computer)').waitFor();
  await quiet();
  const from = sent.length;
  const name = page.getByRole('textbox', { name: 'Project name' });
  await name.fill('Northwind Studio');
  assert.equal(await text(page.getByTestId('space-brand')), 'NORTHWIND STUDIO');
  await name.fill('Untitled project');
  assert.equal(await text(page.getByTestId('space-brand')), 'YOUR BRAND');
  await page.getByRole('button', { name: /Blank workspace/ }).click();
  await page.getByRole('heading', { name: 'Start from a blank workspace' }).waitFor();
  // What the shell polls, and what the back end's own events ask for (a new rewind snapshot
  // brings today's timeline again): none of it is the view's doing.
  const polls = new Set(['rewind_get_timeline', 'get_ollama_status', 'take_notices', 'app_lock_status', 'app_touch_activity', 'cognitive_key_event', 'log_client_event', 'operator_is_active', 'operator_is_halted', 'app_update_check', 'app_update_policy', 'mcp_get_status', 'db_temporary_status']);
  assert.deepEqual(sent.slice(from).filter((name) => !polls.has(name)), []);
  await checkAccessibility(page, require, '/space against the program');
  assert.deepEqual(problems, []);
});
