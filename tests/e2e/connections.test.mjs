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
import { CHROMIUM_ARGS, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
let browser;

before(async () => {
  browser = await chromium.launch({ executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
});
after(async () => {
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

async function open(fake, path = '/connections', { theme = 'light', allowed = [REFUSAL_NETWORK_LINE], clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const problems = watchProblems(page, [], allowed);
  await guardLoopback(context, problems);
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  return { page, context, problems };
}

async function withWorld(overrides, enabled, walk) {
  const made = world(overrides, enabled);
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
      const { page, context, problems } = await open(fake);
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
      await context.close();
      assert.deepEqual(problems, []);

      for (const theme of ['light', 'dark']) {
        const walk = await open(fake, '/connections', { theme });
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
        await walk.context.close();
        assert.deepEqual(walk.problems, []);
      }
    });
  });

  test('says so while the status command is not built, and shows a failed read as its sentence', async () => {
    await withWorld({ mcp_get_status: undefined }, undefined, async (fake) => {
      const { page, context, problems } = await open(fake);
      const block = page.getByTestId('not-available');
      await block.waitFor();
      assert.match(await block.textContent(), /Not available in this build yet\.mcp_get_status is not available yet\./);
      await context.close();
      assert.deepEqual(problems, []);
    });
    await withWorld({ mcp_get_status: { reject: 'The server list is locked by another window.' } }, undefined, async (fake) => {
      const { page, context } = await open(fake);
      await page.getByTestId('read-failure').getByText('The server list is locked by another window.').waitFor();
      await context.close();
    });
  });

  test('with no server switched on: no summary, an empty Active list, and the banner says none is enabled', async () => {
    await withWorld({ mcp_get_status: [] }, [], async (fake) => {
      const { page, context, problems } = await open(fake);
      await page.getByTestId('servers-empty').getByText('No servers match this status and search.').waitFor();
      assert.equal(await page.getByTestId('servers-summary').count(), 0);
      assert.equal(await page.getByTestId('connections-active').textContent(), '0 active');
      assert.match(await page.getByTestId('mcp-server-readiness').textContent(), /No MCP servers are enabled.*Add or enable a server when QIR needs another capability\./);
      await context.close();
      assert.deepEqual(problems, []);
    });
  });

  test('an empty search shows the way back to every server; the address with tab mcp opens this tab', async () => {
    await withWorld({}, undefined, async (fake) => {
      const { page, context } = await open(fake, '/connections?tab=mcp');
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
      await page.getByTestId('tab-not-yet').getByText('Webhooks is not available yet.').waitFor();
      await context.close();
    });
  });

  test('a refused switch is shown as its sentence and leaves the server off', async () => {
    await withWorld({ change_security_setting: { reject: 'The owner did not confirm.' } }, ['web-search'], async (fake) => {
      const { page, context } = await open(fake);
      await page.getByRole('button', { name: 'Disabled', exact: false }).click();
      await page.getByRole('switch', { name: 'Enable Memory' }).click();
      await toast(page, 'Memory was not turned on. The owner did not confirm.').waitFor();
      assert.equal(await page.getByRole('switch', { name: 'Enable Memory' }).getAttribute('aria-checked'), 'false');
      await context.close();
    });
  });

  test('a switch that outlasts 45 seconds reports the timeout, and a late status event still updates the badge', async () => {
    await withWorld({ mcp_sync_enabled: () => new Promise(() => {}), mcp_get_status: [status('web-search', 'running', { tool_count: 1 })] }, ['web-search'], async (fake) => {
      const { page, context } = await open(fake, '/connections', { clock: true });
      await page.getByRole('button', { name: /^Disabled/ }).click();
      // From here the page's time moves only when the test moves it.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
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
    });
  });

  test('asks only for missing keys that are not optional, stores them, then switches on; Undo switches back', async () => {
    await withWorld({}, ['web-search'], async (fake, made) => {
      const { page, context } = await open(fake);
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
      await context.close();
    });
  });

  test('a marketplace entry keeps its typed credential in the secret store, its entry only naming the key', async () => {
    await withWorld({}, ['web-search'], async (fake, made) => {
      const { page, context, problems } = await open(fake);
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
      await context.close();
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
        const { page, context } = await open(fake);
        await row(page, 'web-search').getByRole('button', { name: 'Retry', exact: true }).click();
        await toast(page, 'Web Search recovered — 3 tools available.').waitFor();
        await row(page, 'web-search').getByTestId('server-health').getByText('Connected · 3 tools').waitFor();
        await row(page, 'memory').getByRole('button', { name: 'Retry', exact: true }).click();
        await toast(page, "Memory is still failing — QIR couldn't find the program this server runs.").waitFor();
        assert.match(await row(page, 'memory').getByTestId('server-failure').textContent(), /npx: command not found/);
        await context.close();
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
        const { page, context } = await open(fake);
        const block = row(page, 'adobe-cc').getByTestId('adobe-app-status');
        await block.getByTestId('adobe-summary').getByText('1 ready · 1 needs attention').waitFor();
        assert.match(await block.getByTestId('adobe-app-indesign').textContent(), /InDesignScripting refusedScripting is turned offAllow scripting in its preferences/);
        assert.equal(await row(page, 'adobe-cc').getByTestId('server-health').textContent(), '1 ready · 1 needs attention');
        assert.deepEqual(fake.argsOf('mcp_call_tool')[0], { serverId: 'adobe-cc', toolName: 'adobe_check', argumentsJson: '{"refresh":false}' });
        await block.getByRole('button', { name: 'Check again' }).click();
        await until(() => fake.argsOf('mcp_call_tool').length === 2, 'a forced check');
        assert.equal(fake.argsOf('mcp_call_tool')[1].argumentsJson, '{"refresh":true}');
        await context.close();
      },
    );
  });
});
