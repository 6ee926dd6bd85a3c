// The business views (/clients, /leads, /intelligence, /space) in Chromium against the scripted
// fake bridge: each view loading, empty, failing, populated and not built; a refusal shown as
// its sentence; the pattern announcement replacing the cards without a read; "Run Check" and
// its reload; an insight's action in the chat; a client card making its client active; the
// leads' figures following a status change without a read; the QIR Space preview calling no
// command. Axe and screenshots in both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/business.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, REFUSAL_NETWORK_LINE, shot, showTheme } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
let browser;
let session;

before(async () => {
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: { width: 1440, height: 1000 } });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const HOUR = 3_600_000;
// The database's own form of a time: UTC without a zone.
const dbTime = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');

const CLIENTS = [
  {
    id: 'c1',
    name: 'Acme Corp',
    domain: 'acme.com',
    status: 'healthy',
    products: ['seo'],
    sites_by_product: { seo: [{ domain: 'acme.com', name: 'Acme' }] },
    product_catalog: [{ slug: 'seo', name: 'Torvan SEO', description: '', color: '#2563eb', subscribed: true, tier_name: '', tier_level: 0, pricing_url: '' }],
  },
  { id: 'c2', name: 'Beta Studio', domain: 'beta.io', status: 'critical', products: [], sites_by_product: {}, product_catalog: [] },
];
const SUMMARY = (client) => ({
  client,
  metrics: [
    { label: 'Visits', value: '12,400', change: 5, period: '7d', product: 'seo' },
    { label: 'Leads', value: '31', change: -2, period: '7d', product: 'seo' },
    { label: 'Calls', value: '4', change: 0, period: '7d', product: 'seo' },
    { label: 'Fourth', value: '9', change: 1, period: '7d', product: 'seo' },
  ],
  alerts: [],
});
const INSIGHTS = [
  { id: 'i1', category: 'opportunity', title: 'Traffic is climbing', description: 'Organic visits rose 20%.', product: 'seo', impact: 'high', suggested_action: 'Publish two more service pages' },
  { id: 'i2', category: 'warning', title: 'Ad spend drifting', description: 'Spend is above plan.', product: 'ads', impact: 'low', suggested_action: null },
];
const COMPARE = [
  { client_name: 'Acme Corp', leads: 40, id: 'c1' },
  { client_name: 'Beta Studio', leads: 0, id: 'c2' },
];
const score = (id, name, health, lastMs, extra = {}) => ({
  contact_id: id,
  contact_name: name,
  client_id: 'c1',
  health_score: health,
  decay_rate: 0.05,
  last_interaction: dbTime(lastMs),
  last_substantive: null,
  interaction_count_30d: 2,
  interaction_count_90d: 7,
  trend: 'declining',
  suggested_action: null,
  updated_at: dbTime(Date.now()),
  ...extra,
});
const LEADS = [
  { id: 'l1', name: 'Ada Lovelace', email: 'ada@acme.com', phone: '', company: 'Analytical Engines', source: 'website', status: 'new', score: 82, value: 12000, notes: '', site: 'acme.com', created_at: '2025-03-05 23:30:00', updated_at: '2025-03-05 23:30:00' },
  { id: 'l2', name: 'Grace Hopper', email: 'grace@navy.mil', phone: '', company: '', source: 'referral', status: 'qualified', score: 45, value: 0, notes: '', site: null, created_at: '2025-03-04 10:00:00', updated_at: '2025-03-04 10:00:00' },
  { id: 'l3', name: 'Other Site Lead', email: 'x@beta.io', phone: '', company: 'Beta', source: 'email', status: 'won', score: 20, value: 999, notes: '', site: 'beta.io', created_at: '2025-03-03 10:00:00', updated_at: '2025-03-03 10:00:00' },
];
const PATTERN = { id: 'tue', pattern_type: 'timing', title: 'Proposals on Tuesdays close faster', description: 'Tuesday proposals were answered in half the time.', data_json: '{}', confidence: 0.82, impact_score: 0.45, first_detected: '2025-03-01T00:00:00+00:00', last_updated: '2025-03-02T00:00:00+00:00', times_confirmed: 1, dismissed: false, actionable: true, suggested_action: 'Send proposals on Tuesday mornings' };

