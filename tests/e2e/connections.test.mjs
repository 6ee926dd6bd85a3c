// The Connections view's MCP Servers tab (/connections) in Chromium against the scripted fake
// bridge: loading, not built, failed, empty and populated; a refused switch; the 45-second race
// on the page's clock with a late status event; the credential prompt; Undo; Retry; the tab in
// the address; the Adobe apps block; screenshots and axe in both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/connections.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, pauseClock, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
const VIEWPORT = { width: 1280, height: 1000 };
let browser;
let session;

before(async () => {
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: VIEWPORT });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const status = (server_id, status, extra = {}) => ({ server_id, name: server_id, status, tool_count: 0, error: null, code: null, ...extra });

/**
 * Stored settings with `enabled` switched on, the list following every owner-checked write.
 * `overrides` replace single answers; a key set to undefined is "not available yet".
 */
function world(overrides = {}, enabled = ['web-search', 'memory', 'github']) {
  const base = loadFixture('signed-in');
  const settings = { ...JSON.parse(base.commands.load_qir_settings), mcpServers: enabled.map((id) => ({ id, enabled: true, builtin: true })) };
  const state = { settings: JSON.stringify(settings) };
  const enabledNow = () => (JSON.parse(state.settings).mcpServers ?? []).filter((s) => s.enabled).map((s) => s.id);
  const commands = {
    ...base.commands,
    load_qir_settings: () => state.settings,
    change_security_setting: (args) => {
      state.settings = args.value;
      return { key: args.key };
    },
    mcp_sync_enabled: [],
    mcp_check_credentials: [],
    mcp_store_credential: null,
    mcp_get_status: [status('web-search', 'running', { tool_count: 1 }), status('github', 'running', { tool_count: 12 }), status('memory', 'error', { error: 'spawn npx ENOENT', code: 'not_installed' })],
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, enabledNow, options: { commands, shell: { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' } } } };
}

// The world the next open gives the shared page's fake: a test's first open starts its world,
// a second one (the other theme) goes on in it.
let staged = null;

function stage(made) {
  staged = made.options;
  return session.stage(made.options);
}

/**
 * Shows `path` on the shared page, loaded afresh: the tabs keep what they read (the apps found,
 * the webhooks' deliveries) in the page's stores, which a route change would carry into the
 * next test. A fake of its own (a test on the page's clock, which a shared page would keep)
 * gets a page of its own.
 */
async function open(fake, path = '/connections', { theme = 'light', allowed = [REFUSAL_NETWORK_LINE], clock = false } = {}) {
  if (fake === session.fake) {
    assert.ok(!clock, 'a test on the page clock has a fake of its own');
    const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true });
    staged = null;
    return { page, problems };
  }
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const problems = watchProblems(page, [], allowed);
  await guardLoopback(context, problems);
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  return { page, context, problems };
}

/** `own`: the walk gets a fake of its own instead of the shared page's. */
async function withWorld(overrides, enabled, walk, { own = false } = {}) {
  const made = world(overrides, enabled);
  if (!own) return walk(stage(made), made);
  const fake = await startFakeBridge({ dist, ...made.options });
  try {
    await walk(fake, made);
  } finally {
    await fake.close();
  }
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const row = (page, id) => page.getByTestId(`server-${id}`);
const toast = (page, text) => page.locator('[data-toast-type]', { hasText: text });

describe('the MCP Servers tab', () => {
  test('loads, then lists the servers with their health, in both themes, with screenshots and axe', async () => {
    let release;
    const answered = new Promise((done) => (release = done));
    const statuses = world().options.commands.mcp_get_status;
    await withWorld({ mcp_get_status: async () => (await answered, statuses) }, undefined, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByTestId('servers-loading').waitFor();
      release();
      await row(page, 'github').getByTestId('server-health').getByText('Connected · 12 tools').waitFor();
      assert.equal(await row(page, 'web-search').getByTestId('server-health').textContent(), 'Connected · 1 tool');
      assert.equal(await row(page, 'memory').getByTestId('server-health').textContent(), 'Not installed');
      assert.equal(await page.getByTestId('connections-active').textContent(), '3 active');
      assert.equal(await page.getByRole('tab', { selected: true }).getAttribute('id'), 'connections-tab-servers');
      assert.match(await page.getByTestId('servers-summary').textContent(), /2 of 3 enabled servers connected · Memory — not installedRetry it/);
      assert.match(await page.getByTestId('mcp-server-readiness').textContent(), /Some servers need attention.*2 of 3 enabled servers are reporting a live runtime\..*1 failed · 0 starting or unverified · \d+ disabled/);
      assert.equal(await page.locator('[data-testid^="server-wordpress-site"]').count(), 0, 'a per-site WordPress entry is never listed');
      assert.deepEqual(problems, []);

      // The light walk goes on on this page; the dark one needs a fresh page (the light one ends
      // with the credential prompt open).
      for (const theme of ['light', 'dark']) {
        const walk = theme === 'light' ? { page, problems } : await open(fake, '/connections', { theme });
        const p = walk.page;
        await row(p, 'memory').getByTestId('server-failure').waitFor();
        await shot(p, artifacts, `connections-failed-row-${theme}`);
        await checkAccessibility(p, require, `/connections servers (${theme})`);
        await p.getByRole('button', { name: 'Marketplace' }).click();
        await p.getByTestId('market-stripe-mcp').waitFor();
        await shot(p, artifacts, `connections-marketplace-${theme}`);
        await checkAccessibility(p, require, `/connections marketplace (${theme})`);
        await p.getByTestId('marketplace').getByRole('button', { name: 'Close' }).click();
        await p.getByRole('button', { name: 'Build Custom' }).click();
        await p.getByRole('button', { name: /^Blank \(Start from scratch\)/ }).click();
        await p.getByLabel('Name', { exact: true }).fill('Echo');
        await p.getByRole('button', { name: 'Next: Tools' }).click();
        await p.getByRole('button', { name: '+ Add Tool' }).click();
        await p.getByLabel('Tool Name (snake_case)').fill('say');
        await p.getByRole('button', { name: '+ Add Input' }).click();
        await p.getByLabel('Input 1 name').fill('name');
        await p.getByLabel('Windows Script', { exact: true }).fill('start "" notepad');
        await p.getByText('Command Prompt scripts cannot take inputs. Choose PowerShell, or remove the inputs, to save this tool.').waitFor();
        assert.equal(await p.getByRole('button', { name: 'Save Tool' }).isDisabled(), true);
        await shot(p, artifacts, `connections-tool-editor-${theme}`);
        await checkAccessibility(p, require, `/connections tool editor (${theme})`);
        await p.getByTestId('automation-wizard').getByRole('button', { name: 'Close', exact: true }).click();
        // Slack's token is stored nowhere yet: switching it on asks for it first.
        await p.getByRole('button', { name: /^Disabled/ }).click();
        await p.getByRole('switch', { name: 'Enable Slack' }).click();
        const prompt = p.getByTestId('credential-prompt');
        await prompt.getByRole('heading', { name: 'Slack requires credentials' }).waitFor();
        await prompt.getByLabel('Bot Token').fill('xoxb-e2e');
        await shot(p, artifacts, `connections-credential-prompt-${theme}`);
        await checkAccessibility(p, require, `/connections credential prompt (${theme})`);
        assert.deepEqual(walk.problems, []);
      }
    });
  });

  test('says so while the status command is not built, and shows a failed read as its sentence', async () => {
    await withWorld({ mcp_get_status: undefined }, undefined, async (fake) => {
      const { page, problems } = await open(fake);
      const block = page.getByTestId('not-available');
      await block.waitFor();
      assert.match(await block.textContent(), /Not available in this build yet\.mcp_get_status is not available yet\./);
      assert.deepEqual(problems, []);
    });
    await withWorld({ mcp_get_status: { reject: 'The server list is locked by another window.' } }, undefined, async (fake) => {
      const { page } = await open(fake);
      await page.getByTestId('read-failure').getByText('The server list is locked by another window.').waitFor();
    });
  });

  test('with no server switched on: no summary, an empty Active list, and the banner says none is enabled', async () => {
    await withWorld({ mcp_get_status: [] }, [], async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByTestId('servers-empty').getByText('No servers match this status and search.').waitFor();
      assert.equal(await page.getByTestId('servers-summary').count(), 0);
      assert.equal(await page.getByTestId('connections-active').textContent(), '0 active');
      assert.match(await page.getByTestId('mcp-server-readiness').textContent(), /No MCP servers are enabled.*Add or enable a server when QIR needs another capability\./);
      assert.deepEqual(problems, []);
    });
  });

  test('an empty search shows the way back to every server; the address with tab mcp opens this tab', async () => {
    await withWorld({}, undefined, async (fake) => {
      const { page } = await open(fake, '/connections?tab=mcp');
      await row(page, 'github').waitFor();
      assert.equal(await page.getByRole('tab', { selected: true }).getAttribute('id'), 'connections-tab-servers');
      await page.getByRole('searchbox', { name: 'Search servers' }).fill('zzz');
      await page.getByTestId('servers-empty').getByText('No servers match this status and search.').waitFor();
      await page.getByRole('button', { name: 'Show all servers' }).click();
      await row(page, 'slack').waitFor();
      assert.equal(await page.getByRole('searchbox', { name: 'Search servers' }).inputValue(), '');
      assert.match(await page.getByRole('heading', { name: /^All servers/ }).textContent(), /All servers \(\d+\)/);
      // Another tab replaces the history entry.
      await page.getByRole('tab', { name: /^Webhooks/ }).click();
      await page.waitForURL(/\/connections\?tab=webhooks$/);
      await page.getByTestId('not-available').getByText('webhook_list is not available yet.').waitFor();
    });
  });

  test('a refused switch is shown as its sentence and leaves the server off', async () => {
    await withWorld({ change_security_setting: { reject: 'The owner did not confirm.' } }, ['web-search'], async (fake) => {
      const { page } = await open(fake);
      await page.getByRole('button', { name: 'Disabled', exact: false }).click();
      await page.getByRole('switch', { name: 'Enable Memory' }).click();
      await toast(page, 'Memory was not turned on. The owner did not confirm.').waitFor();
      assert.equal(await page.getByRole('switch', { name: 'Enable Memory' }).getAttribute('aria-checked'), 'false');
    });
  });

  test('a switch that outlasts 45 seconds reports the timeout, and a late status event still updates the badge', async () => {
    await withWorld({ mcp_sync_enabled: () => new Promise(() => {}), mcp_get_status: [status('web-search', 'running', { tool_count: 1 })] }, ['web-search'], async (fake) => {
      const { page, context } = await open(fake, '/connections', { clock: true });
      await page.getByRole('button', { name: /^Disabled/ }).click();
      // From here the page's time moves only when the test moves it.
      await pauseClock(page);
      await page.getByRole('switch', { name: 'Enable Memory' }).click();
      await until(() => fake.argsOf('mcp_sync_enabled').length === 1, 'the sync request');
      await page.clock.runFor(44_000);
      assert.deepEqual(await page.locator('[data-toast-type]').allTextContents(), []);
      await page.clock.runFor(1_500);
      await toast(page, "Couldn't enable Memory — The service took too long to answer.").waitFor();
      await page.getByRole('button', { name: /^Active/ }).click();
      assert.equal(await row(page, 'memory').getByTestId('server-health').textContent(), 'Starting…');
      fake.emit('mcp-server-status', { server_id: 'memory', status: 'running', tool_count: 9 });
      await row(page, 'memory').getByTestId('server-health').getByText('Connected · 9 tools').waitFor();
      await context.close();
    }, { own: true });
  });

  test('asks only for missing keys that are not optional, stores them, then switches on; Undo switches back', async () => {
    await withWorld({}, ['web-search'], async (fake, made) => {
      const { page } = await open(fake);
      await page.getByRole('button', { name: /^Disabled/ }).click();
      // Google Insights' only key is optional: no prompt.
      await page.getByRole('switch', { name: 'Enable Google Insights' }).click();
      await toast(page, 'Google Insights enabled.').waitFor();
      assert.equal(await page.getByTestId('credential-prompt').count(), 0);

      await page.getByRole('switch', { name: 'Enable GitHub' }).click();
      const prompt = page.getByTestId('credential-prompt');
      await prompt.getByRole('heading', { name: 'GitHub requires credentials' }).waitFor();
      assert.deepEqual(fake.argsOf('mcp_check_credentials').at(-1), { serverId: 'github', keys: ['GITHUB_PERSONAL_ACCESS_TOKEN'] });
      assert.equal(await prompt.getByRole('button', { name: 'Connect' }).isDisabled(), true);
      await prompt.getByLabel('Personal Access Token').fill('  ghp_e2e  ');
      await prompt.getByRole('button', { name: 'Connect' }).click();
      await toast(page, 'Credentials saved securely for GitHub').waitFor();
      assert.deepEqual(fake.argsOf('mcp_store_credential').at(-1), { serverId: 'github', key: 'GITHUB_PERSONAL_ACCESS_TOKEN', value: 'ghp_e2e' });
      const enabled = toast(page, 'GitHub enabled.');
      await enabled.waitFor();
      assert.ok(made.enabledNow().includes('github'));
      assert.doesNotMatch(made.state.settings, /ghp_e2e/);
      await enabled.getByRole('button', { name: 'Undo' }).click();
      await toast(page, 'GitHub disabled.').waitFor();
      assert.ok(!made.enabledNow().includes('github'));
    });
  });

  test('a marketplace entry keeps its typed credential in the secret store, its entry only naming the key', async () => {
    await withWorld({}, ['web-search'], async (fake, made) => {
      const { page, problems } = await open(fake);
      await page.getByRole('button', { name: 'Marketplace' }).click();
      const market = page.getByTestId('marketplace');
      await market.getByRole('button', { name: 'Add Stripe' }).click();
      await market.getByLabel('Stripe Secret Key').fill(' sk_test_e2e ');
      await market.getByRole('button', { name: 'Add Server' }).click();
      await toast(page, 'Added Stripe — enable it to start using').waitFor();
      assert.deepEqual(fake.argsOf('mcp_store_credential'), [{ serverId: 'stripe-mcp', key: 'STRIPE_SECRET_KEY', value: 'sk_test_e2e' }]);
      const stripe = JSON.parse(made.state.settings).mcpServers.find((s) => s.id === 'stripe-mcp');
      assert.deepEqual({ enabled: stripe.enabled, envVars: stripe.envVars, secureKeys: stripe.secureKeys }, { enabled: false, envVars: { STRIPE_SECRET_KEY: '' }, secureKeys: ['STRIPE_SECRET_KEY'] });
      assert.doesNotMatch(made.state.settings, /sk_test_e2e/);
      assert.equal(await market.getByTestId('market-stripe-mcp').count(), 0, 'an added entry leaves the marketplace');
      assert.deepEqual(problems, []);
    });
  });

  test('Retry recovers a server, or says it is still failing with the fresh status', async () => {
    let attempts = 0;
    await withWorld(
      {
        mcp_get_status: () =>
          attempts === 0
            ? [status('web-search', 'error', { error: 'timed out', code: 'timeout' }), status('memory', 'error', { error: 'spawn npx ENOENT', code: 'not_installed' })]
            : [status('memory', 'error', { error: 'npx: command not found', code: 'not_installed' })],
        mcp_start_server: (args) => {
          attempts += 1;
          if (args.serverId === 'web-search') return [{ name: 'search' }, { name: 'fetch' }, { name: 'news' }];
          return { reject: 'Failed to spawn MCP server' };
        },
      },
      ['web-search', 'memory'],
      async (fake) => {
        const { page } = await open(fake);
        await row(page, 'web-search').getByRole('button', { name: 'Retry', exact: true }).click();
        await toast(page, 'Web Search recovered — 3 tools available.').waitFor();
        await row(page, 'web-search').getByTestId('server-health').getByText('Connected · 3 tools').waitFor();
        await row(page, 'memory').getByRole('button', { name: 'Retry', exact: true }).click();
        await toast(page, "Memory is still failing — QIR couldn't find the program this server runs.").waitFor();
        assert.match(await row(page, 'memory').getByTestId('server-failure').textContent(), /npx: command not found/);
      },
    );
  });

  test('a running Adobe connector shows the result of its scripted check', async () => {
    const check = {
      apps: [
        { id: 'photoshop', name: 'Photoshop', state: 'ready', detail: '', version: '26.1' },
        { id: 'indesign', name: 'InDesign', state: 'scripting_refused', detail: 'Scripting is turned off', hint: 'Allow scripting in its preferences' },
      ],
      platform: 'linux',
      checked_at: '2026-12-18T12:00:00Z',
      summary: { text: '1 ready · 1 needs attention' },
    };
    await withWorld(
      {
        mcp_get_status: [status('adobe-cc', 'running', { tool_count: 5 })],
        mcp_call_tool: { content: [{ type: 'text', text: JSON.stringify(check) }] },
      },
      ['adobe-cc'],
      async (fake) => {
        const { page } = await open(fake);
        const block = row(page, 'adobe-cc').getByTestId('adobe-app-status');
        await block.getByTestId('adobe-summary').getByText('1 ready · 1 needs attention').waitFor();
        assert.match(await block.getByTestId('adobe-app-indesign').textContent(), /InDesignScripting refusedScripting is turned offAllow scripting in its preferences/);
        assert.equal(await row(page, 'adobe-cc').getByTestId('server-health').textContent(), '1 ready · 1 needs attention');
        assert.deepEqual(fake.argsOf('mcp_call_tool')[0], { serverId: 'adobe-cc', toolName: 'adobe_check', argumentsJson: '{"refresh":false}' });
        await block.getByRole('button', { name: 'Check again' }).click();
        await until(() => fake.argsOf('mcp_call_tool').length === 2, 'a forced check');
        assert.equal(fake.argsOf('mcp_call_tool')[1].argumentsJson, '{"refresh":true}');
      },
    );
  });
});

