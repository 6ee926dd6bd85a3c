// The dashboard (/dashboard), the reports view (/reports), the add-site dialog and the compact
// rail in Chromium against the scripted fake bridge: each panel loading, empty after an
// answer, failing with its sentence, populated, and not built; the panels' actions; the
// notifications popover by keyboard; screenshots and axe in both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/dashboard.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { assertFocusRing, launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, pauseClock, shot, watchProblems } from './view-checks.mjs';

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

const NOW = Date.now();
const ago = (ms) => new Date(NOW - ms).toISOString();
const today = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

const CLIENT = { id: 'c1', name: 'Acme', domain: 'acme.example', status: 'healthy', sites_by_product: { forms: [{ domain: 'acme.example', name: 'Acme Studio' }], seo: [{ domain: 'blog.acme.example', name: 'Acme Blog' }] } };
const SUMMARY = {
  client: CLIENT,
  metrics: [
    { label: 'Form Submissions', value: 42, change: 12, period: 'last 7 days', product: 'forms' },
    { label: 'Organic Visits', value: 900, change: -8, period: 'last 7 days', product: 'seo' },
    { label: 'Bounce Rate', value: '41%', change: 0, period: 'last 7 days', product: 'forms' },
  ],
  alerts: [
    { message: 'Checkout form errors doubled', product: 'forms', timestamp: ago(2 * 3_600_000), severity: 'critical' },
    { message: 'Ranking dropped for "dance classes"', product: 'seo', timestamp: ago(86_400_000), severity: 'warning' },
  ],
};
const FEED = [
  { id: 'e1', occurred_at: ago(5 * 60_000), summary: 'New enquiry from Bo', product: 'forms', event_type: 'submission' },
  { id: 'e2', occurred_at: ago(3 * 3_600_000), summary: 'Post published', product: 'seo', event_type: 'publish' },
];
const INSIGHTS = [{ id: 'i1', title: 'Add a booking button', description: 'Visitors look for it.', impact: 'high', category: 'opportunity', product: 'forms', suggested_action: 'Add it to the header' }];
const TIMELINE = Array.from({ length: 130 }, (_, i) => ({ id: i + 1, timestamp: new Date(NOW - (130 - i) * 60_000).toISOString(), active_app: i % 10 === 3 ? '...' : i < 70 ? 'Code' : 'Mail', cognitive_state: i < 40 ? 'focused' : 'normal', approval_count: 1, task_count: 2 }));

/** Every answer the populated dashboard needs; `overrides` replace single answers (undefined: not built). */
function world(overrides = {}) {
  const base = loadFixture('signed-in');
  const commands = {
    ...base.commands,
    get_clients: [CLIENT],
    set_active_client: null,
    get_client_summary: SUMMARY,
    get_activity_feed: FEED,
    get_insights: INSIGHTS,
    site_connected_list: [],
    site_saved_active: null,
    site_set_active: null,
    mcp_get_status: [
      { server_id: 'web-search', name: 'Web Search', status: 'running', tool_count: 3, error: null },
      { server_id: 'gmail', name: 'Gmail', status: 'error', tool_count: 0, error: 'The token was revoked.' },
    ],
    list_background_tasks: [
      { id: 't1', title: 'Refactor the parser', status: 'running', progress: 40, progress_label: 'Running tests', parent_id: null },
      { id: 't2', title: 'Old import', status: 'failed', progress: 0, parent_id: null },
    ],
    get_monitor_history: [{ platform: 'google_ads', timestamp: ago(10 * 60_000), anomalies: [{ severity: 'warning', metric: 'cpc', description: 'Cost per click rose 40%.', suggested_action: 'Lower the bid cap' }] }],
    run_monitor_now: null,
    radar_list_sources: [{ id: 's1', source_type: 'rss', name: 'Rival studio', url: 'https://rival.example/feed', enabled: true }],
    radar_get_alerts: [
      { id: 'r1', source_id: 's1', title: 'Rival cut prices', description: 'Ten percent off classes.', severity: 'warning', acknowledged: false, created_at: ago(30 * 60_000) },
      { id: 'r2', source_id: 'gone', title: 'New studio nearby', description: 'Opened on Main St.', severity: 'info', acknowledged: false, created_at: ago(60 * 60_000) },
    ],
    radar_acknowledge_alert: null,
    // The expiry is set when the page asks, so a slow machine still sees an hour and a minute left.
    delegation_get_sessions: () => [
      { id: 'd1', title: 'Inbox triage', status: 'active', action_count: 3, expires_at: new Date(Date.now() + 61 * 60_000 + 30_000).toISOString(), permission_boundary: { allowed_tools: ['gmail_read', 'gmail_label', 'calendar_read', 'drive_read'] } },
      { id: 'd0', title: 'Weekly report', status: 'completed', action_count: 7, expires_at: ago(86_400_000), permission_boundary: { allowed_tools: [] } },
    ],
    delegation_revoke: null,
    composer_start: null,
    composer_stop: { id: 'cs1', name: 'Invoices', actions: [{ kind: 'click' }], narration_segments: [] },
    composer_generate: { manifest: { name: 'Send invoices', description: 'Sends the month’s invoices.' }, procedures: [{}], parameters: [{}, {}], commands: [{}] },
    composer_save: null,
    rewind_get_timeline: TIMELINE,
    rewind_get_snapshot: (args) => ({ ...TIMELINE[Number(args.id) - 1], window_title: 'parser.ts', active_conversation_title: 'Parser plans', last_message_preview: 'Let us split the lexer out of the parser first.', pending_approvals: [{}], background_tasks: [{}, {}] }),
    get_cognitive_state: { state: 'focused', confidence: 0.82 },
    set_sync_mode: null,
    sync_now: null,
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { commands, shell: base.shell };
}

async function open(fake, path = '/dashboard', { theme = 'light', width = 1440, clock = false, allowed = [] } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 1000 } });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  // Commands a world leaves unbuilt are refused with status 400, which the browser logs.
  const problems = watchProblems(page, [], [REFUSAL_NETWORK_LINE, ...allowed]);
  await guardLoopback(context, problems);
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  return { page, context, problems };
}