/** A signed-in world with the business commands; `overrides` replace answers (undefined: not built). */
function world(overrides = {}) {
  const base = loadFixture('signed-in');
  const state = { leads: LEADS.map((l) => ({ ...l })), scores: [score('k1', 'Ada Lovelace', 0.4, Date.now() - 36 * HOUR)] };
  const commands = {
    ...base.commands,
    get_clients: CLIENTS,
    set_active_client: null,
    get_client_summary: (args) => SUMMARY(CLIENTS.find((c) => c.id === args.clientId) ?? CLIENTS[0]),
    get_activity_feed: [],
    site_connected_list: [],
    site_saved_active: null,
    site_set_active: [],
    get_insights: INSIGHTS,
    compare_clients: COMPARE,
    get_relationship_health: () => state.scores,
    run_relationship_check: () => {
      state.scores = [...state.scores, score('k2', 'Bo Brown', 0.1, Date.now() - 3 * 24 * HOUR - HOUR, { suggested_action: 'Send Bo a check-in' })];
      return [];
    },
    get_leads: () => ({ leads: state.leads, stats: { total: state.leads.length } }),
    create_lead: (args) => {
      const data = JSON.parse(args.data);
      const lead = { ...data, id: `new-${state.leads.length}`, status: 'new', score: 0, notes: '', site: '', created_at: '2025-03-07T09:00:00+00:00', updated_at: '2025-03-07T09:00:00+00:00' };
      state.leads = [lead, ...state.leads];
      return lead;
    },
    update_lead_status: (args) => {
      state.leads = state.leads.map((l) => (l.id === args.leadId ? { ...l, status: args.status } : l));
      return null;
    },
    get_business_patterns: [PATTERN, { ...PATTERN, id: 'wf', pattern_type: 'workflow', title: 'Ads before calls', times_confirmed: 3, suggested_action: null, impact_score: 0.3 }],
    get_interaction_stats: { total: 42, days: 30, by_type: [], by_hour: [], by_day_of_week: [] },
    dismiss_pattern: null,
    run_pattern_analysis_cmd: [PATTERN],
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, options: { commands, shell: base.shell } };
}

// What the shell itself asks now and then, whatever the view.
const SHELL_POLLS = ['get_ollama_status', 'take_notices', 'app_lock_status', 'app_touch_activity', 'cognitive_key_event', 'log_client_event', 'operator_is_active', 'operator_is_halted', 'app_update_check', 'app_update_policy', 'mcp_get_status', 'db_temporary_status'];

const BUSINESS = ['get_clients', 'get_insights', 'compare_clients', 'get_relationship_health', 'run_relationship_check', 'get_leads', 'create_lead', 'update_lead_status', 'get_business_patterns', 'get_interaction_stats', 'dismiss_pattern', 'run_pattern_analysis_cmd', 'set_active_client', 'get_client_summary', 'get_activity_feed'];
const unbuilt = Object.fromEntries(BUSINESS.map((name) => [name, undefined]));

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows `path` on the shared page, loaded afresh: the views keep what they read (the clients,
 * the leads) in the page's stores, which a route change would carry into the next test.
 */
async function open(fake, path, { theme = 'light', allowed = [] } = {}) {
  const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true });
  staged = null;
  return { page, problems };
}

