// The admin console (/admin/*) in Chromium against the scripted fake bridge, as an admin build
// shows it (the admin flag true) and as this build does (false): each view's loading, empty,
// failing and populated states and a refusal shown as its sentence; the one sync before Tools
// shows an empty cache's registry; a panel retried once; the audit chain and its export;
// memories added, searched, filtered and deleted; conversations opened and deleted; outcome
// cards; analytics loading each tab once; a view left before its first load sending nothing.
// Screenshots of Status and Analytics in both themes; axe on both.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/admin.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, pauseClock, routeInPage, shot, watchProblems } from './view-checks.mjs';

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

// Console lines a refusal provokes on purpose: the browser's own network line, the store's log.
const ALLOWED = [REFUSAL_NETWORK_LINE, /^\[admin\]/];

const TOOLS = [
  { name: 'docker.list_containers', description: 'List the running containers', category: 'docker', risk_level: 'read_only', requires_approval: false, parameters: { properties: {} } },
  { name: 'git.pull', description: 'Pull a repository on the server', category: 'git', risk_level: 'operational', requires_approval: true, parameters: { properties: { repo: { description: 'Repository path' }, branch: { description: 'Branch name' } } } },
  { name: 'mail.send', description: 'Send an e-mail to a client', category: 'mail', risk_level: 'external_send', requires_approval: true, parameters: { properties: { to: { description: 'Recipient' } } } },
  { name: 'db.drop_table', description: 'Drop a table', category: 'db', risk_level: 'destructive', requires_approval: true, parameters: { properties: {} } },
  { name: 'stars.align', description: 'Nobody knows', category: 'misc', risk_level: 'cosmic', requires_approval: false, parameters: { properties: {} } },
];
const MEMORIES = [
  { id: 'm1', category: 'fact', content: 'Acme renews in March.', relevance_score: 0.91, access_count: 4 },
  { id: 'm2', category: 'preference', content: 'Prefers e-mail over calls.', access_count: 0 },
  { id: 'm3', category: 'instruction', content: `Always cc the account manager. ${'x'.repeat(600)}` },
];
const HOUR = 3_600_000;
const CONVERSATIONS = () => [
  { id: 'abcdef0123456789', title: '', model: 'claude-sonnet', message_count: 2, summary: `Pricing questions ${'y'.repeat(200)}`, updated_at: new Date(Date.now() - 3 * HOUR).toISOString() },
  { id: 'c2', title: 'Renewal plan', message_count: 0, summary: '', created_at: new Date(Date.now() - 20_000).toISOString() },
];
const MESSAGES = [
  { role: 'user', timestamp: '2025-03-05T09:15:00Z', content: 'What does Acme pay?' },
  { role: 'assistant', timestamp: '2025-03-05T09:15:04Z', content: `Acme pays $1,200 a month. ${'z'.repeat(900)}` },
];
const CARDS = [
  { id: 'o1', created_at: '2025-03-05T10:11:12.345+00:00', tool_name: 'wp_update_field', trigger: 'Asked to fix the title', evidence: 'The page title read "Hom"', proposed_change: 'Title → "Home"', risk: 'low', cost_estimate: '$0.00', authority: 'Approved by the owner', execution: 'Done', verification: 'Read back the title', verification_claim: 'verified', recovery: '', status: 'verified' },
  { id: 'o2', created_at: '2025-03-05T11:00:00Z', tool_name: '', trigger: '', status: 'partially_failed' },
  { id: 'o3', created_at: '2025-03-05T12:00:00Z', tool_name: 'mail.send', trigger: 'Weekly report', status: 'awaiting_approval' },
];
const CLAIM_TYPES = [
  { id: 'observed', label: 'Observed', definition: 'Read directly from a record. Not a model\'s opinion.' },
  { id: 'verified', label: 'Verified', definition: 'Confirmed by a check that ran after the action completed.' },
];
const EXECUTIVE = {
  output: {
    mrr: 48200,
    active_clients: 31,
    client_trend: 2,
    open_tickets: 5,
    commits_7d: 42,
    churn_risk: { critical_count: 1, at_risk_mrr: 2400, high_risk_count: 3, top_clients: [{ name: 'Beta Studio', mrr: 1200 }, { email: 'ops@gamma.example', mrr: 800 }] },
    overdue_invoices: { count: 2, total: 999 },
    containers: { healthy: 7, running: 8 },
    mrr_trend: ['Oct', 'Nov', 'Dec', 'Jan', 'Feb', 'Mar'].map((month, i) => ({ month, mrr: 40000 + i * 1600 })),
    action_items: ['Call Beta Studio about renewal', 'Chase the two overdue invoices'],
  },
};