// ---- The other four tabs ----

const CLIENT = { id: 'c1', name: 'Acme', domain: 'acme.example', sites_by_product: { forms: [{ domain: 'acme.example', name: 'Acme Studio' }] } };
const SITE_ENTRY = 'wordpress-site@acme.example';
const secret43 = 'A'.repeat(20) + '_-' + 'z9'.repeat(10) + 'b';
const TOKEN = `qirb_0123456789ab_${secret43}`;
const OVERVIEW = { site: { name: 'Acme Studio', url: 'https://acme.example' }, editors: [{ id: 'core', name: 'Core' }, { id: 'elementor', name: 'Elementor' }], connected_as: { name: 'Edith Editor', login: 'edith', roles: ['editor'] } };

/**
 * A signed-in world with an active client whose site is acme.example: `stored` are the stored
 * server entries (the list follows every owner-checked write), `integrations` the saved tiles.
 */
function tabsWorld(overrides = {}, { stored = [{ id: 'web-search', enabled: true, builtin: true }], integrations = null, connected = [] } = {}) {
  const base = loadFixture('signed-in');
  const settings = { ...JSON.parse(base.commands.load_qir_settings), mcpServers: stored };
  if (integrations) settings.integrations = integrations;
  const state = { settings: JSON.stringify(settings), writes: [] };
  const current = () => JSON.parse(state.settings);
  const commands = {
    ...base.commands,
    load_qir_settings: () => state.settings,
    change_security_setting: (args) => {
      state.settings = args.value;
      state.writes.push(args.value);
      return { key: args.key };
    },
    save_qir_settings: (args) => {
      state.settings = args.settingsJson;
      return null;
    },
    mcp_sync_enabled: [],
    mcp_check_credentials: [],
    mcp_store_credential: null,
    mcp_delete_credential: null,
    mcp_get_status: [],
    get_clients: [CLIENT],
    set_active_client: null,
    get_client_summary: { client: CLIENT, metrics: [], alerts: [] },
    get_activity_feed: [],
    get_insights: [],
    site_connected_list: connected,
    site_saved_active: null,
    site_set_active: null,
    ableton_status: { live_installed: false, live_version: null, live_name: null, live_version_ok: false, min_live_version: '12.3', blocker: null, device_path: null, device_installed: false, user_library_found: false },
    webhook_list: [],
    webhook_events: [
      { id: 'sync.completed', description: 'Background data sync completed' },
      { id: 'lead.created', description: 'New lead detected' },
    ],
    webhook_listener_status: { running: false, port: 0 },
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, current, options: { commands, shell: { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' } } } };
}

async function withTabs(overrides, options, walk, { own = false } = {}) {
  const made = tabsWorld(overrides, options);
  if (!own) return walk(stage(made), made);
  const fake = await startFakeBridge({ dist, ...made.options });
  try {
    await walk(fake, made);
  } finally {
    await fake.close();
  }
}

const serverOf = (made, id) => made.current().mcpServers.find((entry) => entry.id === id);
const integrationOf = (made, id) => (made.current().integrations ?? []).find((entry) => entry.id === id);

/** Every tab's populated look in both themes, on one page: a screenshot each and axe. */
async function shotBothThemes(fake, path, ready, name) {
  const walk = await open(fake, path);
  await ready(walk.page);
  for (const theme of ['light', 'dark']) {
    // A record an earlier page saved names its own theme: the one under review is set here.
    await walk.page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
    await shot(walk.page, artifacts, `${name}-${theme}`);
    await checkAccessibility(walk.page, require, `${path} (${theme})`);
    assert.deepEqual(walk.problems, [], `${path} (${theme})`);
  }
}

describe('the Integrations tab', () => {
  test('loads, then shows the site, Ableton and the accounts; a Google sign-in to renew turns the banner to attention', async () => {
    let release;
    const answered = new Promise((done) => (release = done));
    const integrations = [
      { id: 'google', name: 'Google Workspace', type: 'google', connected: true, services: ['Gmail', 'Calendar'] },
      { id: 'slack', name: 'Slack', type: 'slack', connected: false, services: ['Messages'] },
      { id: 'custom-1', name: 'Custom Integration', type: 'custom', connected: false, services: [] },
    ];
    const live11 = { live_installed: true, live_version: 11, live_name: 'Ableton Live 11 Suite', live_version_ok: false, min_live_version: '12.3', blocker: 'QIR needs Live 12 or newer; found Ableton Live 11 Suite.', device_path: null, device_installed: false, user_library_found: true };
    const made = tabsWorld(
      {
        google_granted_services: ['Gmail', 'Calendar', 'Drive & Docs', 'Google Analytics'],
        google_auth_health: { state: 'reconnect_required', detail: 'Google has revoked this sign-in (invalid_grant). Reconnect Google Workspace in Connections.' },
        ableton_status: async () => (await answered, live11),
      },
      { integrations },
    );
    const fake = stage(made);
    const { page, problems } = await open(fake, '/connections?tab=integrations');
    await page.getByTestId('ableton-loading').waitFor();
    release();
    await page.getByTestId('integrations-tab').waitFor();
    const card = page.getByTestId('wordpress-connect');
    // The sites are read once the first screen has painted, so the card may get its site later.
    await card.getByText('WordPress Site — Acme Studio').waitFor();
    assert.equal(await card.getAttribute('data-domain'), 'acme.example');
    const ableton = page.getByTestId('ableton-card');
    await ableton.getByTestId('ableton-live-badge').getByText('Live 11 — unsupported').waitFor();
    assert.equal(await ableton.getByTestId('ableton-blocker').textContent(), 'QIR needs Live 12 or newer; found Ableton Live 11 Suite.');
    assert.equal(await ableton.getByRole('button', { name: /^(Set up|Enable)$/ }).count(), 0, 'Live 11 offers no button');
    const google = page.getByTestId('integration-google');
    await google.getByTestId('google-health-badge').getByText('Reconnect needed').waitFor();
    assert.equal(await google.getByTestId('google-health-badge').getAttribute('title'), 'Google has revoked this sign-in (invalid_grant). Reconnect Google Workspace in Connections.');
    assert.deepEqual(await google.getByRole('list', { name: 'Google Workspace services' }).getByRole('listitem').allTextContents(), ['Gmail', 'Calendar', 'Drive & Docs', 'Google Analytics']);
    const banner = page.getByTestId('integration-status');
    assert.match(await banner.getAttribute('class'), /is-attention/);
    assert.match(await banner.textContent(), /A connected account needs review1 of 3 saved integrations are connected\./);
    // A custom integration has nothing to connect.
    await page.getByTestId('integration-custom-1').getByRole('button', { name: 'Connect' }).click();
    const dialog = page.getByTestId('connect-dialog');
    await dialog.getByRole('heading', { name: 'Integration Not Available' }).waitFor();
    await dialog.getByText('This integration type is not yet supported.').waitFor();
    await dialog.getByRole('button', { name: 'Close', exact: true }).last().click();
    await page.getByRole('button', { name: 'Add Custom Integration' }).click();
    await until(async () => (await page.locator('[data-testid^="integration-custom-"]').count()) === 2, 'a second custom integration');
    assert.deepEqual(problems, []);
    await shotBothThemes(fake, '/connections?tab=integrations', (p) => p.getByTestId('google-health-badge').waitFor(), 'connections-integrations');
  });

  test('without Live on Linux the card says so; a status that is not built or fails says that instead', async () => {
    await withTabs({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/connections?tab=integrations');
      await page.getByTestId('ableton-text').getByText("Ableton Live isn't available on Linux.").waitFor();
      assert.equal(await page.getByTestId('ableton-card').getByRole('button', { name: /^(Set up|Enable)$/ }).count(), 0);
      assert.match(await page.getByTestId('integration-status').textContent(), /No cloud integrations are connected0 of 3 saved integrations are connected\./);
      assert.deepEqual(problems, []);
    });
    await withTabs({ ableton_status: undefined }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/connections?tab=integrations');
      await page.getByTestId('ableton-card').getByTestId('not-available').getByText('ableton_status is not available yet.').waitFor();
      assert.deepEqual(problems, []);
    });
    await withTabs({ ableton_status: { reject: 'The Applications folder could not be read.' } }, {}, async (fake) => {
      const { page } = await open(fake, '/connections?tab=integrations');
      await page.getByTestId('ableton-card').getByRole('alert').getByText('The Applications folder could not be read.').waitFor();
    });
  });

  test("Google connects in the back end's form: no secret reaches the settings, a server that does not start is listed, and the Ads toast follows the secret store", async () => {
    const reply = {
      success: true,
      creds_path: '/home/e2e/.gmail-mcp/credentials.json',
      token_path: '/home/e2e/.gmail-mcp/token.json',
      message: 'Google connected — tokens saved.',
      client_id: '1234567890-e2e.apps.googleusercontent.com',
      // An older back end also answered these; the page must not carry them anywhere.
      client_secret: 'GOCSPX-e2e-secret',
      refresh_token: '1//e2e-refresh',
    };
    await withTabs(
      {
        google_capabilities: [
          { key: 'search_console', label: 'Search Console', scopes: [], granted: false },
          { key: 'analytics', label: 'Google Analytics', scopes: [], granted: true },
          { key: 'business_profile', label: 'Business Profile', scopes: [], granted: false },
          { key: 'ads', label: 'Google Ads', scopes: [], granted: false },
        ],
        google_oauth_connect: reply,
        google_granted_services: ['Gmail'],
        google_auth_health: { state: 'connected', detail: 'Google Workspace is authorized and the sign-in refreshes cleanly.' },
        google_disconnect: 2,
        mcp_check_credentials: (args) => (args.serverId === 'google-ads' ? ['GOOGLE_ADS_REFRESH_TOKEN'] : []),
        mcp_sync_enabled: (args, fake) => (fake.argsOf('google_oauth_connect').length > 0 && fake.argsOf('google_disconnect').length === 0 ? [{ server_id: 'google-gmail', code: 'package_missing', detail: 'npm error 404 Not Found' }] : []),
      },
      {},
      async (fake, made) => {
        const { page, problems } = await open(fake, '/connections?tab=integrations');
        await page.getByTestId('integration-google').getByRole('button', { name: 'Connect' }).click();
        const dialog = page.getByTestId('connect-dialog');
        await dialog.getByRole('heading', { name: 'Connect Google Workspace' }).waitFor();
        assert.deepEqual(await dialog.getByTestId('connect-access').getByRole('listitem').allTextContents(), ['Gmail Read, send, and manage email']);
        const capability = (name) => dialog.getByRole('checkbox', { name: new RegExp(`^${name}`) });
        await capability('Google Analytics').waitFor();
        assert.equal(await capability('Google Analytics').isChecked(), true);
        assert.equal(await capability('Google Analytics').isDisabled(), true, 'a granted capability is locked');
        assert.equal(await capability('Business Profile').isDisabled(), true, 'Business Profile waits for Google');
        await capability('Google Ads').check();
        for (const theme of ['light', 'dark']) {
          await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
          await shot(page, artifacts, `connections-google-dialog-${theme}`);
          await checkAccessibility(page, require, `the Google connect dialog (${theme})`);
        }
        await dialog.getByRole('button', { name: 'Connect with Google' }).click();
        const failures = dialog.getByTestId('connect-failures');
        await failures.waitFor();
        assert.deepEqual(await failures.getByRole('listitem').allTextContents(), ['Gmail did not start. npm error 404 Not Found']);
        assert.equal(await dialog.getByText('Google Workspace connected').count(), 0, 'a connect whose server did not start is not shown as connected');
        assert.deepEqual(fake.argsOf('google_oauth_connect'), [{ capabilities: ['analytics', 'ads'] }]);
        await toast(page, 'Google Ads sign-in saved. Add your developer token and customer ID in Connections to switch it on.').waitFor();
        // What the settings and the secret store were sent: the sign-in's path and client id, never a secret.
        await fake.settled(page);
        const sent = JSON.stringify([...fake.argsOf('change_security_setting'), ...fake.argsOf('mcp_store_credential'), ...fake.argsOf('save_qir_settings')]);
        assert.doesNotMatch(sent, /GOCSPX-e2e-secret|e2e-refresh/);
        assert.deepEqual(fake.argsOf('mcp_store_credential'), []);
        assert.deepEqual(serverOf(made, 'google-gmail').envVars, { GMAIL_CREDENTIALS_PATH: '/home/e2e/.gmail-mcp/credentials.json' });
        assert.deepEqual(serverOf(made, 'google-gmail').args, ['-y', '@gongrzhe/server-gmail-autoauth-mcp@1.1.11']);
        assert.equal(serverOf(made, 'google-insights').enabled, true, 'a ticked capability switches Google Insights on');
        assert.equal(serverOf(made, 'google-ads').envVars.GOOGLE_ADS_CLIENT_ID, '1234567890-e2e.apps.googleusercontent.com');
        assert.equal(serverOf(made, 'google-ads').enabled, false);
        // The sign-in is saved: the account is connected, so Disconnect can remove it.
        await dialog.getByRole('button', { name: 'Close', exact: true }).last().click();
        await until(async () => integrationOf(made, 'google')?.connected === true, 'Google marked connected');
        await page.getByTestId('integration-google').getByRole('button', { name: 'Disconnect' }).click();
        await until(async () => fake.argsOf('google_disconnect').length === 1, 'google_disconnect');
        await until(async () => integrationOf(made, 'google')?.connected === false, 'Google marked disconnected');
        assert.equal(serverOf(made, 'google-gmail').enabled, false);
        assert.equal(serverOf(made, 'google-insights').enabled, false);
        assert.equal(serverOf(made, 'google-ads').enabled, false, 'Google Ads was off and stays off');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('Microsoft and Slack connect with their servers set up; a failed sign-in stays in the dialog', async () => {
    let slackAnswers = 0;
    await withTabs(
      {
        microsoft_oauth_connect: { success: true, client_id: 'ms-client', tenant: 'common', token_path: '/home/e2e/token.json', message: 'Microsoft connected — tokens saved.' },
        slack_oauth_connect: () => (++slackAnswers === 1 ? { reject: "Couldn't open localhost:9876 for sign-in: Address in use. Close whatever uses that port and retry." } : { success: true, team_id: 'T0E2E', bot_token: 'xoxb-e2e-secret' }),
      },
      {},
      async (fake, made) => {
        const { page, context, problems } = await open(fake, '/connections?tab=integrations', { clock: true });
        await page.getByTestId('integration-microsoft').getByRole('button', { name: 'Connect' }).click();
        const dialog = page.getByTestId('connect-dialog');
        await dialog.getByRole('button', { name: 'Connect with Microsoft' }).click();
        await dialog.getByTestId('connect-done').getByText('Microsoft 365 connected').waitFor();
        await toast(page, 'Microsoft 365 connected').waitFor();
        const graph = serverOf(made, 'microsoft-graph');
        assert.deepEqual([graph.enabled, graph.command, graph.args, graph.source], [true, 'npx', ['-y', '@softeria/ms-365-mcp-server@0.155.0'], 'marketplace']);
        assert.equal(integrationOf(made, 'microsoft')?.connected ?? false, false, 'marked connected only as the dialog closes');
        await page.clock.runFor(1600);
        await dialog.waitFor({ state: 'detached' });
        await until(async () => integrationOf(made, 'microsoft')?.connected === true, 'Microsoft marked connected');

        await page.getByTestId('integration-slack').getByRole('button', { name: 'Connect' }).click();
        await dialog.getByRole('button', { name: 'Connect with Slack' }).click();
        await dialog.getByTestId('connect-error').getByText("Couldn't open localhost:9876 for sign-in: Address in use. Close whatever uses that port and retry.").waitFor();
        await dialog.getByRole('button', { name: 'Connect with Slack' }).click();
        await dialog.getByTestId('connect-done').getByText('QIR can now read and send messages in your Slack workspace.').waitFor();
        const slack = serverOf(made, 'slack');
        assert.equal(slack.enabled, true);
        assert.equal(slack.envVars.SLACK_TEAM_ID, 'T0E2E');
        assert.equal(slack.envVars.SLACK_BOT_TOKEN ?? '', '', 'the bot token stays in the secret store the sign-in filled');
        assert.doesNotMatch(JSON.stringify([...fake.argsOf('change_security_setting'), ...fake.argsOf('mcp_store_credential')]), /xoxb-e2e-secret/);
        await context.close();
        assert.deepEqual(problems, []);
      },
      { own: true },
    );
  });
});

describe('the WordPress card', () => {
  test('a token of the wrong length is refused before anything is stored; a good one connects and shows who QIR acts as', async () => {
    await withTabs(
      { mcp_start_server: [{ name: 'wp_get_site_overview' }], mcp_call_tool: { content: [{ type: 'text', text: JSON.stringify(OVERVIEW) }], is_error: false } },
      { stored: [{ id: 'web-search', enabled: true, builtin: true }, { id: SITE_ENTRY, enabled: false, builtin: true, url: '' }] },
      async (fake, made) => {
        const { page, problems } = await open(fake, '/connections?tab=integrations');
        const card = page.getByTestId('wordpress-connect');
        await card.getByRole('button', { name: 'Connect', exact: true }).click();
        const form = card.getByTestId('wordpress-form');
        assert.equal(await form.getByLabel('Site address').inputValue(), 'acme.example');
        await form.getByLabel('Connection token').fill(TOKEN.slice(0, -1));
        const writes = made.state.writes.length;
        await form.getByRole('button', { name: 'Connect' }).click();
        await form.getByTestId('wordpress-form-error').getByText('That isn\'t an QIR Bridge token. Copy it from WordPress → Settings → QIR Bridge (it starts with "qirb_").').waitFor();
        await fake.settled(page);
        assert.equal(made.state.writes.length, writes, 'nothing was written');
        assert.deepEqual(fake.argsOf('mcp_store_credential'), []);
        await form.getByLabel('Connection token').fill(TOKEN);
        await form.getByLabel('Connection token').press('Enter');
        await card.getByTestId('wordpress-acting-as').waitFor();
        assert.equal((await card.getByTestId('wordpress-acting-as').textContent()).replace(/\s+/g, ' '), 'Acting as Edith Editor (editor) · Editors found:Elementor');
        await card.getByText('QIR can edit Acme Studio (acme.example) — it asks you before every change and keeps a restore point.').waitFor();
        assert.deepEqual(fake.argsOf('mcp_store_credential'), [{ serverId: SITE_ENTRY, key: 'MCP_AUTH_TOKEN', value: TOKEN }]);
        assert.equal(serverOf(made, SITE_ENTRY).url, 'https://acme.example/wp-json/qir-bridge/v1/mcp');
        assert.doesNotMatch(made.state.settings, new RegExp(secret43));
        assert.deepEqual(fake.argsOf('mcp_call_tool').at(-1), { serverId: SITE_ENTRY, toolName: 'wp_get_site_overview', argumentsJson: '{}' });
        assert.deepEqual(problems, []);
        await shotBothThemes(fake, '/connections?tab=integrations', (p) => p.getByTestId('wordpress-acting-as').waitFor(), 'connections-wordpress-connected');
      },
    );
  });

  test('an address of another connected site is refused with its domain; "Use a different token", then Cancel, restores the error and "Try again"', async () => {
    const other = { ...CLIENT, sites_by_product: { forms: [{ domain: 'acme.example', name: 'Acme Studio' }, { domain: 'blog.example', name: 'Blog' }] } };
    await withTabs(
      {
        get_clients: [other],
        get_client_summary: { client: other, metrics: [], alerts: [] },
        mcp_start_server: { reject: 'MCP server returned 401 Unauthorized' },
      },
      {
        stored: [
          { id: 'web-search', enabled: true, builtin: true },
          { id: SITE_ENTRY, enabled: false, builtin: true, url: 'https://acme.example/wp-json/qir-bridge/v1/mcp' },
          { id: 'wordpress-site@blog.example', enabled: true, builtin: true, url: 'https://blog.example/wp-json/qir-bridge/v1/mcp' },
        ],
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/connections?tab=integrations');
        const card = page.getByTestId('wordpress-connect');
        // Its entry is off: the last attempt failed, and the card says so without asking the site.
        await card.getByTestId('wordpress-error').getByText('Not connected — the last attempt to reach the site failed.').waitFor();
        await fake.settled(page);
        assert.deepEqual(fake.argsOf('mcp_call_tool'), []);
        await card.getByRole('button', { name: 'Use a different token' }).click();
        const form = card.getByTestId('wordpress-form');
        assert.equal(await form.getByLabel('Site address').inputValue(), 'https://acme.example/wp-json/qir-bridge/v1/mcp');
        await form.getByRole('button', { name: 'Cancel' }).click();
        await card.getByTestId('wordpress-error').getByText('Not connected — the last attempt to reach the site failed.').waitFor();
        await card.getByRole('button', { name: 'Try again' }).click();
        // The site refuses the token: its message in the card's words.
        await card.getByTestId('wordpress-error').getByText('The site refused the token — it may be mistyped or revoked. In WordPress, open Settings → QIR Bridge and create a new connection.').waitFor();
        await card.getByRole('button', { name: 'Try again' }).waitFor();
        assert.deepEqual(problems, []);
      },
    );
    await withTabs({ get_clients: [other], get_client_summary: { client: other, metrics: [], alerts: [] } }, { stored: [{ id: 'wordpress-site@blog.example', enabled: true, builtin: true, url: 'https://blog.example/wp-json/qir-bridge/v1/mcp' }] }, async (fake, made) => {
      const { page } = await open(fake, '/connections?tab=integrations');
      const card = page.getByTestId('wordpress-connect');
      await until(async () => (await card.getAttribute('data-domain')) === 'acme.example', 'the first usable site');
      await card.getByRole('button', { name: 'Connect', exact: true }).click();
      const form = card.getByTestId('wordpress-form');
      await form.getByLabel('Site address').fill('https://blog.example');
      await form.getByLabel('Connection token').fill(TOKEN);
      await form.getByRole('button', { name: 'Connect' }).click();
      await form.getByTestId('wordpress-form-error').getByText('That address belongs to blog.example, which is already connected. Pick it in the sidebar.').waitFor();
      assert.equal(serverOf(made, SITE_ENTRY), undefined, 'no entry was made for the refused address');
    });
  });

  test('an address of another domain switches to that site, which says so and checks the connection itself', async () => {
    const northside = { ...OVERVIEW, site: { name: 'Northside', url: 'https://northside.example' } };
    await withTabs(
      {
        site_connected_add: (args) => ({ domain: args.domain, name: args.name, client_id: 'c1', added_at: '2026-12-19T08:00:00Z' }),
        mcp_start_server: [{ name: 'wp_get_site_overview' }],
        mcp_call_tool: { content: [{ type: 'text', text: JSON.stringify(northside) }], is_error: false },
      },
      { stored: [{ id: 'web-search', enabled: true, builtin: true }, { id: SITE_ENTRY, enabled: false, builtin: true, url: '' }] },
      async (fake, made) => {
        const { page, problems } = await open(fake, '/connections?tab=integrations');
        const card = page.getByTestId('wordpress-connect');
        await until(async () => (await card.getAttribute('data-domain')) === 'acme.example', 'the account site');
        await card.getByRole('button', { name: 'Connect', exact: true }).click();
        const form = card.getByTestId('wordpress-form');
        await form.getByLabel('Site address').fill('https://northside.example');
        await form.getByLabel('Connection token').fill(TOKEN);
        await form.getByRole('button', { name: 'Connect' }).click();
        await until(async () => (await card.getAttribute('data-domain')) === 'northside.example', 'the new site active');
        await card.getByTestId('wordpress-switched').getByText('That address belongs to northside.example, so QIR switched to it.').waitFor();
        await card.getByTestId('wordpress-acting-as').waitFor();
        await card.getByText('QIR can edit Northside (northside.example) — it asks you before every change and keeps a restore point.').waitFor();
        assert.deepEqual(fake.argsOf('mcp_call_tool').at(-1), { serverId: 'wordpress-site@northside.example', toolName: 'wp_get_site_overview', argumentsJson: '{}' });
        assert.equal(serverOf(made, 'wordpress-site@northside.example').url, 'https://northside.example/wp-json/qir-bridge/v1/mcp');
        assert.equal(serverOf(made, SITE_ENTRY).url, '', "this card's own site is left as it was");
        await checkAccessibility(page, require, 'the WordPress card switched to the address\'s site');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('"Add a site" stays on this page with the form ready; a hand-added site can be removed', async () => {
    const added = [];
    await withTabs(
      {
        site_connected_add: (args) => {
          added.push(args);
          return { domain: args.domain, name: args.name, client_id: 'c1', added_at: '2026-12-19T08:00:00Z' };
        },
        site_connected_remove: null,
      },
      {},
      async (fake) => {
        const { page, problems } = await open(fake, '/connections?tab=integrations');
        await page.getByTestId('wordpress-add-site').click();
        const dialog = page.getByRole('dialog', { name: 'Add a site' });
        await dialog.getByLabel('Name').fill('Northside');
        await dialog.getByLabel('Address').fill('https://northside.example/blog');
        await dialog.getByRole('button', { name: 'Add site' }).click();
        await dialog.waitFor({ state: 'detached' });
        assert.match(page.url(), /\/connections\?tab=integrations$/);
        const card = page.getByTestId('wordpress-connect');
        await until(async () => (await card.getAttribute('data-domain')) === 'northside.example', 'the new site active');
        assert.equal(await card.getByTestId('wordpress-form').getByLabel('Site address').inputValue(), 'https://northside.example/blog');
        assert.deepEqual(added, [{ domain: 'northside.example', name: 'Northside' }]);
        await card.getByTestId('site-remove').click();
        await card.getByTestId('site-remove-confirm').getByText('Remove northside.example from QIR? Its WordPress token is deleted from this device. Nothing on the site changes.').waitFor();
        await card.getByTestId('site-remove-yes').click();
        await until(async () => (await card.getAttribute('data-domain')) === 'acme.example', 'back on the account site');
        assert.deepEqual(fake.argsOf('site_connected_remove'), [{ domain: 'northside.example' }]);
        assert.equal(await page.getByTestId('site-remove-block').count(), 0, 'a site from the account has no "Remove site"');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('the bare address opens Integrations while a site waits for its connection', async () => {
    await withTabs(
      { site_connected_add: (args) => ({ domain: args.domain, name: args.name, client_id: 'c1', added_at: '2026-12-19T08:00:00Z' }) },
      {},
      async (fake) => {
        const { page } = await open(fake, '/connections?tab=webhooks');
        await page.getByTestId('nav-rail').getByRole('button', { name: /Add a site/ }).first().click();
        const dialog = page.getByRole('dialog', { name: 'Add a site' });
        await dialog.getByLabel('Address').fill('shop.example');
        await dialog.getByRole('button', { name: 'Add site' }).click();
        await page.waitForURL(/\/connections\?tab=integrations$/);
        await page.getByTestId('wordpress-form').waitFor();
        assert.equal(await page.getByRole('tab', { selected: true }).getAttribute('id'), 'connections-tab-integrations');
      },
    );
  });
});

const hook = (id, extra = {}) => ({ id, name: id, direction: 'outgoing', url: `http://127.0.0.1:9/${id}`, secret: '0123456789abcdef0123456789abcdef', events: ['lead.created'], headers: {}, enabled: true, created_at: '2026-12-19T08:00:00+00:00', updated_at: '2026-12-19 08:00:00', ...extra });

describe('the Webhooks tab', () => {
  test('loading, then the cards; a delivery event for a collapsed hook reloads its log and a failure turns the banner to attention', async () => {
    let release;
    const answered = new Promise((done) => (release = done));
    const logs = { zap: [{ id: 'd1', webhook_id: 'zap', event: 'lead.created', direction: 'outgoing', payload: '{}', status: 'success', status_code: 200, response_body: 'ok', attempts: 1, created_at: '2026-12-19 08:01:00', completed_at: '2026-12-19 08:01:00' }] };
    await withTabs(
      {
        webhook_list: async () => (await answered, [hook('zap', { name: 'Zapier — New Lead' }), hook('inbox', { name: 'Inbox', direction: 'incoming', url: '', events: [] })]),
        webhook_deliveries: (args) => logs[args.webhookId] ?? [],
        webhook_test: (args) => (args.id === 'zap' ? { reject: 'Test webhook failed with HTTP status 500' } : 'Test webhook sent'),
      },
      {},
      async (fake) => {
        const { page, problems } = await open(fake, '/connections?tab=webhooks');
        await page.getByTestId('webhooks-loading').waitFor();
        release();
        const zap = page.getByTestId('webhook-zap');
        await zap.waitFor();
        assert.equal(await page.getByTestId('webhook-inbox').getByRole('button', { name: 'Test' }).count(), 0, 'an incoming webhook has no Test');
        assert.match(await page.getByTestId('webhook-inbox').textContent(), /https:\/\/api\.example\.com\/api\/qir\/relay\/webhook\/inbox \(routed via secure relay\)/);
        const banner = page.getByTestId('webhook-delivery-status');
        assert.match(await banner.textContent(), /Webhook routing is configured2 active · 1 outgoing · 1 incoming · 0 loaded deliveries\.Incoming listener is stopped\./);
        // The test fails at the endpoint: the card says so, and never "Sent!".
        await zap.getByRole('button', { name: 'Test' }).click();
        await zap.getByTestId('webhook-test-error').getByText('Test webhook failed with HTTP status 500').waitFor();
        assert.equal(await zap.getByRole('button', { name: 'Sent!' }).count(), 0);
        const reads = fake.argsOf('webhook_deliveries').length;
        logs.zap = [{ ...logs.zap[0], id: 'd2', status: 'failed', status_code: 500 }, ...logs.zap];
        fake.emit('webhook-delivery', { webhook_id: 'zap', delivery_id: 'd2', status: 'failed', status_code: 500 });
        await until(async () => fake.argsOf('webhook_deliveries').length > reads, 'the collapsed hook’s log read again');
        assert.deepEqual(fake.argsOf('webhook_deliveries').at(-1), { webhookId: 'zap', limit: 50 });
        await until(async () => /is-attention/.test(await banner.getAttribute('class')), 'the banner at attention');
        assert.match(await banner.textContent(), /A webhook delivery needs review/);
        await zap.getByRole('button', { name: 'Expand Zapier — New Lead' }).click();
        const details = zap.getByTestId('webhook-details');
        assert.equal(await details.getByTestId('webhook-delivery').count(), 2);
        assert.match(await details.getByTestId('webhook-delivery').first().textContent(), /New Lead500failed/);
        assert.match(await details.textContent(), /Secret0123456789ab\.\.\.Copy/);
        fake.emit('webhook-listener-status', { running: true, port: 9876 });
        await page.getByTestId('webhook-listener').getByText('Listening :9876').waitFor();
        assert.deepEqual(problems, []);
      },
    );
  });

  test('the form: "All Events" replaces and clears, a header added twice keeps the last value, an empty port starts on 9876', async () => {
    await withTabs(
      {
        webhook_create: (args) => hook('new', { name: args.name, url: args.url, events: args.events, headers: args.headers }),
        webhook_start_listener: null,
        webhook_listener_status: (args, fake) => (fake.argsOf('webhook_start_listener').length > 0 ? { running: true, port: 9876 } : { running: false, port: 0 }),
      },
      {},
      async (fake) => {
        const { page, problems } = await open(fake, '/connections?tab=webhooks');
        await page.getByTestId('webhooks-empty').getByText('No webhooks configured').waitFor();
        assert.match(await page.getByTestId('webhook-delivery-status').textContent(), /Create a webhook when an external service needs QIR events/);
        await page.getByLabel('Listener port').fill('');
        await page.getByRole('button', { name: 'Start', exact: true }).click();
        await page.getByTestId('webhook-listener').getByText('Listening :9876').waitFor();
        assert.deepEqual(fake.argsOf('webhook_start_listener'), [{ port: 9876 }]);
        await page.getByRole('button', { name: 'Add Webhook' }).click();
        const form = page.getByTestId('webhook-form');
        assert.equal(await form.getByRole('button', { name: 'Create Webhook' }).isDisabled(), true);
        await form.getByLabel('Name', { exact: true }).fill('  Zapier  ');
        await form.getByLabel('Webhook URL').fill(' https://hooks.example/catch/1 ');
        const chip = (name) => form.getByRole('button', { name, exact: true });
        await chip('New Lead').click();
        await chip('Sync Complete').click();
        await chip('All Events').click();
        assert.deepEqual(await form.locator('[aria-pressed="true"]').filter({ hasText: /Events|Lead|Sync/ }).allTextContents(), ['All Events']);
        await chip('All Events').click();
        assert.equal(await chip('All Events').getAttribute('aria-pressed'), 'false');
        await chip('New Lead').click();
        for (const value of ['one', 'two']) {
          await form.getByLabel('Header name').fill('X-Team');
          await form.getByLabel('Header value').fill(value);
          await form.getByRole('button', { name: 'Add', exact: true }).click();
        }
        assert.deepEqual(await form.getByTestId('webhook-headers').getByRole('listitem').allTextContents(), ['X-Team: tworemove']);
        for (const theme of ['light', 'dark']) {
          await page.evaluate((choice) => document.documentElement.setAttribute('data-theme', choice), theme);
          await shot(page, artifacts, `connections-webhook-form-${theme}`);
          await checkAccessibility(page, require, `the new-webhook form (${theme})`);
        }
        await form.getByRole('button', { name: 'Create Webhook' }).click();
        await page.getByTestId('webhook-new').waitFor();
        assert.deepEqual(fake.argsOf('webhook_create'), [{ name: 'Zapier', direction: 'outgoing', url: 'https://hooks.example/catch/1', events: ['lead.created'], headers: { 'X-Team': 'two' } }]);
        await page.getByRole('button', { name: 'Add Webhook' }).click();
        await form.getByRole('button', { name: /^Incoming/ }).click();
        assert.equal(await form.getByLabel('Webhook URL').count(), 0, 'an incoming webhook has no address field');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('not built, and a failed read, are each their own state', async () => {
    await withTabs({ webhook_list: undefined }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/connections?tab=webhooks');
      await page.getByTestId('not-available').getByText('webhook_list is not available yet.').waitFor();
      assert.deepEqual(problems, []);
    });
    await withTabs({ webhook_list: { reject: 'no such table: webhooks' } }, {}, async (fake) => {
      const { page } = await open(fake, '/connections?tab=webhooks');
      await page.getByTestId('read-failure').getByText('no such table: webhooks').waitFor();
    });
    await withTabs({ webhook_list: [hook('zap', { name: 'Zapier' }), hook('inbox', { name: 'Inbox', direction: 'incoming', url: '' })], webhook_deliveries: [] }, {}, async (fake) => {
      await shotBothThemes(fake, '/connections?tab=webhooks', (p) => p.getByTestId('webhook-zap').waitFor(), 'connections-webhooks');
    });
  });
});

const APPS = [
  { id: 'vscode', name: 'Visual Studio Code', category: 'Editor', path: '/usr/share/applications/code.desktop' },
  { id: 'firefox', name: 'Firefox', category: 'Browser', path: '/usr/share/applications/firefox-esr.desktop' },
  { id: 'gimp', name: 'GIMP', category: 'other', path: '/usr/share/applications/gimp.desktop' },
];

describe('the Local Apps tab', () => {
  test('detects on opening, groups by kind, searches and opens a path', async () => {
    // Start-up scans too, once the first screen has painted, and the tab scans on opening only
    // while no scan is on its way: every scan is held, so the loading state shows whichever asks.
    let release;
    const answered = new Promise((done) => (release = done));
    await withTabs({ detect_apps: async () => (await answered, APPS) }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/connections?tab=apps');
      await page.getByTestId('apps-loading').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Scanning...' }).isDisabled(), true);
      release();
      await until(async () => (await page.getByTestId('app-group').count()) === 3, 'three groups');
      assert.deepEqual(await page.getByTestId('app-group').getByRole('heading').allTextContents(), ['Editor — Code editors and IDEs', 'Browser — Web browsing and web apps', 'Other — Other applications']);
      assert.match(await page.getByTestId('local-app-detection-status').textContent(), /3 local apps detected3 app categories are available for on-device workflows\./);
      await page.getByTestId('app-gimp').getByRole('button').click();
      await page.getByTestId('app-gimp').getByText('/usr/share/applications/gimp.desktop').waitFor();
      await page.getByRole('searchbox', { name: 'Search apps' }).fill('browser');
      await until(async () => (await page.getByTestId('app-group').count()) === 1, 'only the Browser group');
      assert.match(await page.getByTestId('app-group').textContent(), /Firefox/);
      assert.deepEqual(problems, []);
    });
  });

  test('no apps, a failed detection and a detection not built are three different things', async () => {
    await withTabs({ detect_apps: [] }, {}, async (fake) => {
      const { page } = await open(fake, '/connections?tab=apps');
      // Start-up scans too, once the first screen has painted: that scan may still be on its way.
      await page.getByTestId('local-app-detection-status').getByText(/No supported local apps were detected/).waitFor();
      await page.getByTestId('apps-empty').getByText('No apps detected').waitFor();
    });
    await withTabs({ detect_apps: { reject: 'The application folders could not be read.' } }, {}, async (fake) => {
      const { page } = await open(fake, '/connections?tab=apps');
      await page.getByTestId('read-failure').getByText('The application folders could not be read.').waitFor();
      assert.equal(await page.getByTestId('apps-empty').count(), 0, 'a failure is not "No apps detected"');
    });
    await withTabs({ detect_apps: undefined }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/connections?tab=apps');
      await page.getByTestId('not-available').getByText('detect_apps is not available yet.').waitFor();
      assert.deepEqual(problems, []);
    });
    await withTabs({ detect_apps: APPS }, {}, async (fake) => {
      await shotBothThemes(fake, '/connections?tab=apps', (p) => p.getByTestId('app-vscode').waitFor(), 'connections-local-apps');
    });
  });
});

describe('the Permissions tab', () => {
  test('restore, one undo, a refused change that keeps both, and the capabilities that follow their servers', async () => {
    let refuse = false;
    await withTabs(
      {
        change_security_setting: (args, fake) => {
          if (refuse) return { reject: 'The owner did not confirm.' };
          return fake.commands.change_security_setting_ok(args);
        },
      },
      { stored: [{ id: 'web-search', enabled: true, builtin: true }, { id: 'filesystem', enabled: true, builtin: true }] },
      async (fake, made) => {
        fake.commands.change_security_setting_ok = (args) => {
          made.state.settings = args.value;
          return { key: args.key };
        };
        const { page, problems } = await open(fake, '/connections?tab=permissions');
        const restore = page.getByRole('button', { name: 'Restore recommended' });
        await restore.waitFor();
        assert.equal(await restore.isDisabled(), true, 'off on the defaults');
        const banner = page.getByTestId('permissions-summary');
        // The capabilities follow the server statuses, which are read once the first screen has painted.
        await until(async () => /Your outbound-data policy is active8 of 12 redaction rules and 3 of 8 QIR capabilities are enabled\./.test(await banner.textContent()), 'the summary with the servers read');
        assert.equal(await banner.getByRole('button', { name: 'Undo last change' }).count(), 0);
        await page.getByRole('switch', { name: 'Enable Financial figures' }).click();
        await until(async () => !(await restore.isDisabled()), 'Restore enabled after Financial figures');
        // Undo after the restore brings back exactly the nine rules that were on before it.
        await restore.click();
        await toast(page, 'Recommended privacy baseline restored on this computer.').waitFor();
        await banner.getByRole('button', { name: 'Undo last change' }).click();
        await toast(page, 'Previous privacy settings restored.').waitFor();
        const rules = () => JSON.parse(made.state.settings).privacyRules.filter((rule) => rule.enabled).map((rule) => rule.id);
        assert.deepEqual(rules(), ['api_keys', 'passwords', 'emails', 'phone', 'ssn', 'credit_cards', 'bank', 'financial', 'env_vars']);
        assert.equal(await banner.getByRole('button', { name: 'Undo last change' }).count(), 0, 'one undo only');
        await page.getByRole('switch', { name: 'Disable Email addresses' }).click();
        await banner.getByRole('button', { name: 'Undo last change' }).waitFor();
        refuse = true;
        await page.getByRole('switch', { name: 'Disable Phone numbers' }).click();
        await toast(page, 'Redaction rules were not changed. The owner did not confirm.').waitFor();
        assert.equal(await page.getByRole('switch', { name: 'Disable Phone numbers' }).getAttribute('aria-checked'), 'true');
        await banner.getByRole('button', { name: 'Undo last change' }).waitFor();
        refuse = false;
        // Read and Write Files share the filesystem server.
        assert.equal(await page.getByRole('switch', { name: 'Disable Write Files' }).getAttribute('aria-checked'), 'true');
        await page.getByRole('switch', { name: 'Disable Read Files' }).click();
        await toast(page, 'Filesystem disabled.').waitFor();
        assert.equal(await page.getByRole('switch', { name: 'Enable Write Files' }).getAttribute('aria-checked'), 'false');
        assert.match(await page.getByTestId('capability-office').textContent(), /Not installed on this computer — add the server under MCP Servers to enable it\.Not installed/);
        assert.deepEqual(problems, []);
        await shotBothThemes(fake, '/connections?tab=permissions', (p) => p.getByTestId('capability-pdf').waitFor(), 'connections-permissions');
      },
    );
  });
});