async function withWorld(overrides, walk) {
  const { state, options } = world(overrides);
  staged = options;
  await walk(session.stage(options), state);
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = (page) => page.locator('[data-toast-type]');
const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();

/** Waits until no command has been called for a while (the page's start-up has run). */
async function quiet(fake) {
  let seen = -1;
  let still = 0;
  while (still < 10) {
    await new Promise((done) => setTimeout(done, 50));
    still = fake.calls.length === seen ? still + 1 : 0;
    seen = fake.calls.length;
  }
}

describe('the clients view', () => {
  test('populated in both themes: cards, relationship health, insights, comparison and the banner', async () => {
    await withWorld({}, async (fake) => {
      const { page, problems } = await open(fake, '/clients');
      for (const theme of ['light', 'dark']) {
        await showTheme(page, theme);
        await page.getByTestId('clients-view').getByRole('heading', { name: 'Clients', exact: true }).waitFor();
        const cards = page.getByTestId('client-card');
        await until(async () => (await cards.count()) === 2, 'two client cards');
        // Signed in, the first client became the active one: only its card shows metrics.
        const acme = cards.filter({ hasText: 'Acme Corp' });
        await acme.getByTestId('client-metrics').waitFor();
        assert.equal(await text(acme.getByTestId('client-metrics')), 'Visits 12,400 ↑ 5% Leads 31 ↓ 2% Calls 4 — 0%');
        assert.equal(await cards.filter({ hasText: 'Beta Studio' }).getByTestId('client-metrics').count(), 0);

        const contact = page.getByTestId('relationship-card').filter({ hasText: 'Ada Lovelace' });
        await contact.waitFor();
        assert.equal(await text(contact.getByTestId('last-interaction')), '1d ago');
        assert.match(await text(contact), /AL.*40%.*30d: 2 interactions.*90d: 7 interactions/);
        assert.equal(await contact.getByTestId('health-bar').getAttribute('data-tone'), 'gold');
        assert.equal(await contact.getByTestId('health-bar').evaluate((bar) => bar.style.width), '40%');

        const insights = page.getByTestId('insight-card');
        await until(async () => (await insights.count()) === 2, 'two insights');
        assert.match(await text(insights.first()), /high.*Torvan SEO.*Traffic is climbing/);
        assert.match(await text(insights.nth(1)), /low.*ads.*Ad spend drifting/);

        const bars = page.getByTestId('comparison-bar');
        await until(async () => (await bars.count()) === 2, 'two comparison bars');
        assert.equal(await bars.nth(0).evaluate((bar) => bar.style.width), '100%');
        assert.equal(await bars.nth(1).evaluate((bar) => bar.style.width), '2%');

        const banner = page.getByTestId('client-portfolio-status');
        assert.match(await text(banner), /Your client portfolio is connected.*2 client accounts · 2 cross-client insights available\..*The active client drives dashboard metrics/);
        await shot(page, artifacts, `business-clients-${theme}`);
        await checkAccessibility(page, require, `/clients (${theme})`);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      }
    });
  });

  test('"Run Check" recomputes and reads the scores again', async () => {
    await withWorld({}, async (fake) => {
      const { page, problems } = await open(fake, '/clients');
      await page.getByTestId('relationship-card').first().waitFor();
      const reads = fake.argsOf('get_relationship_health').length;
      await page.getByRole('button', { name: 'Run Check' }).click();
      await page.getByTestId('relationship-card').filter({ hasText: 'Bo Brown' }).getByText('Send Bo a check-in').waitFor();
      assert.equal(fake.argsOf('run_relationship_check').length, 1);
      assert.equal(fake.argsOf('get_relationship_health').length, reads + 1);
      assert.equal(await text(page.getByTestId('relationship-card').filter({ hasText: 'Bo Brown' }).getByTestId('last-interaction')), '3d ago');
      assert.deepEqual(problems, []);
    });
  });

  test("an insight's action puts its message in the chat and opens it", async () => {
    await withWorld({}, async (fake) => {
      // The chat turn itself meets commands this world does not build; only the message matters here.
      const { page } = await open(fake, '/clients');
      await page.getByRole('button', { name: 'Publish two more service pages' }).click();
      await page.waitForURL((url) => url.pathname === '/');
      await page.getByText('Regarding Torvan SEO — Traffic is climbing: Publish two more service pages').first().waitFor();
    });
  });

  test('a client card makes its client active and opens the dashboard', async () => {
    await withWorld({}, async (fake) => {
      // This world builds no dashboard: the reads the dashboard sends are refused, which the
      // browser logs, and those answers land whenever they land.
      const { page, problems } = await open(fake, '/clients', { allowed: [REFUSAL_NETWORK_LINE] });
      await page.getByTestId('client-card').filter({ hasText: 'Beta Studio' }).click();
      await page.waitForURL((url) => url.pathname === '/dashboard');
      await page.getByTestId('dashboard-header').waitFor();
      await until(() => fake.argsOf('set_active_client').some((a) => a.clientId === 'c2'), 'set_active_client for Beta Studio');
      // Checked once the dashboard's reads have been answered, not while they are on their way.
      await quiet(fake);
      await fake.settled(page);
      assert.deepEqual(problems, []);
    });
  });

  test('loading shows placeholders, never the empty texts', async () => {
    const gates = [];
    const slow = (value) => () => new Promise((done) => gates.push(() => done(value)));
    await withWorld({ get_clients: slow([]), get_insights: slow([]), compare_clients: slow([]), get_relationship_health: slow([]) }, async (fake) => {
      const { page, problems } = await open(fake, '/clients');
      await page.getByTestId('clients-view').getByRole('heading', { name: 'Clients', exact: true }).waitFor();
      await until(async () => (await page.getByTestId('placeholders').count()) >= 2, 'placeholders');
      for (const never of ['No clients found', 'No cross-client insights available yet', 'No comparison data available']) assert.equal(await page.getByText(never).count(), 0, never);
      for (const open of gates.splice(0)) open();
      await page.getByText('No clients found').waitFor();
      await page.getByText('Connect your Torvan account to see your clients').waitFor();
      await page.getByText('No cross-client insights available yet').waitFor();
      await page.getByText('No comparison data available').waitFor();
      // No scores and nothing loading: the section is not shown.
      await until(async () => (await page.getByTestId('relationship-health').count()) === 0, 'relationship section hidden');
      assert.match(await text(page.getByTestId('client-portfolio-status')), /Connect a client to begin.*0 client accounts · 0 cross-client insights available\./);
      assert.equal(await page.getByRole('button', { name: 'Open active dashboard' }).count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('with no clients in a small window the page scrolls with nothing in it to focus, and axe stays clean in both themes', async () => {
    await withWorld({ get_clients: [], get_insights: [], compare_clients: [], get_relationship_health: [] }, async (fake) => {
      const { page, problems } = await open(fake, '/clients');
      await page.setViewportSize({ width: 800, height: 600 });
      await page.getByText('No comparison data available').waitFor();
      await page.getByText('No clients found').waitFor();
      const main = page.getByRole('main');
      await until(() => main.evaluate((node) => node.scrollHeight > node.clientHeight), 'the view scrolling at 800x600');
      assert.equal(await main.locator('a[href], button, input, select, textarea').count(), 0, 'nothing in the view to focus');
      for (const theme of ['light', 'dark']) {
        await showTheme(page, theme);
        await shot(page, artifacts, `business-clients-empty-800-${theme}`);
        await checkAccessibility(page, require, `/clients without clients at 800x600 (${theme})`);
      }
      // The keyboard reaches the region and scrolls it.
      const onMain = () => main.evaluate((node) => node === document.activeElement);
      for (let presses = 0; presses < 60 && !(await onMain()); presses++) await page.keyboard.press('Tab');
      assert.equal(await onMain(), true, 'Tab reaches the main region');
      await page.keyboard.press('PageDown');
      await until(() => main.evaluate((node) => node.scrollTop > 0), 'the main region scrolled by the keyboard');
      assert.deepEqual(problems, []);
    });
  });

  test('failed reads show their sentence, not an empty state', async () => {
    await withWorld(
      {
        get_clients: { reject: 'DB lock error: poisoned lock: another task failed inside' },
        get_insights: { reject: 'no such table: insights' },
        compare_clients: { reject: 'Not authenticated. Please log in.' },
        get_relationship_health: { reject: 'database disk image is malformed' },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/clients', { allowed: [REFUSAL_NETWORK_LINE, /^Failed to|^\[relationships\]/] });
        for (const sentence of ['DB lock error: poisoned lock: another task failed inside', 'no such table: insights', 'Not authenticated. Please log in.', 'database disk image is malformed']) {
          await page.getByText(sentence).waitFor();
        }
        for (const never of ['No clients found', 'No cross-client insights available yet', 'No comparison data available']) assert.equal(await page.getByText(never).count(), 0, never);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('without the business commands every section says it is not available, with no toast', async () => {
    await withWorld(unbuilt, async (fake) => {
      // The fake page names no built commands: each unbuilt one is asked once and refused.
      const { page, problems } = await open(fake, '/clients', { allowed: [REFUSAL_NETWORK_LINE] });
      for (const theme of ['light', 'dark']) {
        await showTheme(page, theme);
        const blocks = page.getByTestId('not-available');
        await until(async () => (await blocks.count()) === 4, 'four not-available blocks');
        assert.match(await text(blocks.first()), /All Clients Not available in this build yet\. get_clients is not available yet\./);
        assert.equal(await page.getByText('No clients found').count(), 0);
        assert.equal(await page.getByRole('button', { name: 'Run Check' }).isDisabled(), true);
        assert.equal(await toasts(page).count(), 0);
        await shot(page, artifacts, `business-clients-not-available-${theme}`);
        await checkAccessibility(page, require, `/clients not available (${theme})`);
        assert.deepEqual(problems, []);
      }
    });
  });
});

describe('the leads view', () => {
  test("the active site's pipeline: figures, New to Won without a read, search, filter, add; both themes", async () => {
    await withWorld({}, async (fake) => {
      // Dark first: the light walk then changes the leads.
      const { page, problems } = await open(fake, '/leads', { theme: 'dark' });
      for (const theme of ['dark', 'light']) {
        await showTheme(page, theme);
        const rows = page.getByTestId('lead-row');
        // acme.com is the active site: beta.io's lead is in no figure, the lead without a site is.
        await until(async () => (await rows.count()) === 2, 'two leads of the active site');
        const figures = page.getByTestId('lead-figures');
        assert.equal(await text(figures), 'Total Leads 2 New 1 awaiting contact Qualified 1 ready for proposal Won 0 converted Pipeline Value $12,000 avg score: 64');
        const banner = page.getByTestId('lead-pipeline-status');
        assert.match(await text(banner), /2 leads need a next step.*2 total leads · 0 won · 0 at proposal\..*Showing the pipeline associated with acme\.com\./);
        assert.match(await text(rows.first()), /Ada Lovelace.*ada@acme\.com.*Analytical Engines.*website.*82.*\$12,000.*New.*Mar [56]/);
        assert.match(await text(rows.nth(1)), /Grace Hopper.*—.*referral.*45.*—.*Qualified/);
        await shot(page, artifacts, `business-leads-${theme}`);
        await checkAccessibility(page, require, `/leads (${theme})`);
        if (theme === 'dark') continue;

        const reads = fake.argsOf('get_leads').length;
        await page.getByRole('button', { name: 'Status of Ada Lovelace: New' }).click();
        await page.getByRole('menu', { name: 'Change status' }).getByRole('menuitem', { name: 'Won' }).click();
        await until(async () => (await text(figures)).includes('New 0 awaiting contact'), 'New went down');
        assert.match(await text(figures), /Won 1 converted/);
        assert.match(await text(banner), /1 leads need a next step.*2 total leads · 1 won/);
        assert.deepEqual(fake.argsOf('update_lead_status'), [{ leadId: 'l1', status: 'won' }]);
        assert.equal(fake.argsOf('get_leads').length, reads, 'no new read');
        assert.equal(await page.getByRole('menu').count(), 0);

        // Clicking outside closes the menu without a change.
        await page.getByRole('button', { name: 'Status of Grace Hopper: Qualified' }).click();
        await page.getByRole('menu', { name: 'Change status' }).waitFor();
        await page.getByTestId('lead-figures').click();
        await until(async () => (await page.getByRole('menu').count()) === 0, 'menu closed');
        await fake.settled(page);
        assert.equal(fake.argsOf('update_lead_status').length, 1);

        const search = page.getByRole('searchbox', { name: 'Search leads' });
        await search.fill('ANALYTICAL');
        await until(async () => (await rows.count()) === 1, 'company search');
        await search.fill('grace');
        await until(async () => (await rows.count()) === 1 && (await text(rows.first())).includes('Grace Hopper'), 'name search without a company');
        await search.fill('nobody');
        await page.getByText('No leads match your filter').waitFor();
        await page.getByText('Try a different filter or search term').waitFor();
        await page.getByRole('button', { name: 'Review new leads' }).click();
        assert.equal(await search.inputValue(), '');
        assert.equal(await page.getByRole('button', { name: 'New', exact: true }).getAttribute('aria-pressed'), 'true');
        await page.getByText('No leads match your filter').waitFor();
        await page.getByRole('button', { name: 'All', exact: true }).click();
        await until(async () => (await rows.count()) === 2, 'all again');

        await page.getByRole('button', { name: '+ Add Lead' }).click();
        const add = page.getByRole('button', { name: 'Add Lead', exact: true });
        assert.equal(await add.isDisabled(), true);
        await page.getByLabel('Full Name *').fill('Cy Young');
        await page.getByLabel('Email *').fill('cy@example.com');
        await page.getByLabel('Company').fill('Cy Co');
        await page.getByLabel('Source').selectOption('referral');
        await page.getByLabel('Estimated Value ($)').fill('abc');
        await add.click();
        await until(async () => (await rows.count()) === 3, 'the new lead');
        assert.match(await text(rows.first()), /Cy Young/);
        assert.deepEqual(JSON.parse(fake.argsOf('create_lead')[0].data), { name: 'Cy Young', email: 'cy@example.com', phone: '', company: 'Cy Co', source: 'referral', value: 0 });
        assert.equal(await page.getByRole('heading', { name: 'Add New Lead' }).count(), 0);
        assert.match(await text(figures), /Total Leads 3 New 1/);
        const columns = page.getByTestId('pipeline-column');
        assert.equal(await columns.count(), 6);
        assert.match(await text(columns.first()), /^1.*New$/);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      }
    });
  });

  test('loading shows a spinner, then "No leads yet" for an empty answer', async () => {
    const gates = [];
    await withWorld({ get_leads: () => new Promise((done) => gates.push(() => done({ leads: [], stats: {} }))) }, async (fake) => {
      const { page, problems } = await open(fake, '/leads');
      await page.getByRole('status', { name: 'Loading leads' }).waitFor();
      assert.equal(await page.getByText('No leads yet').count(), 0);
      await until(() => gates.length > 0, 'a read');
      for (const open of gates.splice(0)) open();
      await page.getByText('No leads yet').waitFor();
      assert.match(await text(page.getByTestId('lead-pipeline-status')), /No leads are in this pipeline yet.*0 total leads/);
      assert.equal(await page.getByTestId('pipeline').count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('a refused read shows its sentence; without the lead commands the view says it is not available', async () => {
    await withWorld({ get_leads: { reject: 'DB lock error: poisoned lock: another task failed inside' } }, async (fake) => {
      const { page, problems } = await open(fake, '/leads', { allowed: [REFUSAL_NETWORK_LINE, /^Failed to fetch leads/] });
      await page.getByText('DB lock error: poisoned lock: another task failed inside').waitFor();
      assert.equal(await page.getByText('No leads yet').count(), 0);
      assert.deepEqual(problems, []);
    });
    await withWorld(unbuilt, async (fake) => {
      const { page, problems } = await open(fake, '/leads', { allowed: [REFUSAL_NETWORK_LINE] });
      await page.getByTestId('not-available').waitFor();
      assert.match(await text(page.getByTestId('not-available')), /Leads Not available in this build yet\. get_clients is not available yet\./);
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('the intelligence view', () => {
  test('pattern cards in both themes; the announcement replaces them without a read; dismiss and analysis', async () => {
    await withWorld({}, async (fake) => {
      // Dark first: the light pass then changes the list.
      const { page, problems } = await open(fake, '/intelligence', { theme: 'dark' });
      for (const theme of ['dark', 'light']) {
        await showTheme(page, theme);
        await page.getByRole('heading', { name: 'Torvan Intelligence' }).waitFor();
        await page.getByTestId('intelligence-site').getByText('acme.com').waitFor();
        const cards = page.getByTestId('pattern-card');
        await until(async () => (await cards.count()) === 2, 'two patterns');
        const timing = cards.filter({ hasText: 'Proposals on Tuesdays' });
        assert.match(await text(timing), /Timing.*Dismiss.*Suggested: Send proposals on Tuesday mornings.*Confidence.*82%.*Impact.*45%/);
        assert.equal(await timing.getByText(/Confirmed/).count(), 0);
        assert.equal(await timing.getByTestId('impact-bar').getAttribute('data-tone'), 'gold');
        assert.equal(await timing.getByTestId('impact-bar').evaluate((bar) => bar.style.width), '45%');
        await cards.filter({ hasText: 'Ads before calls' }).getByText('Confirmed 3x').waitFor();
        await shot(page, artifacts, `business-intelligence-${theme}`);
        await checkAccessibility(page, require, `/intelligence (${theme})`);
        if (theme === 'dark') continue;
        const reads = fake.argsOf('get_business_patterns').length;
        fake.emit('business-pattern-detected', { count: 1, patterns: [{ ...PATTERN, id: 'new', title: 'Mondays are for reports' }] });
        await until(async () => (await cards.count()) === 1 && (await text(cards.first())).includes('Mondays are for reports'), 'the announced list');
        await fake.settled(page);
        assert.equal(fake.argsOf('get_business_patterns').length, reads);

        await page.getByRole('button', { name: 'Dismiss Mondays are for reports' }).click();
        await until(async () => (await cards.count()) === 0, 'dismissed');
        assert.deepEqual(fake.argsOf('dismiss_pattern'), [{ patternId: 'new' }]);
        await page.getByText('No patterns detected yet. Click "Run Analysis" to analyze your interaction history.').waitFor();
        await page.getByRole('button', { name: 'Run Analysis' }).click();
        await until(async () => (await cards.count()) === 1, 'the analysed list');
        assert.equal(fake.argsOf('run_pattern_analysis_cmd').length, 1);
        assert.deepEqual(fake.argsOf('get_interaction_stats'), [{ days: 30 }]);
        assert.deepEqual(problems, []);
      }
    });
  });

  for (const [total, sentence] of [
    [9, 'Not enough interaction data yet. Keep using QIR and patterns will emerge.'],
    [10, 'No patterns detected yet. Click "Run Analysis" to analyze your interaction history.'],
  ]) {
    test(`with ${total} interactions and no patterns: "${sentence.slice(0, 26)}…"`, async () => {
      await withWorld({ get_business_patterns: [], get_interaction_stats: { total, days: 30 } }, async (fake) => {
        const { page, problems } = await open(fake, '/intelligence');
        await until(async () => (await page.getByTestId('patterns-empty').count()) === 1 && (await text(page.getByTestId('patterns-empty'))) === sentence, sentence);
        assert.deepEqual(problems, []);
      });
    });
  }

  test('loading, a refused read and a build without the pattern commands', async () => {
    const gates = [];
    await withWorld({ get_business_patterns: () => new Promise((done) => gates.push(() => done([]))) }, async (fake) => {
      const { page, problems } = await open(fake, '/intelligence');
      await page.getByTestId('placeholders').waitFor();
      assert.equal(await page.getByTestId('patterns-empty').count(), 0);
      await until(() => gates.length > 0, 'a read');
      for (const open of gates.splice(0)) open();
      await page.getByTestId('patterns-empty').waitFor();
      assert.deepEqual(problems, []);
    });
    await withWorld({ get_business_patterns: { reject: 'poisoned lock: another task failed inside' } }, async (fake) => {
      const { page, problems } = await open(fake, '/intelligence', { allowed: [REFUSAL_NETWORK_LINE, /^\[patternMining\]/] });
      await page.getByText('poisoned lock: another task failed inside').waitFor();
      assert.equal(await page.getByTestId('patterns-empty').count(), 0);
      assert.deepEqual(problems, []);
    });
    await withWorld(unbuilt, async (fake) => {
      const { page, problems } = await open(fake, '/intelligence', { allowed: [REFUSAL_NETWORK_LINE] });
      await page.getByTestId('not-available').waitFor();
      assert.match(await text(page.getByTestId('not-available')), /Cross-product intelligence Not available in this build yet\. get_business_patterns is not available yet\./);
      assert.equal(await page.getByRole('button', { name: 'Run Analysis' }).isDisabled(), true);
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('the QIR Space view', () => {
  test('renaming and the type choice change the preview and call no command; both themes', async () => {
    await withWorld({}, async (fake) => {
      const { page, problems } = await open(fake, '/space');
      for (const theme of ['light', 'dark']) {
        // Before the quiet spell: a switch saves the preferences.
        await showTheme(page, theme);
        await page.getByRole('main').getByRole('heading', { name: 'QIR Space' }).waitFor();
        await page.getByTestId('native-engine').getByText('Built-in (on this computer)').waitFor();
        await page.getByTestId('native-engine').getByText('qwen3:8b').waitFor();
        assert.equal(await page.getByRole('button', { name: 'Publish' }).isDisabled(), true);
        await quiet(fake);
        const before = fake.calls.length;
        const name = page.getByRole('textbox', { name: 'Project name' });
        assert.equal(await text(page.getByTestId('space-brand')), 'YOUR BRAND');
        await name.fill('Northwind Studio');
        assert.equal(await text(page.getByTestId('space-brand')), 'NORTHWIND STUDIO');
        await name.fill('Untitled project');
        assert.equal(await text(page.getByTestId('space-brand')), 'YOUR BRAND');
        await page.getByRole('button', { name: /Landing page/ }).click();
        await page.getByRole('heading', { name: 'Make room for better work.' }).waitFor();
        assert.equal(await text(page.getByTestId('setup-heading')), 'Landing page setup');
        await page.getByRole('button', { name: /Client portal/ }).click();
        assert.equal(await text(page.getByTestId('setup-heading')), 'Client portal setup');
        // The shell's own polls aside, the view itself sent nothing.
        await fake.settled(page);
        const sent = fake.calls.slice(before).map((call) => call.name).filter((n) => !SHELL_POLLS.includes(n));
        assert.deepEqual(sent, []);
        await shot(page, artifacts, `business-space-${theme}`);
        await checkAccessibility(page, require, `/space (${theme})`);
        assert.deepEqual(problems, []);
      }
    });
  });
});