/**
 * Walks a world on the shared page, loaded afresh: the dashboard's panels keep what they read
 * (and what a test changed) in the page's stores. A walk on the page's clock, which the page
 * would keep, gets a page and a fake of its own.
 */
async function withWorld(overrides, walk, options = {}) {
  if (!options.clock) {
    const { path = '/dashboard', theme = 'light', width = 1440, allowed = [] } = options;
    const { page, fake, problems } = await session.visit(world(overrides), path, { theme, allowed: [REFUSAL_NETWORK_LINE, ...allowed], load: true, size: { width, height: 1000 } });
    await walk(page, fake, problems);
    assert.deepEqual(problems, []);
    return;
  }
  const fake = await startFakeBridge({ dist, ...world(overrides) });
  try {
    const { page, context, problems } = await open(fake, options.path, options);
    await walk(page, fake, problems);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
}

/** The contrast ratio (WCAG 2.1) of an element's text colour against its own background colour. */
async function contrastOf(locator) {
  const [text, background] = await locator.evaluate((node) => {
    const style = getComputedStyle(node);
    return [style.color, style.backgroundColor];
  });
  const luminance = (rgb) => {
    const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [lighter, darker] = [luminance(text), luminance(background)].sort((a, b) => b - a);
  return (lighter + 0.05) / (darker + 0.05);
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('the dashboard, populated', () => {
  test('greeting, attention items in order, metrics, today, activity and every panel', async () => {
    await withWorld({}, async (page, fake) => {
      const header = page.getByTestId('dashboard-header');
      await header.getByText(/Good (morning|afternoon|evening), Ada/).waitFor();
      await page.getByTestId('cognitive-chip').getByText('Focused 82%').waitFor();
      // Server failure, two alerts, then the failed task: four items, the sync error left out.
      await page.getByTestId('dashboard-lede').getByText('4 things').waitFor();
      const today = page.getByTestId('qir-today');
      await today.getByText('Gmail needs attention').waitFor();
      assert.deepEqual(await today.locator('li p.font-medium').allTextContents(), [
        'Gmail needs attention',
        'Checkout form errors doubled',
        'Ranking dropped for "dance classes"',
        '1 background task has failed',
        'Refactor the parser',
      ]);
      await today.getByText('forms reported this signal 2h ago.').waitFor();
      await today.getByText('40% complete').waitFor();
      await page.getByTestId('metric-site').getByText('acme.example').waitFor();
      await page.getByTestId('metric-activity').getByText('+12% in last 7 days').waitFor();
      await page.getByTestId('metric-mcp').getByText('1 needs attention').waitFor();
      await page.getByTestId('dashboard-activity').getByText('New enquiry from Bo').waitFor();
      await page.getByTestId('panel-monitor').getByText('google_ads: cpc').waitFor();
      await page.getByTestId('panel-radar').getByText('Rival cut prices').waitFor();
      await page.getByTestId('panel-radar').getByText('Unknown source').waitFor();
      await page.getByTestId('delegation-active').getByText('3 actions · 1h 1m left').waitFor();
      await page.getByTestId('delegation-active').getByText('+1 more').waitFor();
      await page.getByTestId('rewind-summary').getByText('2h 10m recorded').waitFor();
      await page.getByTestId('rewind-summary').getByText('mostly focused (40m)').waitFor();
      // The day's strip is one drawn element, not a node per snapshot.
      assert.equal(await page.getByTestId('rewind-strip').evaluate((node) => node.tagName), 'CANVAS');
      assert.equal(await page.getByTestId('notification-badge').textContent(), '4');
      // The mode is set as the view mounts, beside the reads it draws from; those may answer first.
      await until(() => fake.argsOf('set_sync_mode').length > 0, 'the sync mode set');
      assert.deepEqual(fake.argsOf('set_sync_mode'), [{ mode: 'active' }]);
      for (const theme of ['light', 'dark']) {
        if (theme === 'dark') await page.getByRole('button', { name: 'Switch to dark theme' }).click();
        await shot(page, artifacts, `dashboard-${theme}`);
        await checkAccessibility(page, require, `the dashboard (${theme})`);
        // Axe leaves the badge over the bell's border undecided; its figure must still read.
        const ratio = await contrastOf(page.getByTestId('notification-badge'));
        assert.ok(ratio >= 4.5, `the badge's contrast in the ${theme} theme is ${ratio.toFixed(2)}`);
        await page.getByRole('button', { name: /^Open notifications, 4 active$/ }).click();
        await page.getByRole('dialog', { name: 'Active notifications' }).waitFor();
        await shot(page, artifacts, `dashboard-notifications-${theme}`);
        await checkAccessibility(page, require, `the notifications popover (${theme})`);
        await page.keyboard.press('Escape');
        await page.getByRole('dialog', { name: 'Active notifications' }).waitFor({ state: 'detached' });
      }
      // Leaving sets the sync mode back.
      await page.getByTestId('nav-rail').getByRole('link', { name: /^Chat/ }).click();
      await until(() => fake.argsOf('set_sync_mode').length === 2, 'the sync mode set back');
      assert.deepEqual(fake.argsOf('set_sync_mode')[1], { mode: 'normal' });
    });
  });

  test('the notifications popover by keyboard and by an outside press; an item goes to its route', async () => {
    await withWorld({}, async (page) => {
      const bell = page.getByRole('button', { name: /notifications, 4 active$/ });
      await bell.waitFor();
      await bell.focus();
      await page.keyboard.press('Enter');
      const popover = page.getByRole('dialog', { name: 'Active notifications' });
      await popover.getByText('4 active').waitFor();
      await page.keyboard.press('Escape');
      await popover.waitFor({ state: 'detached' });
      await bell.click();
      await popover.waitFor();
      await page.mouse.click(700, 900);
      await popover.waitFor({ state: 'detached' });
      await bell.click();
      await popover.getByRole('button', { name: /Gmail needs attention/ }).press('Enter');
      await page.waitForURL(/\/connections\?tab=mcp$/);
    });
  });
});

describe('each panel: empty after an answer, failure, not available, loading', () => {
  test('empty answers say so, and hidden panels stay hidden', async () => {
    const empty = {
      get_clients: [],
      mcp_get_status: [],
      list_background_tasks: [],
      get_monitor_history: [],
      radar_list_sources: [],
      radar_get_alerts: [],
      delegation_get_sessions: [],
      rewind_get_timeline: [],
      get_cognitive_state: { state: 'flow', confidence: 0.39 },
    };
    await withWorld(empty, async (page) => {
      await page.getByTestId('qir-today').getByText('You are caught up').waitFor();
      await page.getByText('Everything is running quietly. There are no decisions waiting for you.').waitFor();
      await page.getByTestId('dashboard-activity').getByText('No activity recorded yet').waitFor();
      await page.getByTestId('metric-activity').getByText('0 recorded events').waitFor();
      await page.getByTestId('panel-queued').getByText('No pending actions').waitFor();
      await page.getByTestId('panel-radar').getByText('No radar sources configured').waitFor();
      await page.getByTestId('panel-rewind').getByText(/^No snapshots recorded for this day/).waitFor();
      await page.getByTestId('metric-mcp').getByText('0 enabled').waitFor();
      assert.equal(await page.getByTestId('panel-monitor').count(), 0);
      assert.equal(await page.getByTestId('panel-delegation').count(), 0);
      assert.equal(await page.getByTestId('cognitive-chip').count(), 0);
      assert.equal(await page.getByTestId('notification-badge').count(), 0);
    });
  });

  test('a failed read shows its sentence, never an empty state', async () => {
    const failing = {
      get_clients: { reject: 'file is not a database' },
      mcp_get_status: { reject: 'the MCP state is poisoned' },
      get_monitor_history: { reject: 'no such table: monitor_history' },
      radar_get_alerts: { reject: 'radar store is locked' },
      delegation_get_sessions: { reject: 'delegation chain unreadable' },
      rewind_get_timeline: { reject: 'disk I/O error' },
    };
    await withWorld(failing, async (page) => {
      await page.getByTestId('metric-mcp').getByText("Couldn't read server health").waitFor();
      await page.getByTestId('metric-mcp').getByText('Unknown').waitFor();
      await page.getByTestId('dashboard-activity').getByText('file is not a database').waitFor();
      await page.getByTestId('panel-monitor').getByText('no such table: monitor_history').waitFor();
      await page.getByTestId('panel-radar').getByText('radar store is locked').waitFor();
      await page.getByTestId('panel-delegation').getByText('delegation chain unreadable').waitFor();
      await page.getByTestId('panel-rewind').getByText('disk I/O error').waitFor();
      // The client's alerts could not be read, so nothing may claim that no decision waits.
      await page.getByTestId('qir-today').getByTestId('today-unread').getByText('file is not a database').waitFor();
      assert.equal(await page.getByText('No activity recorded yet').count(), 0);
      assert.equal(await page.getByText(/^No snapshots recorded/).count(), 0);
      assert.equal(await page.getByText('You are caught up').count(), 0);
      assert.equal(await page.getByText(/^Everything is running quietly/).count(), 0);
    }, { allowed: [/^Failed to read clients from cache:/] });
  });

  test('a command not built shows the shared not-available block, with no toast', async () => {
    const unbuilt = Object.fromEntries(
      ['get_clients', 'mcp_get_status', 'get_monitor_history', 'radar_get_alerts', 'radar_list_sources', 'delegation_get_sessions', 'rewind_get_timeline', 'composer_start', 'list_background_tasks', 'get_cognitive_state'].map((name) => [name, undefined]),
    );
    await withWorld(unbuilt, async (page) => {
      for (const [panel, sentence] of [
        ['dashboard-activity', 'get_clients is not available yet.'],
        ['panel-monitor', 'get_monitor_history is not available yet.'],
        ['panel-radar', 'radar_get_alerts is not available yet.'],
        ['panel-delegation', 'delegation_get_sessions is not available yet.'],
        ['panel-rewind', 'rewind_get_timeline is not available yet.'],
      ]) {
        const block = page.getByTestId(panel);
        await block.getByText(sentence).waitFor();
        await block.getByText('Not available in this build yet.').waitFor();
      }
      await page.getByTestId('panel-composer').getByRole('textbox', { name: 'Skill name' }).fill('Invoices');
      await page.getByTestId('panel-composer').getByRole('button', { name: 'Record' }).click();
      await page.getByTestId('panel-composer').getByText('composer_start is not available yet.').waitFor();
      assert.equal(await page.locator('[data-toast-type]').count(), 0);
    });
  });

  test('while an answer is on its way the panels say they are loading', async () => {
    const gate = {};
    const held = new Promise((done) => (gate.open = done));
    const slow = (value) => async () => {
      await held;
      return value;
    };
    const quiet = { mcp_get_status: [], list_background_tasks: [], get_client_summary: slow({ client: CLIENT, metrics: [], alerts: [] }), get_activity_feed: slow([]) };
    await withWorld({ ...quiet, radar_get_alerts: slow([]), delegation_get_sessions: slow([]), rewind_get_timeline: slow([]), get_monitor_history: slow([]) }, async (page) => {
      for (const panel of ['panel-radar', 'panel-delegation', 'panel-rewind', 'panel-monitor']) {
        await page.getByTestId(panel).getByRole('status').getByText('Loading…').waitFor();
      }
      // Nothing says that no decision waits before the client's alerts are in.
      await page.getByTestId('metric-activity').getByText('Loading…').waitFor();
      assert.equal(await page.getByText('You are caught up').count(), 0);
      assert.equal(await page.getByText(/^Everything is running quietly/).count(), 0);
      gate.open();
      await page.getByTestId('panel-rewind').getByText(/^No snapshots recorded/).waitFor();
      await page.getByTestId('panel-monitor').waitFor({ state: 'detached' });
      await page.getByTestId('qir-today').getByText('You are caught up').waitFor();
      await page.getByText('Everything is running quietly. There are no decisions waiting for you.').waitFor();
    });
  });
});

describe('the panels act', () => {
  test('radar "Dismiss", monitor "Run now" and a live "monitor-alert"', async () => {
    let release;
    const running = new Promise((done) => (release = done));
    await withWorld({ run_monitor_now: async () => (await running, null) }, async (page, fake) => {
      const radar = page.getByTestId('panel-radar');
      await radar.getByText('Rival cut prices').waitFor();
      await radar.getByRole('button', { name: 'Dismiss' }).first().click();
      await radar.getByText('Rival cut prices').waitFor({ state: 'detached' });
      assert.deepEqual(fake.argsOf('radar_acknowledge_alert'), [{ alertId: 'r1' }]);
      const monitor = page.getByTestId('panel-monitor');
      await monitor.getByRole('button', { name: 'Run now' }).click();
      await monitor.getByRole('button', { name: 'Checking...' }).waitFor();
      release();
      await monitor.getByRole('button', { name: 'Run now' }).waitFor();
      fake.emit('monitor-alert', { platform: 'meta_ads', timestamp: new Date().toISOString(), severity: 'critical', metric: 'spend', description: 'Spend tripled.', suggested_action: 'Pause the campaign' });
      await monitor.getByText('meta_ads: spend').click();
      await monitor.getByText('Suggestion: Pause the campaign').waitFor();
    });
  });

  test('delegation polls every 30 seconds on the page clock, and "Revoke" ends the session', async () => {
    let active = true;
    const expires = () => new Date(Date.now() + 59 * 60_000 + 30_000).toISOString();
    const sessions = () => [{ id: 'd1', title: 'Inbox triage', status: active ? 'active' : 'revoked', action_count: 3, expires_at: expires(), permission_boundary: { allowed_tools: ['gmail_read'] } }];
    await withWorld(
      {
        delegation_get_sessions: sessions,
        delegation_revoke: () => {
          active = false;
          return null;
        },
      },
      async (page, fake) => {
        const panel = page.getByTestId('panel-delegation');
        await panel.getByText(/3 actions · 59m left/).waitFor();
        // Stopped, the page's time cannot bring a poll of its own between the count and the run.
        await pauseClock(page);
        const before = fake.argsOf('delegation_get_sessions').length;
        await page.clock.runFor(30_000);
        await until(() => fake.argsOf('delegation_get_sessions').length === before + 1, 'the 30-second poll');
        await panel.getByRole('button', { name: 'Revoke' }).click();
        await panel.getByText('No active delegation').waitFor();
        assert.deepEqual(fake.argsOf('delegation_revoke'), [{ sessionId: 'd1' }]);
      },
      { clock: true },
    );
  });

  test('the composer records, generates and saves a pack; a recording without actions offers "Discard"', async () => {
    let actions = [{ kind: 'click' }];
    await withWorld({ composer_stop: () => ({ id: 'cs1', name: 'Invoices', actions }) }, async (page, fake) => {
      const composer = page.getByTestId('panel-composer');
      const record = async () => {
        await composer.getByRole('textbox', { name: 'Skill name' }).fill('Invoices');
        await composer.getByRole('textbox', { name: 'Skill name' }).press('Enter');
        await composer.getByText('Recording').waitFor();
        await composer.getByRole('button', { name: 'Stop & Generate' }).click();
      };
      await record();
      await composer.getByTestId('composer-pack').getByText('Send invoices').waitFor();
      await composer.getByText('1 procedures · 2 params · 1 commands').waitFor();
      await composer.getByRole('button', { name: 'Save Skill Pack' }).click();
      await composer.getByRole('textbox', { name: 'Skill name' }).waitFor();
      assert.equal(JSON.parse(fake.argsOf('composer_save')[0].packJson).manifest.name, 'Send invoices');
      assert.deepEqual(fake.argsOf('composer_start'), [{ name: 'Invoices' }]);

      actions = [];
      await record();
      await composer.getByText(/captured no actions/).waitFor();
      await fake.settled(page);
      assert.equal(fake.argsOf('composer_generate').length, 1);
      await composer.getByRole('button', { name: 'Discard' }).click();
      await composer.getByRole('textbox', { name: 'Skill name' }).waitFor();
    });
  });

  test('the rewind strip is reached with Tab and stepped with the arrows, Page keys, Home and End', async () => {
    await withWorld({}, async (page, fake) => {
      const panel = page.getByTestId('panel-rewind');
      await panel.getByText('130 snapshots').waitFor();
      await panel.getByRole('textbox', { name: 'Rewind date' }).focus();
      // The date field takes a Tab per part (month, day, year) before the focus leaves it.
      const strip = panel.getByRole('slider', { name: '130 snapshots, one bar each' });
      const onStrip = () => strip.evaluate((node) => node === document.activeElement);
      for (let presses = 0; presses < 4 && !(await onStrip()); presses++) await page.keyboard.press('Tab');
      assert.equal(await onStrip(), true, 'Tab reaches the strip from the date field');
      await assertFocusRing(strip, 'the rewind strip');
      const picked = () => fake.argsOf('rewind_get_snapshot').map((args) => Number(args.id));
      const steps = [
        ['End', 130],
        ['ArrowLeft', 129],
        ['PageDown', 119],
        ['ArrowRight', 120],
        ['Home', 1],
        ['ArrowLeft', null],
        ['PageUp', 11],
      ];
      for (const [key, id] of steps) {
        const before = picked().length;
        await page.keyboard.press(key);
        if (id === null) {
          // At the first snapshot there is nothing further left: no read is sent.
          await fake.settled(page);
          assert.equal(picked().length, before, `${key} at the start reads nothing`);
          continue;
        }
        await until(() => picked().length === before + 1, `the snapshot after ${key}`);
        assert.equal(picked().at(-1), id, `${key} picks snapshot ${id}`);
        assert.equal(await strip.getAttribute('aria-valuenow'), String(id));
        assert.match(await strip.getAttribute('aria-valuetext'), new RegExp(` — ${TIMELINE[id - 1].active_app.replace(/\./g, '\\.')} \\(`));
      }
      await panel.getByTestId('rewind-snapshot').getByText('Chat: Parser plans').waitFor();
    });
  });

  test('rewind reads again on a new snapshot only while the chosen day is today; a bar shows its snapshot', async () => {
    await withWorld({}, async (page, fake) => {
      const panel = page.getByTestId('panel-rewind');
      await panel.getByText('130 snapshots').waitFor();
      assert.deepEqual(fake.argsOf('rewind_get_timeline'), [{ date: today }]);
      fake.emit('rewind-snapshot-created', {});
      await until(() => fake.argsOf('rewind_get_timeline').length === 2, 'the refetch for today');
      await panel.getByTestId('rewind-strip').click({ position: { x: 2, y: 10 } });
      await panel.getByTestId('rewind-snapshot').getByText('Chat: Parser plans').waitFor();
      await panel.getByTestId('rewind-snapshot').getByText('1 pending').waitFor();
      await panel.getByRole('textbox', { name: 'Rewind date' }).fill('2026-01-05');
      await until(() => fake.argsOf('rewind_get_timeline').length === 3, 'the other day');
      assert.deepEqual(fake.argsOf('rewind_get_timeline')[2], { date: '2026-01-05' });
      // The alert behind it on the same stream shows the snapshot has been heard; going back to
      // today then reads once more, and nothing for the other day may come before that read.
      fake.emit('rewind-snapshot-created', {});
      fake.emit('monitor-alert', { platform: 'meta_ads', timestamp: new Date().toISOString(), severity: 'warning', metric: 'reach', description: 'Reach fell.', suggested_action: '' });
      await page.getByTestId('panel-monitor').getByText('meta_ads: reach').waitFor();
      await panel.getByRole('textbox', { name: 'Rewind date' }).fill(today);
      await until(() => fake.argsOf('rewind_get_timeline').length >= 4, 'today again');
      assert.deepEqual(fake.argsOf('rewind_get_timeline').slice(2), [{ date: '2026-01-05' }, { date: today }]);
    });
  });

  test('a failed sync is an attention item whose "Retry sync" syncs again', async () => {
    let fail = true;
    await withWorld(
      {
        mcp_get_status: [],
        list_background_tasks: [],
        get_client_summary: { ...SUMMARY, alerts: [] },
        sync_now: () => (fail ? { reject: 'The platform answered 502.' } : null),
      },
      async (page, fake) => {
        await page.getByRole('button', { name: 'Sync dashboard data' }).click();
        const item = page.getByTestId('qir-today').getByText('The latest data sync did not finish');
        await item.waitFor();
        await page.getByTestId('qir-today').getByText('The platform answered 502.').waitFor();
        fail = false;
        await page.getByTestId('qir-today').getByRole('button', { name: 'Retry sync' }).click();
        // The item goes as the retry starts, before its request has reached the back end.
        await until(() => fake.argsOf('sync_now').length === 2, 'the retried sync');
        await page.getByText('Data synced successfully').waitFor();
        assert.equal(await item.count(), 0);
        assert.match(page.url(), /\/dashboard$/);
      },
    );
  });
});

describe('the reports view', () => {
  test('scoped to the active site, filtered by a chip, sorted, with the closing banner', async () => {
    await withWorld({}, async (page) => {
      await page.getByTestId('report-metrics').getByText('Form Submissions').waitFor();
      await page.getByText('Reports for acme.example — metrics, alerts, insights, and activity.').waitFor();
      // acme.example lists only "forms": the seo metric, alert and activity are out of scope.
      assert.equal(await page.getByTestId('report-metrics').getByText('Organic Visits').count(), 0);
      assert.deepEqual(await page.getByTestId('metric-row').locator('span').first().allTextContents(), ['Form Submissions']);
      await page.getByTestId('report-review-status').getByText('1 critical item need review').waitFor();
      await page.getByTestId('report-review-status').getByText('2 metrics · 0 warnings · 1 high-impact insights · 1 activity events in this view.').waitFor();
      const bounce = page.getByTestId('metric-row').filter({ hasText: 'Bounce Rate' });
      await bounce.getByText('0%').waitFor();
      assert.equal(await bounce.locator('[data-bar]').getAttribute('data-bar'), '3');
      await page.getByRole('button', { name: 'A-Z' }).click();
      assert.deepEqual(await page.getByTestId('metric-row').evaluateAll((rows) => rows.map((r) => r.firstElementChild.textContent)), ['Bounce Rate', 'Form Submissions']);
      await page.getByRole('group', { name: 'Products' }).getByRole('button', { name: 'Forms' }).click();
      await page.getByText('Filtered to Forms.').waitFor();
      await page.getByRole('group', { name: 'Products' }).getByRole('button', { name: 'Forms' }).click();
      await page.getByText('Showing all available products for the active workspace.').waitFor();
      for (const theme of ['light', 'dark']) {
        if (theme === 'dark') await page.getByRole('button', { name: 'Switch to dark theme' }).click();
        await shot(page, artifacts, `reports-${theme}`);
        await checkAccessibility(page, require, `the reports view (${theme})`);
      }
    }, { path: '/reports' });
  });

  test('failures and missing commands are shown in place of empty lists', async () => {
    await withWorld({ get_client_summary: { reject: 'no such table: client_summary' }, get_insights: undefined }, async (page) => {
      await page.getByTestId('report-metrics').getByText('no such table: client_summary').waitFor();
      await page.getByTestId('report-insights').getByText('get_insights is not available yet.').waitFor();
      assert.equal(await page.getByText('No metrics available. Sync data to populate.').count(), 0);
      assert.equal(await page.getByText('No insights yet').count(), 0);
    }, { path: '/reports', allowed: [/^Failed to read client summary:/] });
  });

  test('without clients the lists are empty after the answer and the banner asks for a client', async () => {
    await withWorld({ get_clients: [] }, async (page) => {
      await page.getByText('No metrics available. Sync data to populate.').waitFor();
      await page.getByText('All clear — no active alerts').waitFor();
      await page.getByText('No insights yet').waitFor();
      await page.getByTestId('report-review-status').getByText('Select a client to build the report').waitFor();
    }, { path: '/reports' });
  });
});

describe('the add-site dialog', () => {
  test('its own refusal, the back end refusal in its words, and a success that reaches /connections', async () => {
    let refuse = true;
    const added = [];
    await withWorld(
      {
        site_connected_add: (args) => {
          if (refuse) return { reject: 'That site is already in your list.' };
          added.push(args);
          return { domain: args.domain, name: args.name, client_id: 'c1', added_at: new Date().toISOString() };
        },
      },
      async (page, fake) => {
        await page.getByTestId('nav-rail').getByRole('button', { name: 'acme.example' }).click();
        await page.getByRole('button', { name: 'Add a site' }).click();
        const dialog = page.getByRole('dialog', { name: 'Add a site' });
        await dialog.getByLabel('Name').fill('Northside');
        await dialog.getByLabel('Address').fill('not a site');
        await dialog.getByText("That doesn't look like a website address.").waitFor();
        await dialog.getByRole('button', { name: 'Add site' }).click();
        await dialog.getByRole('alert').getByText("That doesn't look like a website address, e.g. example.com").waitFor();
        await dialog.getByLabel('Address').fill('http://WWW.Northside.example./blog');
        await dialog.getByText('Will be added as northside.example. QIR will connect to https://www.northside.example./blog').waitFor();
        for (const theme of ['light', 'dark']) {
          if (theme === 'dark') await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
          await shot(page, artifacts, `add-site-dialog-${theme}`);
          await checkAccessibility(page, require, `the add-site dialog (${theme})`);
        }
        await dialog.getByRole('button', { name: 'Add site' }).click();
        await dialog.getByRole('alert').getByText('That site is already in your list.').waitFor();
        assert.deepEqual(fake.argsOf('site_connected_add'), [{ domain: 'northside.example', name: 'Northside' }]);
        refuse = false;
        await dialog.getByRole('button', { name: 'Add site' }).click();
        await page.waitForURL(/\/connections$/);
        assert.deepEqual(added, [{ domain: 'northside.example', name: 'Northside' }]);
        assert.deepEqual(fake.argsOf('site_set_active').at(-1), { domain: 'northside.example', account: '7' });
      },
    );
  });

  test('Escape and a press on the backdrop close it', async () => {
    await withWorld({}, async (page) => {
      await page.getByTestId('nav-rail').getByRole('button', { name: 'acme.example' }).click();
      await page.getByRole('button', { name: 'Add a site' }).click();
      const dialog = page.getByRole('dialog', { name: 'Add a site' });
      await dialog.waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await page.getByTestId('nav-rail').getByRole('button', { name: 'acme.example' }).click();
      await page.getByRole('button', { name: 'Add a site' }).click();
      await dialog.waitFor();
      await page.mouse.click(5, 500);
      await dialog.waitFor({ state: 'detached' });
    });
  });
});

describe('the compact rail', () => {
  test('at 1000 px: expand, Escape, an outside press, and the choice kept over a reload', async () => {
    await withWorld(
      {},
      async (page) => {
        await page.getByTestId('compact-rail').waitFor();
        await page.getByRole('button', { name: 'Expand navigation rail' }).click();
        const rail = page.getByTestId('nav-rail');
        await rail.getByRole('button', { name: 'Open projects and conversations' }).waitFor();
        assert.equal(await rail.getByRole('separator').count(), 0);
        assert.equal(await page.evaluate(() => localStorage.getItem('qir-compact-rail-expanded')), 'true');
        for (const theme of ['light', 'dark']) {
          if (theme === 'dark') await page.getByRole('button', { name: 'Switch to dark theme' }).click();
          await shot(page, artifacts, `compact-rail-${theme}`);
          await checkAccessibility(page, require, `the expanded compact rail (${theme})`);
        }
        await page.keyboard.press('Escape');
        await page.getByTestId('compact-rail').waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem('qir-compact-rail-expanded')), 'false');
        await page.getByRole('button', { name: 'Expand navigation rail' }).click();
        await rail.waitFor();
        await page.reload({ waitUntil: 'load' });
        await page.getByTestId('nav-rail').getByRole('button', { name: 'Collapse navigation rail' }).waitFor();
        await page.mouse.click(900, 600);
        await page.getByTestId('compact-rail').waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem('qir-compact-rail-expanded')), 'false');
        await page.getByRole('button', { name: 'Expand navigation rail' }).click();
        await page.getByRole('button', { name: 'Open projects and conversations' }).click();
        await page.waitForURL(/\/code$/);
      },
      { width: 1000 },
    );
  });
});
