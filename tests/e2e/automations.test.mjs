// The automations view (/automations) in Chromium against the scripted fake bridge: the list
// loading, empty, populated, failing and not built; templates; the consent manifest asked 250 ms
// after the last edit on the page's clock, Save only on a fresh one, the save carrying the shown
// hash, a refusal keeping the fields; the webhook address copied.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/automations.test.mjs
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, checkAccessibilityAndStructure, guardLoopback, REFUSAL_NETWORK_LINE, pauseClock, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
const VIEWPORT = { width: 1440, height: 1000 };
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

const MEMORY_SERVER = { id: 'memory', name: 'Memory', description: '', transport: 'stdio', command: 'npx', args: ['-y', '@modelcontextprotocol/server-memory'], enabled: true, builtin: false, category: 'Knowledge' };

const NIGHTLY = {
  id: 'a-1',
  name: 'Nightly digest',
  description: 'Sends the digest',
  enabled: true,
  site: '',
  trigger: { type: 'schedule', config: { interval: '1', unit: 'days', time: '09:00' } },
  actions: [{ type: 'notification', config: { title: 'Digest', message: 'Ready', urgency: 'normal' } }],
  run_count: 2,
  last_run: '2026-12-18T09:00:00Z',
};
const REMEMBER = {
  id: 'a-2',
  name: 'Remember leads',
  description: '',
  enabled: false,
  site: '',
  trigger: { type: 'event', config: { event: 'new_lead' } },
  actions: [{ type: 'mcp_tool', config: { server_id: 'memory', tool: 'create_entities', args: '{"entities":[]}' } }],
  run_count: 0,
  last_run: null,
};

/** The fake's consent manifest: what the back end would say of each action, and a hash of the definition. */
function manifestOf(data) {
  const definition = JSON.parse(data);
  const entries = definition.actions.map((action, index) => {
    if (action.type !== 'mcp_tool') return { index, run_mode: 'runs_as_configured', summary: `Runs the ${action.type} action.`, details: [] };
    const { server_id: server, tool, args } = action.config;
    try {
      const parsed = args && args.trim() !== '' ? JSON.parse(args) : {};
      const details = [`Server: ${server}`, `Tool: ${tool}`, ...Object.keys(parsed).map((key) => `Sends ${key} = ${JSON.stringify(parsed[key])}`)];
      return { index, run_mode: 'consented', summary: `Changes something with ${tool} on ${server}. Runs without asking, exactly as listed here.`, details };
    } catch {
      return { index, run_mode: 'invalid', summary: `${tool} on ${server}: The MCP tool arguments are not valid JSON.`, details: ['This action will fail until it is fixed.'] };
    }
  });
  const hash = createHash('sha256').update(data).digest('hex');
  return { needs_consent: entries.some((entry) => entry.run_mode === 'consented'), hash, manifest: { entries } };
}