/** The admin side as the back end's cache and services answer it; `overrides` replace answers. */
function world({ admin = true, overrides = {}, cache = {} } = {}) {
  const base = loadFixture('signed-in');
  const state = {
    cache: { 'tools:registry': { tools: TOOLS }, 'memory:all': { memories: MEMORIES }, 'conversations:list': { conversations: CONVERSATIONS() }, 'conversations:detail:abcdef0123456789': { messages: MESSAGES }, 'intel:intelligence.executive_dashboard': EXECUTIVE, ...cache },
    memories: MEMORIES.map((m) => ({ ...m })),
    up: new Set(['http://127.0.0.1:11434/api/version', 'http://127.0.0.1:65432/health']),
  };
  const commands = {
    ...base.commands,
    is_admin_build: admin,
    admin_get_cached: (args) => (args.cacheKey === 'memory:all' ? { memories: state.memories } : (state.cache[args.cacheKey] ?? null)),
    admin_sync_now: null,
    admin_check_service: (args) => state.up.has(args.url),
    admin_execute_tool: (args) => ({ ran: args.name, params: args.params }),
    admin_refresh_intelligence: (args) => ({ output: { refreshed: args.toolKey } }),
    admin_search_memories: (args) => ({ results: state.memories.filter((m) => m.content.toLowerCase().includes(args.query.toLowerCase())) }),
    admin_add_memory: (args) => {
      state.memories = [...state.memories, { id: `m${state.memories.length + 1}`, category: args.category, content: args.content }];
      return null;
    },
    admin_delete_memory: (args) => {
      state.memories = state.memories.filter((m) => m.id !== args.id);
      return null;
    },
    admin_delete_conversation: null,
    get_audit_log: [
      { ts: '2025-03-05T10:00:00+00:00', action_type: 'security_setting', target: 'granted_file_roots', detail: 'Added /home/ada/site (device owner verified)', outcome: 'changed', hash: 'a'.repeat(64) },
      { ts: '2025-03-05T09:00:00+00:00', action_type: 'tool_call', target: 'wp_update_field', detail: 'page #12 title', outcome: 'approved', hash: 'b'.repeat(64) },
    ],
    verify_audit_log: 42,
    export_audit_log: '/home/ada/.local/share/com.torvan.qirdesktop/audit-log-export.json',
    outcome_cards_recent: CARDS,
    outcome_claim_types: CLAIM_TYPES,
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, options: { commands, shell: base.shell } };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one (the other theme) goes on in it.
let staged = null;

/** `own`: the walk gets a fake of its own (for a page on its own clock) instead of the shared page's. */
async function withWorld(settings, walk, { own = false } = {}) {
  const { state, options } = world(settings);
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

/**
 * Shows `path` on the shared page, loaded afresh: the admin views keep what they read in the
 * page's stores, which a route change would carry into the next test. A fake of its own gets a
 * page of its own.
 */
async function open(fake, path, { theme = 'light', allowed = ALLOWED, clock = false } = {}) {
  if (fake === session.fake) {
    assert.ok(!clock, 'a test on the page clock has a fake of its own');
    const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true });
    staged = null;
    return { page, problems };
  }
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  const page = await context.newPage();
  const problems = watchProblems(page, [], allowed);
  await guardLoopback(context, problems);
  if (clock) await page.clock.install();
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  return { page, context, problems };
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const admin = (fake) => fake.calls.filter((call) => /^(admin_|get_audit_log|verify_audit_log|export_audit_log|outcome_)/.test(call.name)).map((call) => call.name);
const cachedKeys = (fake) => fake.argsOf('admin_get_cached').map((args) => args.cacheKey);
// Answers held until the test opens the gate; once open, later calls answer at once.
const held = () => {
  const gates = [];
  let opened = false;
  return {
    wait: (value) => () => (opened ? value : new Promise((done) => gates.push(() => done(value)))),
    open: () => {
      opened = true;
      gates.splice(0).forEach((go) => go());
    },
    count: () => gates.length,
  };
};

describe('a build without the admin console', () => {
  test('every admin route shows the refusal, sends no admin command, and the rail has no Admin section', async () => {
    await withWorld({ admin: false }, async (fake) => {
      const { page, problems } = await open(fake, '/dashboard');
      await page.getByTestId('nav-rail').waitFor();
      for (const [path, title] of [
        ['/admin/analytics', 'Analytics'],
        ['/admin/status', 'System Status'],
        ['/admin/tools', 'Tools'],
        ['/admin/memory', 'Memory'],
        ['/admin/conversations', 'Conversations'],
        ['/admin/outcomes', 'Outcome Cards'],
      ]) {
        await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
        const state = page.getByTestId('admin-only');
        await state.waitFor();
        assert.equal(await text(state), `${title} ${title} Not available in this build yet. The admin console is only available in admin builds.`);
        assert.equal(await page.getByTestId('nav-rail').getByText('Admin', { exact: true }).count(), 0);
      }
      assert.deepEqual(admin(fake), []);
      assert.deepEqual(problems, []);
    });
  });
});

describe('system status', () => {
  test('populated in both themes: services, panels (one retried, one failed), the audit log and its chain, export', async () => {
    await withWorld(
      {
        cache: { 'system:docker.list_containers': { containers: [{ name: 'web', state: 'running' }] } },
        overrides: {
          admin_execute_tool: (args) => {
            if (args.name === 'git.status') return 'On branch main\nnothing to commit';
            if (args.name === 'disk.usage') return {};
            if (args.name === 'redis.info') throw new Error('Admin API error: 502');
            return { ran: args.name };
          },
        },
      },
      async (fake) => {
        for (const theme of ['light', 'dark']) {
          const { page, problems } = await open(fake, '/admin/status', { theme });
          await page.getByRole('heading', { name: 'System Status' }).waitFor();
          await until(async () => (await page.locator('[data-testid="service-row"][data-state="loading"]').count()) === 0, 'every probe answered');
          assert.equal(await text(page.getByTestId('admin-status').locator('header p')), '2 / 11 services online');
          assert.match(await text(page.getByTestId('service-row').filter({ hasText: 'Ollama' })), /Ollama online/);
          assert.match(await text(page.getByTestId('service-row').filter({ hasText: 'SearXNG' })), /SearXNG offline/);
          const panel = (title) => page.getByTestId('system-panel').filter({ has: page.getByRole('heading', { name: title }) });
          await until(async () => (await page.getByTestId('system-panel').locator('[role="status"]').count()) === 0, 'every panel answered');
          assert.match(await text(panel('Docker Containers')), /"containers"/);
          assert.match(await text(panel('Git Status')), /On branch main nothing to commit/);
          assert.match(await text(panel('Celery Queues')), /"ran": "celery.queue_status"/);
          assert.match(await text(panel('Disk Usage')), /"error": "Failed to load"/);
          assert.match(await text(panel('Redis Info')), /"error": "Failed to load"/);
          const audit = page.getByTestId('audit-block');
          await audit.getByTestId('audit-row').first().waitFor();
          assert.match(await text(audit.getByRole('heading')), /Audit Log — Sensitive Actions \(2\)/);
          assert.equal(await text(audit.getByTestId('audit-chain')), '✓ chain verified (42 entries)');
          assert.equal(await audit.getByTestId('audit-row').first().locator('td').nth(2).getAttribute('title'), 'Added /home/ada/site (device owner verified)');
          assert.match(await text(audit.getByTestId('audit-row').first()), /granted_file_roots .* changed/);
          await shot(page, artifacts, `admin-status-${theme}`);
          await checkAccessibility(page, require, `/admin/status (${theme})`);
          await audit.getByRole('button', { name: 'Export' }).click();
          await audit.getByText('Exported → /home/ada/.local/share/com.torvan.qirdesktop/audit-log-export.json').waitFor();
          assert.deepEqual(problems, []);
        }
        // The empty disk panel was asked once through the cache read's run and retried once.
        assert.equal(fake.argsOf('admin_execute_tool').filter((a) => a.name === 'disk.usage').length, 4, 'two runs per visit');
        assert.deepEqual(fake.argsOf('get_audit_log'), [{ limit: 200 }, { limit: 200 }]);
      },
    );
  });

  test('a broken chain, a failed export and a failed audit read; "Refresh All" asks everything again', async () => {
    await withWorld(
      {
        overrides: {
          verify_audit_log: { reject: 'audit chain broken at entry id 17 (tampered or deleted history)' },
          export_audit_log: { reject: 'Permission denied (os error 13)' },
          get_audit_log: { reject: 'database is locked' },
        },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/admin/status');
        const audit = page.getByTestId('audit-block');
        await audit.getByText('⚠ audit chain broken at entry id 17 (tampered or deleted history)').waitFor();
        await audit.getByText('No sensitive actions recorded yet.').waitFor();
        await audit.getByRole('button', { name: 'Export' }).click();
        await audit.getByText('Export failed: Permission denied (os error 13)').waitFor();
        await until(async () => (await page.locator('[data-testid="service-row"][data-state="loading"]').count()) === 0, 'probes');
        const probes = fake.argsOf('admin_check_service').length;
        assert.equal(probes, 11);
        await page.getByRole('button', { name: 'Refresh All' }).click();
        await until(() => fake.argsOf('admin_check_service').length === 22 && fake.argsOf('verify_audit_log').length === 2 && fake.argsOf('get_audit_log').length === 2, 'every probe and read again');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('while answers are out: every service loading and every panel a spinner', async () => {
    const gate = held();
    await withWorld({ overrides: { admin_check_service: gate.wait(true), admin_get_cached: gate.wait(null), get_audit_log: gate.wait([]), verify_audit_log: gate.wait(0) } }, async (fake) => {
      const { page, problems } = await open(fake, '/admin/status');
      // The browser sends a few requests to one address at a time; the rest wait behind them.
      await until(() => gate.count() >= 4, 'requests waiting');
      assert.equal(await page.locator('[data-testid="service-row"][data-state="loading"]').count(), 11);
      assert.equal(await text(page.getByTestId('admin-status').locator('header p')), '0 / 11 services online');
      assert.equal(await page.getByTestId('system-panel').locator('[role="status"]').count(), 6);
      gate.open();
      await until(async () => (await page.locator('[data-testid="service-row"][data-state="online"]').count()) === 11, 'all online');
      assert.deepEqual(problems, []);
    });
  });
});

describe('tools', () => {
  test('an empty cache runs one sync before the registry shows', async () => {
    let filled = false;
    await withWorld(
      {
        cache: { 'tools:registry': undefined },
        overrides: {
          admin_get_cached: (args) => (args.cacheKey === 'tools:registry' && filled ? { tools: TOOLS } : null),
          admin_sync_now: () => {
            filled = true;
            return null;
          },
        },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/admin/tools');
        await page.getByTestId('tool-row').first().waitFor();
        assert.deepEqual(admin(fake), ['admin_get_cached', 'admin_sync_now', 'admin_get_cached']);
        assert.equal(await text(page.getByTestId('admin-tools').locator('header p')), '5 tools registered across 5 categories');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('filters, risk badges (an unknown level reads as read-only), a run with its parameters and a failed run', async () => {
    await withWorld(
      {
        overrides: {
          admin_execute_tool: (args) => {
            if (args.name === 'mail.send') throw new Error('Admin API error: 403 Forbidden');
            return { pulled: args.params.repo };
          },
        },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/admin/tools');
        const rows = page.getByTestId('tool-row');
        await rows.first().waitFor();
        assert.deepEqual(await page.getByRole('group', { name: 'Tool categories' }).getByRole('button').allInnerTexts(), ['All', 'db', 'docker', 'git', 'mail', 'misc']);
        const badge = (name) => rows.filter({ hasText: name }).getByTestId('risk-badge');
        const colours = (locator) => locator.evaluate((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).color]);
        assert.deepEqual(await colours(badge('stars.align')), await colours(badge('docker.list_containers')));
        assert.notDeepEqual(await colours(badge('db.drop_table')), await colours(badge('docker.list_containers')));
        assert.equal(await rows.filter({ hasText: 'git.pull' }).getByText('approval', { exact: true }).count(), 1);

        await page.getByRole('textbox', { name: 'Search tools' }).fill('E-MAIL');
        await until(async () => (await rows.count()) === 1, 'one tool found by its description');
        await page.getByRole('textbox', { name: 'Search tools' }).fill('');
        await page.getByRole('button', { name: 'git', exact: true }).click();
        await until(async () => (await rows.count()) === 1, 'one git tool');
        await page.getByRole('button', { name: 'git', exact: true }).click();
        await until(async () => (await rows.count()) === 5, 'pressing the chosen category clears it');

        await rows.filter({ hasText: 'git.pull' }).getByRole('button', { name: /^git\.pull/ }).click();
        await page.getByPlaceholder('Repository path').fill('/srv/site');
        await page.getByRole('button', { name: 'Run', exact: true }).click();
        await page.getByTestId('tool-output').getByText('"pulled": "/srv/site"').waitFor();
        assert.deepEqual(fake.argsOf('admin_execute_tool'), [{ name: 'git.pull', params: { repo: '/srv/site', branch: '' } }]);

        await rows.filter({ hasText: 'mail.send' }).getByRole('button', { name: /^mail\.send/ }).click();
        assert.equal(await page.getByPlaceholder('Repository path').count(), 0, 'one tool open at a time');
        await page.getByRole('button', { name: 'Run', exact: true }).click();
        await page.getByTestId('tool-output').getByText('"error": "Admin API error: 403 Forbidden"').waitFor();
        assert.deepEqual(problems, []);
      },
    );
  });

  test('a registry that stays empty says so', async () => {
    await withWorld({ cache: { 'tools:registry': { tools: [] } } }, async (fake) => {
      const { page, problems } = await open(fake, '/admin/tools');
      await page.getByText('No tools found').waitFor();
      assert.equal(await text(page.getByTestId('admin-tools').locator('header p')), '0 tools registered across 0 categories');
      assert.deepEqual(problems, []);
    });
  });
});

describe('memory', () => {
  test('lists, filters, searches and clears; adds; deletes; a refused add and delete keep the form and the list', async () => {
    let refuse = false;
    await withWorld({}, async (fake, state) => {
      const add = fake.commands.admin_add_memory;
      const remove = fake.commands.admin_delete_memory;
      fake.commands.admin_add_memory = (args) => (refuse ? { reject: 'Admin API error: 403 Forbidden' } : add(args));
      fake.commands.admin_delete_memory = (args) => (refuse ? { reject: 'Admin API unreachable: connection refused' } : remove(args));
      const { page, problems } = await open(fake, '/admin/memory');
      const rows = page.getByTestId('memory-row');
      await until(async () => (await rows.count()) === 3, 'three memories');
      assert.equal(await text(page.getByTestId('admin-memory').locator('header p')), '3 memories stored');
      assert.match(await text(rows.nth(0)), /^fact 91% relevant recalled 4x Acme renews in March\./);
      assert.doesNotMatch(await text(rows.nth(1)), /recalled/);
      const long = await rows.nth(2).locator('p').innerText();
      assert.equal(long.length, 503);
      assert.ok(long.endsWith('...'));

      await page.getByRole('group', { name: 'Memory filter' }).getByRole('button', { name: 'preference' }).click();
      await until(async () => (await rows.count()) === 1, 'the preference');
      await page.getByRole('group', { name: 'Memory filter' }).getByRole('button', { name: 'preference' }).click();
      await until(async () => (await rows.count()) === 3, 'pressing it again shows all');

      const field = page.getByRole('textbox', { name: 'Search memories' });
      await field.fill('  e-mail ');
      await field.press('Enter');
      await until(async () => (await rows.count()) === 1, 'one found');
      assert.deepEqual(fake.argsOf('admin_search_memories'), [{ query: 'e-mail' }]);
      await page.getByRole('button', { name: 'Clear' }).click();
      await until(async () => (await rows.count()) === 3, 'all again');
      assert.equal(await field.inputValue(), '');
      await field.fill('   ');
      // The three rows are already shown: the reload is seen by its read.
      const reads = () => cachedKeys(fake).filter((key) => key === 'memory:all').length;
      const before = reads();
      await page.getByRole('button', { name: 'Search', exact: true }).click();
      await until(() => reads() === before + 1, 'a blank search reloads');
      await until(async () => (await rows.count()) === 3, 'the reloaded list');
      await fake.settled(page);
      assert.equal(fake.argsOf('admin_search_memories').length, 1);

      await page.getByRole('button', { name: '+ Add Memory' }).click();
      const form = page.getByTestId('memory-form');
      await form.getByRole('textbox').fill('   ');
      await form.getByRole('button', { name: 'Save' }).click();
      await fake.settled(page);
      assert.equal(fake.argsOf('admin_add_memory').length, 0, 'blank text does nothing');
      await form.getByRole('button', { name: 'context' }).click();
      await form.getByRole('textbox').fill('  Office closes at 17:00.  ');
      await form.getByRole('button', { name: 'Save' }).click();
      await until(async () => (await rows.count()) === 4, 'the new memory listed');
      assert.deepEqual(fake.argsOf('admin_add_memory'), [{ content: 'Office closes at 17:00.', category: 'context' }]);
      assert.equal(await form.count(), 0, 'the form closed');

      refuse = true;
      await page.getByRole('button', { name: '+ Add Memory' }).click();
      await form.getByRole('textbox').fill('Refused memory');
      await form.getByRole('button', { name: 'Save' }).click();
      await form.getByText('Admin API error: 403 Forbidden').waitFor();
      assert.equal(await form.getByRole('textbox').inputValue(), 'Refused memory');
      assert.equal(await rows.count(), 4);

      await rows.first().getByRole('button', { name: 'Delete memory m1' }).click();
      await page.getByTestId('memory-list-error').getByText('Admin API unreachable: connection refused').waitFor();
      assert.equal(await rows.count(), 4, 'a refused delete keeps the memory');
      refuse = false;
      await rows.first().getByRole('button', { name: 'Delete memory m1' }).click();
      await until(async () => (await rows.count()) === 3, 'the memory gone');
      assert.equal(state.memories.some((m) => m.id === 'm1'), false);
      // The refusals reached the page as sentences, never as unhandled rejections.
      assert.equal(fake.argsOf('send_frontend_error').length, 0);
      assert.deepEqual(problems, []);
    });
  });

  test('a spinner while loading, then "No memories found"', async () => {
    const gate = held();
    await withWorld({ overrides: { admin_get_cached: gate.wait({ memories: [] }) } }, async (fake) => {
      const { page, problems } = await open(fake, '/admin/memory');
      await page.getByRole('status', { name: 'Loading memories' }).waitFor();
      await until(() => gate.count() === 1, 'the read waiting');
      assert.equal(await page.getByText('No memories found').count(), 0, 'never the empty text while loading');
      gate.open();
      await page.getByText('No memories found').waitFor();
      assert.deepEqual(problems, []);
    });
  });
});

describe('conversations', () => {
  test('a conversation opens with its messages; delete never opens one; a refused delete keeps it', async () => {
    let refuse = true;
    await withWorld({ overrides: { admin_delete_conversation: () => (refuse ? { reject: 'Admin API unreachable: timed out' } : null) } }, async (fake) => {
      const { page, problems } = await open(fake, '/admin/conversations');
      const rows = page.getByTestId('conversation-row');
      await until(async () => (await rows.count()) === 2, 'two conversations');
      assert.equal(await text(page.getByTestId('admin-conversations').locator('header p')), '2 conversations');
      const first = rows.filter({ hasText: 'Conversation abcdef01' });
      assert.match(await text(first), /claude-sonnet 2 messages 3h ago Pricing questions y+\.\.\./);
      assert.equal((await first.locator('button > span').last().innerText()).length, 123);
      assert.match(await text(rows.filter({ hasText: 'Renewal plan' })), /0 messages just now/);

      await first.getByRole('button', { name: /^Conversation abcdef01/ }).click();
      const messages = first.getByTestId('conversation-message');
      await until(async () => (await messages.count()) === 2, 'two messages');
      assert.match(await text(messages.first()), /^user · .*What does Acme pay\?$/);
      assert.equal((await messages.nth(1).locator('p').nth(1).innerText()).length, 803);
      assert.deepEqual(cachedKeys(fake).slice(-1), ['conversations:detail:abcdef0123456789']);

      const renewal = rows.filter({ hasText: 'Renewal plan' });
      await renewal.getByRole('button', { name: 'Delete Renewal plan' }).click();
      await page.getByTestId('conversation-error').getByText('Admin API unreachable: timed out').waitFor();
      assert.equal(await rows.count(), 2);
      assert.equal(await renewal.getByRole('button', { name: /^Renewal plan/ }).getAttribute('aria-expanded'), 'false', 'delete did not open it');
      refuse = false;
      await renewal.getByRole('button', { name: 'Delete Renewal plan' }).click();
      await until(async () => (await rows.count()) === 1, 'deleted');
      assert.deepEqual(fake.argsOf('admin_delete_conversation'), [{ id: 'c2' }, { id: 'c2' }]);
      assert.equal(cachedKeys(fake).includes('conversations:detail:c2'), false, 'deleting never read its messages');

      await first.getByRole('button', { name: 'Delete Conversation abcdef01' }).click();
      await page.getByText('No conversations found').waitFor();
      assert.deepEqual(problems, []);
    });
  });

  test('a conversation without cached messages reads "No messages"', async () => {
    await withWorld({ cache: { 'conversations:detail:abcdef0123456789': {} } }, async (fake) => {
      const { page, problems } = await open(fake, '/admin/conversations');
      await page.getByRole('button', { name: /^Conversation abcdef01/ }).click();
      await page.getByText('No messages').waitFor();
      assert.deepEqual(problems, []);
    });
  });
});

describe('outcome cards', () => {
  test('claim types, cards with their statuses, an opened card', async () => {
    await withWorld({}, async (fake) => {
      const { page, problems } = await open(fake, '/admin/outcomes');
      const cards = page.getByTestId('outcome-card');
      await until(async () => (await cards.count()) === 3, 'three cards');
      assert.deepEqual(fake.argsOf('outcome_cards_recent'), [{ limit: 100 }]);
      assert.match(await text(page.getByTestId('claim-types')), /Observed — Read directly from a record\./);
      assert.match(await text(cards.nth(0)), /wp_update_field Asked to fix the title verified 2025-03-05 10:11:12/);
      assert.match(await text(cards.nth(1)), /action no trigger recorded partially failed/);
      assert.deepEqual(await cards.evaluateAll((all) => all.map((card) => card.dataset.tone)), ['settled', 'problem', 'pending']);
      await cards.nth(0).getByRole('button').click();
      const fields = cards.nth(0).getByTestId('outcome-fields');
      assert.deepEqual(await fields.locator('dt').allInnerTexts(), ['Trigger', 'Evidence', 'Proposed change', 'Risk', 'Cost', 'Authority', 'Execution', 'Verification', 'Recovery']);
      assert.equal(await text(fields.locator('dd').nth(7)), 'Read back the title · Verified');
      assert.equal(await text(fields.locator('dd').nth(8)), 'not recorded');
      assert.deepEqual(problems, []);
    });
  });

  test('a failure, then "Refresh" to none at all', async () => {
    let fail = true;
    await withWorld({ overrides: { outcome_cards_recent: () => (fail ? { reject: 'no such table: outcome_cards' } : []) } }, async (fake) => {
      const { page, problems } = await open(fake, '/admin/outcomes');
      await page.getByText('Couldn’t load outcome cards: no such table: outcome_cards').waitFor();
      fail = false;
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.getByText('No outcome cards yet. One is recorded whenever QIR takes an action that needs your approval.').waitFor();
      assert.equal(await page.getByText('Couldn’t load outcome cards').count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('analytics', () => {
  test('loads Executive only, in both themes; others load on first selection; an empty report waits for "Refresh"', async () => {
    await withWorld(
      {
        cache: {
          'intel:intelligence.revenue': { result: { current_mrr: 999, arr: 1000, arpu: 120, churn_rate_30d: 0.032, active_subscribers: 28, mrr_by_plan: [{ plan: 'pro', mrr: 30000 }, { plan: 'basic', mrr: 18200 }] } },
          'intel:intelligence.client_health': { data: { clients_total: 1200, score_avg: 71.456, mrr: 5, mrr_formatted: '$5.0k', updated_at: '2025-03-05T10:00:00Z', segments: { healthy: 20 }, watch: [{ name: 'Beta', score: 41 }] } },
        },
        overrides: { admin_refresh_intelligence: (args) => (args.toolKey === 'intelligence.morning_briefing' ? {} : { output: { headline: 'Refreshed briefing' } }) },
      },
      async (fake) => {
        for (const theme of ['light', 'dark']) {
          const { page, problems } = await open(fake, '/admin/analytics', { theme });
          const panel = page.getByTestId('panel-executive');
          await panel.waitFor();
          const cards = panel.getByTestId('summary-card');
          assert.deepEqual((await cards.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()), [
            'MRR $48.2k',
            'ACTIVE CLIENTS 31 +2 vs last month',
            'OPEN TICKETS 5',
            'COMMITS (7D) 42',
            'CRITICAL RISK 1 $2.4k MRR at risk',
            'AT-RISK CLIENTS 3',
            'OVERDUE INVOICES 2 $999',
            'CONTAINERS 7/8 healthy',
          ]);
          await panel.getByRole('figure', { name: 'MRR Trend (6 months)' }).locator('svg').first().waitFor();
          assert.match(await text(panel), /Beta Studio \$1,200\/mo/);
          assert.match(await text(panel), /ops@gamma\.example \$800\/mo/);
          assert.equal(await page.getByTestId('report-generic').count(), 0, 'Executive shows only its own panel');
          await shot(page, artifacts, `admin-analytics-${theme}`);
          await checkAccessibility(page, require, `/admin/analytics (${theme})`);
          assert.deepEqual(problems, []);
        }
        assert.deepEqual(cachedKeys(fake), ['intel:intelligence.executive_dashboard', 'intel:intelligence.executive_dashboard'], 'only Executive at first');

        const { page, problems } = await open(fake, '/admin/analytics');
        await page.getByTestId('panel-executive').waitFor();
        await page.getByRole('tab', { name: 'Revenue' }).click();
        const revenue = page.getByTestId('panel-revenue');
        await revenue.waitFor();
        assert.match(await text(revenue.getByTestId('summary-card').first()), /CURRENT MRR \$999/);
        assert.match(await text(revenue.getByTestId('summary-card').nth(1)), /ARR \$1\.0k/);
        assert.match(await text(revenue.getByTestId('summary-card').nth(3)), /CHURN \(30D\) 3\.2% 28 active subs/);
        assert.equal(new URL(page.url()).searchParams.get('tab'), 'revenue');

        await page.getByRole('tab', { name: 'Client Health' }).click();
        const grid = page.getByTestId('report-grid');
        await grid.waitFor();
        assert.match(await text(grid), /clients total 1,200/);
        assert.match(await text(grid), /score avg 71\.46/);
        assert.match(await text(grid), /mrr \$5\.0k/);
        assert.doesNotMatch(await text(grid), /mrr 5(?!\.)/);
        assert.match(await text(page.getByTestId('report-table')), /watch 1 items/);

        await page.getByRole('tab', { name: 'Briefing' }).click();
        await page.getByTestId('analytics-empty').getByText('Select a tab to load data').waitFor();
        await page.getByRole('tab', { name: 'Revenue' }).click();
        await revenue.waitFor();
        await page.getByRole('tab', { name: 'Briefing' }).click();
        await page.getByTestId('analytics-empty').waitFor();
        const briefingReads = () => cachedKeys(fake).filter((key) => key === 'intel:intelligence.morning_briefing').length;
        assert.equal(briefingReads(), 1, 'switching back does not retry an empty report');
        assert.deepEqual(fake.argsOf('admin_refresh_intelligence'), [{ toolKey: 'intelligence.morning_briefing' }], 'the empty cache asked once for a fresh one');
        fake.commands.admin_refresh_intelligence = () => ({ output: { headline: 'Refreshed briefing', items_formatted: 'three', items: 3 } });
        await page.getByRole('button', { name: 'Refresh', exact: true }).click();
        await page.getByTestId('report-grid').getByText('Refreshed briefing').waitFor();
        assert.match(await text(page.getByTestId('admin-analytics').locator('header')), /Refreshed \d/);
        assert.doesNotMatch(await text(page.getByTestId('report-grid')), /items 3/);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('a failed report: kept as its failure, the own-panel tabs show it above their empty cards', async () => {
    await withWorld({ overrides: { admin_refresh_intelligence: { reject: 'FastAPI unreachable: connection refused' } } }, async (fake) => {
      const { page, problems } = await open(fake, '/admin/analytics?tab=security');
      await page.getByTestId('analytics-failure').getByText('⚠ FastAPI unreachable: connection refused').waitFor();
      assert.match(await text(page.getByTestId('panel-security')), /SSL CERTS 0 of 0/);
      await page.getByRole('tab', { name: 'Cohorts' }).click();
      await page.getByTestId('report-grid').getByText('FastAPI unreachable: connection refused').waitFor();
      assert.deepEqual(problems, []);
    });
  });
});

describe('loading', () => {
  test('each view shows that it is loading while its first read is out, and never its empty text', async () => {
    for (const [path, commands, busy, never] of [
      ['/admin/tools', ['admin_get_cached'], (page) => page.getByRole('status', { name: 'Loading tools' }), 'No tools found'],
      ['/admin/conversations', ['admin_get_cached'], (page) => page.getByRole('status', { name: 'Loading conversations' }), 'No conversations found'],
      ['/admin/outcomes', ['outcome_cards_recent', 'outcome_claim_types'], (page) => page.getByText('Loading outcome cards…'), 'No outcome cards yet.'],
      ['/admin/analytics', ['admin_get_cached'], (page) => page.getByRole('status', { name: 'Loading report' }), 'Select a tab to load data'],
    ]) {
      const gate = held();
      const overrides = Object.fromEntries(commands.map((name) => [name, gate.wait(name === 'admin_get_cached' ? {} : [])]));
      await withWorld({ overrides: { ...overrides, admin_sync_now: null, admin_refresh_intelligence: {} } }, async (fake) => {
        const { page, problems } = await open(fake, path);
        await busy(page).waitFor();
        await until(() => gate.count() >= 1, `${path}: the read waiting`);
        assert.equal(await page.getByText(never).count(), 0, `${path} while loading`);
        gate.open();
        await page.getByText(never).first().waitFor();
        assert.deepEqual(problems, []);
      });
    }
  });
});

describe('leaving a view before its first load', () => {
  test('sends nothing for Status, Memory, History and Outcome cards', async () => {
    await withWorld({}, async (fake) => {
      const { page, context, problems } = await open(fake, '/dashboard', { clock: true });
      await page.getByTestId('nav-rail').getByRole('link', { name: /^Memory/ }).waitFor();
      // Each view visited once first, so its script is in the page and mounts at once later. Each
      // is left only once what it read is shown: none of its reads is then still on its way.
      const loaded = {
        'admin-status': async () => {
          await until(async () => (await page.locator('[data-testid="service-row"][data-state="loading"]').count()) === 0, 'the probes');
          await until(async () => (await page.getByTestId('system-panel').locator('[role="status"]').count()) === 0, 'the panels');
          await page.getByTestId('audit-block').getByTestId('audit-row').first().waitFor();
        },
        'admin-memory': () => page.getByTestId('admin-memory').getByText('3 memories stored').waitFor(),
        'admin-conversations': () => page.getByTestId('admin-conversations').getByText('2 conversations').waitFor(),
      };
      for (const [name, sign] of [
        ['Status', 'admin-status'],
        ['Memory', 'admin-memory'],
        ['History', 'admin-conversations'],
      ]) {
        await page.getByTestId('nav-rail').getByRole('link', { name: new RegExp(`^${name}`) }).click();
        await page.getByTestId(sign).waitFor();
        await loaded[sign]();
      }
      await routeInPage(page, '/admin/outcomes');
      await page.getByTestId('admin-outcomes').waitFor();
      await until(async () => (await page.getByTestId('outcome-card').count()) === 3, 'the outcome cards');
      await page.getByTestId('nav-rail').getByRole('link', { name: /^Dashboard/ }).click();
      await page.getByRole('heading', { name: 'Dashboard', exact: true }).first().waitFor();
      const before = admin(fake).length;

      // From here the page's timers wait until the test moves its clock.
      await pauseClock(page);
      for (const [name, sign] of [
        ['Status', 'admin-status'],
        ['Memory', 'admin-memory'],
        ['History', 'admin-conversations'],
      ]) {
        await page.getByTestId('nav-rail').getByRole('link', { name: new RegExp(`^${name}`) }).click();
        await page.getByTestId(sign).waitFor();
        await page.getByTestId('nav-rail').getByRole('link', { name: /^Dashboard/ }).click();
        await page.getByTestId(sign).waitFor({ state: 'detached' });
      }
      await routeInPage(page, '/admin/outcomes');
      await page.getByTestId('admin-outcomes').waitFor();
      await page.evaluate(() => window.history.back());
      await page.getByTestId('admin-outcomes').waitFor({ state: 'detached' });
      await page.clock.runFor(5_000);
      await page.clock.resume();

      // Staying is what loads: the same visit with the clock moving sends the view's reads, and
      // they are all that came since; a read of a view left early would have been sent before.
      await page.getByTestId('nav-rail').getByRole('link', { name: /^Memory/ }).click();
      await page.getByTestId('admin-memory').getByText('3 memories stored').waitFor();
      assert.deepEqual(admin(fake).slice(before), ['admin_get_cached']);
      assert.equal(cachedKeys(fake).at(-1), 'memory:all');
      assert.deepEqual(problems, []);
      await context.close();
    }, { own: true });
  });
});