function world(overrides = {}, { list = [NIGHTLY, REMEMBER] } = {}) {
  const base = loadFixture('signed-in');
  const settings = { ...JSON.parse(base.commands.load_qir_settings), mcpServers: [MEMORY_SERVER] };
  const state = { list: [...list], saved: [], runs: { 'a-1': [{ id: 'r-1', started_at: '2026-12-18T09:00:00.000Z', completed_at: '2026-12-18T09:00:00.950Z', status: 'completed', error: null }] } };
  const commands = {
    ...base.commands,
    load_qir_settings: JSON.stringify(settings),
    get_automations: () => state.list,
    preview_automation_consent: (args) => manifestOf(args.data),
    save_automation_with_consent: (args) => {
      if (args.shownHash !== manifestOf(args.data).hash) return { reject: 'Not saved: what this automation does changed since it was shown. Review it again.' };
      const saved = { ...JSON.parse(args.data), id: args.id ?? `a-${state.list.length + 1}`, run_count: 0, last_run: null };
      state.saved.push(saved);
      state.list = args.id ? state.list.map((a) => (a.id === args.id ? saved : a)) : [...state.list, saved];
      return saved;
    },
    create_automation: (args) => {
      const created = { ...JSON.parse(args.data), id: `a-${state.list.length + 1}`, run_count: 0, last_run: null };
      state.list = [...state.list, created];
      return created;
    },
    automation_consent_status: (args) => (args.id === 'a-2' ? { state: 'needs_approval', reasons: ['Action 1 (create_entities on memory): edited after you approved it'], asks_every_run: 0 } : { state: 'not_needed', reasons: [], asks_every_run: 0 }),
    get_automation_runs: (args) => state.runs[args.automationId] ?? [],
    toggle_automation: null,
    delete_automation: null,
    run_automation: {},
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, options: { commands, shell: { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' } } } };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows the view on the shared page, loaded afresh with only the permissions asked for: the
 * view keeps what it read (the automations, the runs) in the page's stores, which a route
 * change would carry into the next test. A fake of its own (a test on the page's clock, which a
 * shared page would keep) gets a page of its own.
 */
async function open(fake, { theme = 'light', allowed = [], clock = false, permissions = [] } = {}) {
  if (fake === session.fake) {
    assert.ok(!clock, 'a test on the page clock has a fake of its own');
    await session.context.clearPermissions();
    if (permissions.length > 0) await session.context.grantPermissions(permissions, { origin: fake.origin });
    const { page, problems } = await session.visit(staged ?? undefined, '/automations', { theme, allowed, load: true });
    staged = null;
    return { page, problems };
  }
  const context = await browser.newContext({ viewport: VIEWPORT });
  if (permissions.length > 0) await context.grantPermissions(permissions, { origin: fake.origin });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const problems = watchProblems(page, [], allowed);
  await guardLoopback(context, problems);
  await page.goto(`${fake.origin}/automations#key=${fake.key}`, { waitUntil: 'load' });
  return { page, context, problems };
}

/** `own`: the walk gets a fake of its own (for a page on its own clock) instead of the shared page's. */
async function withWorld(overrides, settings, walk, { own = false } = {}) {
  const { state, options } = world(overrides, settings);
  if (!own) {
    staged = options;
    return walk(session.stage(options), state);
  }
  const fake = await startFakeBridge({ dist, ...options });
  try {
    await walk(fake, state);
  } finally {
    await fake.close();
  }
}

const card = (page, name) => page.getByTestId('automation-card').filter({ hasText: name });
const toasts = (page) => page.locator('[data-toast-type]');
const editor = (page) => page.getByTestId('automation-editor');

describe('the automations view', () => {
  test('loading, then the list with its summaries, consent badges and run history, in both themes', async () => {
    let release;
    const held = new Promise((done) => (release = done));
    await withWorld({}, {}, async (fake, state) => {
      fake.commands.get_automations = async () => {
        await held;
        return state.list;
      };
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await open(fake, { theme });
        if (theme === 'light') {
          await page.getByRole('status', { name: 'Loading automations' }).waitFor();
          release();
        }
        await card(page, 'Nightly digest').waitFor();
        assert.match(await card(page, 'Nightly digest').getByTestId('automation-summary').textContent(), /Schedule→Every 1 days at 09:00→1 action.*2 runs.*Last: Dec 18/);
        const remember = card(page, 'Remember leads');
        await remember.getByTestId('consent-badge').getByText('Needs your approval').waitFor();
        assert.equal(await remember.getByTestId('consent-badge').getAttribute('title'), 'Action 1 (create_entities on memory): edited after you approved it');
        await remember.getByText('Its changes ask you first until you approve it again.').waitFor();
        assert.match(await remember.getByTestId('automation-summary').textContent(), /MCP/);
        await card(page, 'Nightly digest').getByRole('button', { name: /^Nightly digest/ }).click();
        const history = card(page, 'Nightly digest').getByTestId('run-history');
        await history.getByText('Success').waitFor();
        await history.getByText('950ms').waitFor();
        await page.getByRole('heading', { name: 'Add from Templates' }).waitFor();
        const banner = page.getByTestId('automation-readiness-status');
        assert.match(await banner.textContent(), /Active automations are standing by.*1 active · 1 paused · 6 templates available\..*Showing automations shared across the current workspace\./);
        // An open card's parts are headed one level below its name, which is one below the page's title.
        await checkAccessibilityAndStructure(page, require, `/automations (${theme})`);
        await page.getByRole('button', { name: 'Use template: GitHub Issue on Downtime (MCP)' }).click();
        await editor(page).getByTestId('manifest-entry').getByText('Sends title = "Site Down Alert"').waitFor();
        await shot(page, artifacts, `automations-editor-${theme}`);
        await checkAccessibility(page, require, `the automation editor with its manifest (${theme})`);
        assert.deepEqual(problems, []);
      }
    });
  });

  test('an empty list offers the quick-start templates and the first-automation banner', async () => {
    await withWorld({}, { list: [] }, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByRole('heading', { name: 'Quick Start Templates' }).waitFor();
      assert.equal(await page.getByTestId('automation-template').count(), 6);
      assert.match(await page.getByTestId('automation-readiness-status').textContent(), /Create the first automation for this workspace.*0 active · 0 paused · 6 templates available\./);
      assert.deepEqual(problems, []);
    });
  });

  test('a failed read shows its text; a list that is not built shows the shared state without a toast', async () => {
    for (const [answer, expected, testId] of [
      [{ reject: 'The local database is not ready.' }, 'The local database is not ready.', 'read-failure'],
      [undefined, 'Not available in this build yet.', 'not-available'],
    ]) {
      await withWorld({ get_automations: answer }, {}, async (fake) => {
        const { page, problems } = await open(fake, { allowed: [REFUSAL_NETWORK_LINE] });
        await page.getByTestId(testId).getByText(expected).waitFor();
        assert.equal(await page.getByTestId('automation-card').count(), 0);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      });
    }
  });

  test('a template without MCP is created at once; an MCP template opens the editor with its manifest', async () => {
    await withWorld({}, { list: [] }, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByRole('button', { name: 'Use template: Site Down Alert' }).click();
      await page.getByText('Created: Site Down Alert').waitFor();
      await card(page, 'Site Down Alert').waitFor();
      const created = JSON.parse(fake.argsOf('create_automation')[0].data);
      assert.deepEqual(created.trigger, { type: 'event', config: { event: 'site_down' } });
      assert.equal(created.enabled, true);
      assert.equal(await editor(page).count(), 0);

      await page.getByRole('button', { name: 'Use template: Slack on New Lead (MCP)' }).click();
      await editor(page).getByRole('heading', { name: 'Create Automation' }).waitFor();
      assert.equal(await editor(page).getByRole('textbox', { name: 'Name', exact: true }).inputValue(), 'Slack on New Lead (MCP)');
      await editor(page).getByTestId('manifest-entry').getByText('Changes something · runs without asking once you approve').waitFor();
      await editor(page).getByRole('button', { name: 'Approve and create' }).waitFor();
      await fake.settled(page);
      assert.equal(fake.argsOf('create_automation').length, 1, 'the MCP template is not saved unreviewed');
      assert.deepEqual(problems, []);
    });
  });

  test('Save waits for the manifest of what is on screen, carries its hash, and a refusal keeps the fields', async () => {
    await withWorld({}, {}, async (fake, state) => {
      const { page, context, problems } = await open(fake, { clock: true, allowed: [REFUSAL_NETWORK_LINE] });
      await card(page, 'Nightly digest').waitFor();
      // From here the page's time moves only when the test moves it.
      await pauseClock(page);
      await page.getByRole('button', { name: '+ New Automation' }).click();
      const form = editor(page);
      await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Remember new leads');
      await form.getByRole('button', { name: /^Event/ }).click();
      await form.getByLabel('Event Type').selectOption('new_lead');
      await form.getByLabel('Action 1 type').selectOption('mcp_tool');
      await form.getByLabel('MCP Server (action 1)').selectOption('memory');
      await form.getByText('Connected to Memory').waitFor();
      await form.getByLabel('Tool Name (action 1)').fill('create_entities');
      await form.getByLabel('Arguments (JSON) (action 1)').fill('{"entities": [{"name": "lead"');
      const previews = fake.argsOf('preview_automation_consent').length;
      await page.clock.runFor(240);
      await fake.settled(page);
      assert.equal(fake.argsOf('preview_automation_consent').length, previews, 'nothing is asked before 250 ms');
      await page.clock.runFor(20);
      // Arguments that are not JSON go as typed: the manifest says the action will fail.
      await form.getByText('Will fail', { exact: true }).waitFor();
      assert.equal(JSON.parse(fake.argsOf('preview_automation_consent').at(-1).data).actions[0].config.args, '{"entities": [{"name": "lead"');

      await form.getByLabel('Arguments (JSON) (action 1)').fill('{"entities": [{"name": "lead", "entityType": "lead", "observations": []}]}');
      await page.clock.runFor(300);
      const save = form.getByRole('button', { name: 'Approve and create' });
      await save.waitFor();
      assert.equal(await save.isEnabled(), true);

      // An edit after the manifest arrived turns Save off until the new one is in.
      await form.getByLabel('Description').fill('Keeps every lead');
      await form.getByText('Checking the actions…').waitFor();
      assert.equal(await form.getByRole('button', { name: 'Create' }).isEnabled(), false);
      await page.clock.runFor(300);
      await save.waitFor();
      assert.equal(await save.isEnabled(), true);

      // The back end refuses (a changed server, say): the sentence shows and the fields stay.
      const saveAnswer = fake.commands.save_automation_with_consent;
      fake.commands.save_automation_with_consent = { reject: 'Not saved: this automation or a server it uses changed while you were confirming. Review it again.' };
      await save.click();
      await form.getByTestId('save-error').getByText('Not saved: this automation or a server it uses changed while you were confirming. Review it again.').waitFor();
      assert.equal(await form.getByRole('textbox', { name: 'Name', exact: true }).inputValue(), 'Remember new leads');
      assert.equal(await form.getByLabel('Description').inputValue(), 'Keeps every lead');

      fake.commands.save_automation_with_consent = saveAnswer;
      await save.click();
      await page.getByText('Created: Remember new leads').waitFor();
      await editor(page).waitFor({ state: 'detached' });
      const sent = fake.argsOf('save_automation_with_consent').at(-1);
      assert.equal(sent.id, null);
      assert.equal(sent.shownHash, manifestOf(sent.data).hash);
      assert.equal(JSON.parse(sent.data).description, 'Keeps every lead');
      assert.equal(state.saved.at(-1).name, 'Remember new leads');
      assert.deepEqual(problems, []);
      await context.close();
    }, { own: true });
  });

  test('"Run now" says how the run went: a failed action is a failure, only a completed run is "Automation executed"', async () => {
    const runs = [
      { run_id: 'r-2', status: 'failed', actions: [{ type: 'webhook', status: 'error', error: 'HTTP 500 from https://hooks.example.com/nightly' }], error: 'HTTP 500 from https://hooks.example.com/nightly' },
      { run_id: 'r-3', status: 'completed', actions: [{ type: 'webhook', status: 'success' }], error: null },
    ];
    await withWorld({ run_automation: () => runs.shift() }, {}, async (fake) => {
      const { page, problems } = await open(fake);
      const run = card(page, 'Nightly digest').getByRole('button', { name: 'Run Nightly digest now' });
      await run.click();
      await toasts(page).filter({ hasText: 'Execution failed: HTTP 500 from https://hooks.example.com/nightly' }).waitFor();
      assert.equal(await toasts(page).filter({ hasText: 'Automation executed' }).count(), 0);
      await run.click();
      await toasts(page).filter({ hasText: 'Automation executed' }).waitFor();
      assert.equal(await toasts(page).filter({ hasText: 'Automation executed' }).getAttribute('data-toast-type'), 'success');
      assert.deepEqual(problems, []);
    });
  });

  test('a webhook trigger shows its address and "Copy URL" copies it', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, { permissions: ['clipboard-read', 'clipboard-write'] });
      await page.getByRole('button', { name: '+ New Automation' }).click();
      await editor(page).getByRole('button', { name: /^Webhook/ }).click();
      const address = await editor(page).getByLabel('Webhook Endpoint').inputValue();
      assert.match(address, /^https:\/\/torvan\.ai\/api\/webhooks\/auto-[0-9a-f]{8}$/);
      await editor(page).getByRole('button', { name: 'Copy URL' }).click();
      await editor(page).getByText('Copied').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
      await editor(page).getByRole('button', { name: 'Cancel' }).click();
      await editor(page).waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    });
  });
});
