// The QIR Packs and Diagnostics tabs of the Settings view in Chromium against the scripted fake
// bridge: the catalogue's states, search, sort, categories, pages and details; the header's
// three actions and their toasts, the review dialog, pins, export, delete and create; each
// action whose command is missing; the Diagnostics copies, bug report, acceptance runs and the
// handoff banner, the QA log (a failed save shown, 10,000 rows with one save in flight);
// screenshots and axe in both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/settings-packs.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, REFUSAL_NETWORK_LINE, shot } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
let browser;
let session;

before(async () => {
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: { width: 1280, height: 1000 } });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const pack = (id, name, extra = {}) => ({
  id,
  name,
  description: `${name} does its job.`,
  version: '1.0.0',
  author: 'Torvan',
  tags: [],
  icon: '',
  category: '',
  pack_type: 'skill',
  created_at: '2025-01-01T00:00:00Z',
  updated_at: '2025-06-01T00:00:00Z',
  required_mcp_servers: [],
  optional_mcp_servers: [],
  procedure_count: 1,
  context_file_count: 0,
  always_loaded: false,
  on_install: null,
  permissions: null,
  ...extra,
});
const PACKS = [
  pack('business-ops', 'Business Ops', { category: 'Business', tags: ['business', 'planning'], procedure_count: 4 }),
  pack('agent-orchestration', 'Agent Orchestration', { category: 'AI & ML', pack_type: 'enhancement' }),
  pack('seo-audit', 'SEO Audit', { category: 'Business', tags: ['seo'], optional_mcp_servers: ['wordpress-site'], updated_at: '2026-02-01T00:00:00Z' }),
  pack('docker-deploy', 'Docker Deploy', {
    category: 'DevOps & Infra',
    required_mcp_servers: ['shell', 'git'],
    tags: ['docker', 'deployment', 'ci', 'cd', 'homelab', 'networking', 'infrastructure'],
    updated_at: 'not a date',
  }),
  pack('notes', 'Notes', { category: '', description: '', version: '', author: '', procedure_count: 0, context_file_count: 2, updated_at: '' }),
  pack('brand-voice', 'Brand Voice', { category: 'Design & Frontend', pack_type: 'knowledge', updated_at: '2026-03-01T00:00:00Z' }),
];
const FORTY = Array.from({ length: 40 }, (_, i) => pack(`pack-${String(i).padStart(2, '0')}`, `Pack ${String(i).padStart(2, '0')}`));
const CLIENTS = [{ id: 'c1', name: 'Acme Corp', domain: 'acme.com', status: 'healthy', products: ['seo'], sites_by_product: { seo: [{ domain: 'acme.com', name: 'Acme' }] }, product_catalog: [] }];

const context2500 = 'a'.repeat(1995) + 'ENDED' + 'b'.repeat(500);
const REVIEWED = {
  manifest: { ...pack('ops-kit', 'Ops Kit', { version: '2.1.0', author: '', tags: ['ops', 'deploy', 'git', 'extra'], description: 'Ships and watches releases.', required_mcp_servers: ['git', 'shell'] }) },
  index: '# Ops Kit',
  procedures: [
    { id: 'ship', name: 'Ship a release', description: '', trigger: 'ship it', steps: [{ server_id: 'git' }, { server_id: 'shell' }, { server_id: 'git' }, { server_id: '' }], created_at: '', updated_at: '' },
    { id: 'note', name: 'Write notes', description: '', trigger: 'notes', steps: [{ server_id: null }], created_at: '', updated_at: '' },
  ],
  commands: [{ trigger: 'ship', procedure_id: 'ship', description: '' }],
  context_files: [
    { filename: 'runbook.md', content: context2500 },
    { filename: 'short.md', content: 'Short.' },
  ],
};

const TESTS = [
  { id: 'cli:claude', name: 'Claude CLI launches' },
  { id: 'cli:gemini', name: 'Gemini CLI launches' },
  { id: 'cli:codex', name: 'Codex CLI launches' },
  { id: 'cli:copilot', name: 'Copilot CLI launches' },
  { id: 'mcp_persistence', name: 'MCP enabled-state persisted' },
  { id: 'google_connect', name: 'Google Workspace token present' },
  { id: 'ollama', name: 'Ollama daemon reachable' },
];
const passing = (id) => ({ id, name: TESTS.find((t) => t.id === id).name, passed: true, expected: 'launches', actual: `ok — ${id}`, started_at: '2026-01-01T00:00:00Z', finished_at: '2026-01-01T00:00:01Z' });
const SNAPSHOT = JSON.stringify({ schema: 'qir.diagnostics/v1', generatedAt: '2026-01-01T00:00:00Z', summary: {}, detail: {}, areas: {} }, null, 2);

/** Holds a command's answer until `release` is called; `asked` resolves once it was asked. */
function held() {
  let release;
  let started;
  const asked = new Promise((done) => {
    started = done;
  });
  const answer = new Promise((done) => {
    release = done;
  });
  return { asked, release: (value) => release(value), fixture: () => (started(), answer) };
}

/**
 * A signed-in world whose packs are `packs`, pinned `pins`; `overrides` replace single answers
 * (undefined removes one: it then answers "not available yet").
 */
function world(overrides = {}, { packs = PACKS, pins = ['notes'] } = {}) {
  const base = loadFixture('signed-in');
  const state = { packs: structuredClone(packs), pins: [...pins], picked: '/home/ada/packs/ops-kit.qirpack', saved: '/home/ada/ops-kit.qirpack' };
  const commands = {
    ...base.commands,
    get_clients: CLIENTS,
    set_active_client: null,
    get_client_summary: { client: CLIENTS[0], metrics: [], alerts: [] },
    get_activity_feed: [],
    site_connected_list: [],
    site_saved_active: null,
    site_set_active: [],
    skill_get_loaded_packs: () => state.pins,
    skill_list_packs: () => state.packs,
    skill_set_loaded_packs: (args) => {
      if (args.packIds.length > 5) return { reject: 'Cannot load more than 5 skill packs at once' };
      state.pins = args.packIds;
      return null;
    },
    skill_sync_cdn: 0,
    skill_import_directory: [],
    skill_import_bundle_zip: [],
    skill_preview_pack: REVIEWED,
    skill_import_pack: () => {
      const manifest = { ...REVIEWED.manifest, procedure_count: 2, context_file_count: 2 };
      state.packs = [...state.packs, manifest];
      return manifest;
    },
    skill_export_pack: (args) => args.destPath,
    skill_delete_pack: (args) => {
      state.packs = state.packs.filter((p) => p.id !== args.packId);
      return null;
    },
    skill_create_pack: (args) => {
      const created = pack(args.name.toLowerCase().replace(/\s+/g, '-'), args.name, { description: args.description, procedure_count: 0 });
      state.packs = [...state.packs, created];
      return created;
    },
    diagnostics_export_bundle: '/home/ada/data/debug-bundles/qir-debug-bundle-20260101-120000.zip',
    diagnostics_copy_area: (args) => JSON.stringify({ area: args.area, timestamp: '2026-01-01T00:00:00Z' }, null, 2),
    diagnostics_snapshot: SNAPSHOT,
    diagnostics_bug_report: (args) => `# QIR Bug Report\n\n## Bug ID\n${args.input.bugId}\n\n## Title\n${args.input.title}\n`,
    qa_acceptance_tests: TESTS,
    qa_run_acceptance: (args) => passing(args.testId),
    qa_issues_load: '[]',
    qa_issues_save: null,
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  const shell = {
    ...base.shell,
    'app.info': { ...base.shell['app.info'], mode: 'window' },
    'dialog.open': (args) => (args.directory ? '/home/ada/packs' : state.picked),
    'dialog.save': () => state.saved,
  };
  return { state, options: { commands, shell } };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows `path` on the shared page, loaded afresh: the tabs keep what they read (the packs, the
 * diagnostics) in the page's stores, which a route change would carry into the next test.
 */
async function open(fake, path, { theme = 'light', clipboard = false } = {}) {
  if (clipboard) await session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fake.origin });
  else await session.context.clearPermissions();
  const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed: [REFUSAL_NETWORK_LINE], load: true });
  staged = null;
  await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return { page, problems };
}

async function withWorld(overrides, options, walk) {
  const { state, options: fakeOptions } = world(overrides, options);
  staged = fakeOptions;
  await walk(session.stage(fakeOptions), state);
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = (page) => page.locator('[data-toast-type]');
async function toastSays(page, text, type) {
  const toast = toasts(page).filter({ hasText: text }).last();
  await toast.waitFor();
  assert.equal(await toast.textContent(), text);
  if (type) assert.equal(await toast.getAttribute('data-toast-type'), type);
}
/** Toasts fade in; axe would measure one half-drawn, so they go before a check. */
async function dismissToasts(page) {
  const buttons = page.getByRole('button', { name: 'Dismiss notification' });
  // A toast may also leave by itself between a count and a press, and a press would then wait
  // for one that never comes: the page presses whichever are there.
  await buttons.evaluateAll((shown) => shown.forEach((button) => button.click()));
  await until(async () => (await buttons.count()) === 0, 'the notifications dismissed');
}
const card = (page, id) => page.getByTestId('pack-card').and(page.locator(`[data-pack="${id}"]`));
const names = (section) => section.getByTestId('pack-card').locator('h4').allTextContents();
const action = (page, name) => page.getByRole('group', { name: 'Pack catalogue actions' }).getByRole('button', { name, exact: true });
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

describe('the catalogue', () => {
  test('loading, an error with "Try again", none installed with "Sync catalogue", then the synced packs', async () => {
    const list = held();
    await withWorld({ skill_list_packs: list.fixture }, {}, async (fake, state) => {
      const { page, problems } = await open(fake, '/settings?tab=packs');
      const tab = page.getByTestId('qir-packs');
      await tab.getByText('Loading QIR Packs').waitFor();
      await tab.getByText('Reading the catalogue installed on this device.').waitFor();
      await list.asked;
      list.release({ reject: 'Failed to read skill-packs dir: Permission denied' });
      await tab.getByText('The pack catalogue could not be loaded').waitFor();
      await tab.getByText('Failed to read skill-packs dir: Permission denied').waitFor();
      assert.equal(await tab.getByRole('searchbox').count(), 0);

      fake.commands.skill_list_packs = [];
      await tab.getByRole('button', { name: 'Try again' }).click();
      await tab.getByText('No QIR Packs are installed').waitFor();
      await tab.getByText('Sync the catalogue or import an existing pack to get started.').waitFor();
      fake.commands.skill_list_packs = () => state.packs;
      fake.commands.skill_sync_cdn = 2;
      await tab.getByRole('button', { name: 'Sync catalogue' }).click();
      await toastSays(page, 'Added 2 pack updates', 'success');
      await card(page, 'business-ops').waitFor();
      assert.equal(await tab.getByTestId('packs-count').textContent(), '6 packs');
      assert.deepEqual(problems, []);
    });
  });

  test('pinned, suggested and all packs; search with Escape, categories, sorts, nothing matching, one details panel, the WordPress badge', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=packs');
      const tab = page.getByTestId('qir-packs');
      await card(page, 'business-ops').waitFor();
      assert.equal(await tab.getByTestId('packs-results').textContent(), 'Installed on this device');
      assert.equal(await tab.getByTestId('packs-pinned').locator('h3').textContent(), 'Pinned and always active (1)');
      assert.deepEqual(await names(tab.getByTestId('packs-pinned')), ['Notes']);
      assert.equal(await tab.getByTestId('packs-pinned').getByText('Pin changes stay in this local preview').count(), 0);
      assert.equal(await tab.getByTestId('packs-suggested').locator('h3').textContent(), 'Suggested starting points (2)');
      assert.deepEqual(await names(tab.getByTestId('packs-suggested')), ['Agent Orchestration', 'Business Ops']);
      assert.equal(await tab.getByTestId('packs-main').locator('h3').textContent(), 'All packs (3)');
      assert.deepEqual(await names(tab.getByTestId('packs-main')), ['Brand Voice', 'Docker Deploy', 'SEO Audit']);
      assert.equal(await card(page, 'notes').locator('p').first().textContent(), '0 procedures · 2 context files');

      // The active site (acme.com) has no WordPress connection: the pack that uses it says so.
      const badge = card(page, 'seo-audit').getByTestId('pack-needs-wordpress');
      await badge.waitFor();
      assert.equal(await badge.textContent(), 'Needs WordPress on this site');
      assert.equal(await badge.getAttribute('title'), "Connect this site's WordPress in Connections.");
      assert.equal(await card(page, 'business-ops').getByTestId('pack-needs-wordpress').count(), 0);

      const categories = tab.getByRole('group', { name: 'Filter packs by category' });
      assert.deepEqual(await categories.getByRole('button').allTextContents(), ['All 6', 'AI & ML 1', 'Business 2', 'Design & Frontend 1', 'DevOps & Infra 1', 'Other 1']);

      const search = tab.getByRole('searchbox', { name: 'Search QIR Packs' });
      assert.equal(await search.getAttribute('placeholder'), 'Search names, tags, and capabilities');
      await search.fill('business');
      await tab.getByTestId('packs-results').getByText('2 results').waitFor();
      assert.equal(await tab.getByTestId('packs-suggested').count(), 0);
      assert.equal(await tab.getByTestId('packs-main').locator('h3').textContent(), 'Matching packs (2)');
      assert.deepEqual(await names(tab.getByTestId('packs-main')), ['Business Ops', 'SEO Audit']);
      await tab.getByTestId('packs-main').getByText('Results match the selected category or the visible pack details.').waitFor();
      await search.press('Escape');
      assert.equal(await search.inputValue(), '');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search QIR Packs');
      await tab.getByTestId('packs-suggested').waitFor();

      await categories.getByRole('button', { name: 'DevOps & Infra 1' }).click();
      assert.equal(await categories.getByRole('button', { name: 'DevOps & Infra 1' }).getAttribute('aria-pressed'), 'true');
      assert.deepEqual(await names(tab.getByTestId('packs-main')), ['Docker Deploy']);
      await tab.getByTestId('packs-results').getByText('1 result').waitFor();
      await categories.getByRole('button', { name: 'DevOps & Infra 1' }).click();
      assert.equal(await categories.getByRole('button', { name: 'All 6' }).getAttribute('aria-pressed'), 'true');

      const sort = tab.getByRole('combobox', { name: 'Sort QIR Packs' });
      await sort.selectOption({ label: 'Recently updated' });
      assert.equal(await tab.getByTestId('packs-suggested').count(), 0);
      assert.deepEqual(await names(tab.getByTestId('packs-main')), ['Brand Voice', 'SEO Audit', 'Agent Orchestration', 'Business Ops', 'Docker Deploy']);
      await sort.selectOption({ label: 'Name' });
      assert.deepEqual(await names(tab.getByTestId('packs-main')), ['Agent Orchestration', 'Brand Voice', 'Business Ops', 'Docker Deploy', 'SEO Audit']);

      // One details panel at a time.
      await card(page, 'docker-deploy').getByRole('button', { name: 'Details' }).click();
      const details = card(page, 'docker-deploy').getByTestId('pack-details');
      assert.deepEqual(await details.locator('dt').allTextContents(), ['Type', 'Version', 'Updated', 'Contents', 'Requires', 'Author']);
      assert.deepEqual(await details.locator('dd').allTextContents(), ['Skill', '1.0.0', 'Not specified', '1 procedures, 0 context files', 'shell, git', 'Torvan']);
      assert.deepEqual(await details.getByRole('list', { name: 'Docker Deploy tags' }).getByRole('listitem').allTextContents(), ['docker', 'deployment', 'ci', 'cd', 'homelab', 'networking']);
      await card(page, 'notes').getByRole('button', { name: 'Details' }).click();
      assert.equal(await card(page, 'docker-deploy').getByTestId('pack-details').count(), 0);
      const notes = card(page, 'notes').getByTestId('pack-details');
      await notes.getByText('No description is available for this pack.').waitFor();
      assert.deepEqual(await notes.locator('dd').allTextContents(), ['Skill', 'Not specified', 'Not specified', '0 procedures, 2 context files', 'No MCP servers', 'QIR']);
      await card(page, 'notes').getByRole('button', { name: 'Hide details' }).click();
      assert.equal(await card(page, 'notes').getByTestId('pack-details').count(), 0);

      await search.fill('no such pack anywhere');
      await tab.getByText('No packs match this view').waitFor();
      await tab.getByText('Clear the search or choose another category.').waitFor();
      await tab.getByRole('button', { name: 'Clear filters' }).click();
      assert.equal(await search.inputValue(), '');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search QIR Packs');
      await card(page, 'docker-deploy').waitFor();
      assert.deepEqual(problems, []);
    });
  });

  test('40 packs show 18, then 36, then 40', async () => {
    await withWorld({}, { packs: FORTY, pins: [] }, async (fake) => {
      const { page } = await open(fake, '/settings?tab=packs');
      const main = page.getByTestId('packs-main');
      await main.getByTestId('pack-card').first().waitFor();
      assert.equal(await main.locator('h3').textContent(), 'All packs (40)');
      assert.equal(await main.getByTestId('pack-card').count(), 18);
      await page.getByRole('button', { name: 'Show 18 more packs' }).click();
      await until(async () => (await main.getByTestId('pack-card').count()) === 36, '36 shown');
      await page.getByRole('button', { name: 'Show 4 more packs' }).click();
      await until(async () => (await main.getByTestId('pack-card').count()) === 40, '40 shown');
      assert.equal(await page.getByRole('button', { name: /^Show \d+ more packs$/ }).count(), 0);
      // A new search starts again at the first page.
      await page.getByRole('searchbox', { name: 'Search QIR Packs' }).fill('pack');
      await until(async () => (await main.getByTestId('pack-card').count()) === 18, 'back to 18');
    });
  });
});

describe('the header', () => {
  test('"Check for updates" answering 2, 0 and a failure; "Import folder" and a bundle import count their packs', async () => {
    const sync = held();
    await withWorld({ skill_sync_cdn: sync.fixture }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=packs');
      await card(page, 'business-ops').waitFor();
      assert.deepEqual(
        await page.getByRole('group', { name: 'Pack catalogue actions' }).getByRole('button').evaluateAll((buttons) => buttons.map((b) => [b.textContent, b.title, b.disabled])),
        [
          ['Check for updates', 'Sync the installed catalogue', false],
          ['Import folder', 'Import a folder of QIR Packs', false],
          ['Import', 'Import an QIR Pack', false],
        ],
      );
      const lists = () => fake.argsOf('skill_list_packs').length;
      await action(page, 'Check for updates').click();
      await sync.asked;
      await action(page, 'Checking').waitFor();
      for (const name of ['Checking', 'Import folder', 'Import']) assert.equal(await action(page, name).isDisabled(), true, `${name} enabled while checking`);
      const before = lists();
      sync.release(2);
      await toastSays(page, 'Added 2 pack updates', 'success');
      await until(() => lists() === before + 1, 'listed again after 2');
      fake.commands.skill_sync_cdn = 0;
      await action(page, 'Check for updates').click();
      await toastSays(page, 'QIR Packs are up to date', 'info');
      await fake.settled(page);
      assert.equal(lists(), before + 1, 'listed again after 0');
      fake.commands.skill_sync_cdn = { reject: 'Could not reach the content server: connection refused' };
      await action(page, 'Check for updates').click();
      await toastSays(page, 'Pack update check failed: Could not reach the content server: connection refused', 'error');

      fake.commands.skill_import_directory = [REVIEWED.manifest, PACKS[0], PACKS[1]];
      await action(page, 'Import folder').click();
      await toastSays(page, 'Imported 3 QIR packs', 'success');
      assert.deepEqual(fake.argsOf('skill_import_directory'), [{ dirPath: '/home/ada/packs' }]);
      assert.deepEqual(fake.argsOf('dialog.open').at(-1), { multiple: false, title: 'Select QIR Packs Folder', directory: true });
      fake.commands.skill_import_directory = [];
      await action(page, 'Import folder').click();
      await toastSays(page, 'No new packs were imported', 'info');
      fake.commands.skill_import_directory = { reject: 'Path is not a directory' };
      await action(page, 'Import folder').click();
      await toastSays(page, 'Folder import failed: Path is not a directory', 'error');

      fake.shell['dialog.open'] = () => '/home/ada/packs/team-bundle.zip';
      fake.commands.skill_import_bundle_zip = [PACKS[2], PACKS[3], REVIEWED.manifest];
      // The folder import's toast reads the same and may still be up on a slow machine.
      await dismissToasts(page);
      await action(page, 'Import').click();
      await toastSays(page, 'Imported 3 QIR packs', 'success');
      assert.deepEqual(fake.argsOf('skill_import_bundle_zip'), [{ filePath: '/home/ada/packs/team-bundle.zip' }]);
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('skill_preview_pack'), []);
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('the review dialog shows the file, a failed import keeps it open, a good one closes it', async () => {
    await withWorld({ skill_import_pack: { reject: "Skill pack 'ops-kit' is signed by a key this device does not trust" } }, {}, async (fake, state) => {
      const { page, problems } = await open(fake, '/settings?tab=packs');
      await card(page, 'business-ops').waitFor();
      await action(page, 'Import').click();
      const dialog = page.getByRole('dialog', { name: 'Review QIR Pack' });
      await dialog.waitFor();
      assert.deepEqual(fake.argsOf('skill_preview_pack'), [{ filePath: '/home/ada/packs/ops-kit.qirpack' }]);
      assert.deepEqual(fake.argsOf('dialog.open').at(-1), {
        multiple: false,
        title: 'Import QIR Pack',
        filters: [
          { name: 'QIR Pack', extensions: ['qirpack'] },
          { name: 'QIR Pack Bundle (zip)', extensions: ['zip'] },
        ],
      });
      await dialog.getByText('Review the contents before importing. QIR packs can modify QIR\'s behavior.').waitFor();
      assert.equal(await dialog.getByTestId('pack-review-name').textContent(), 'Ops Kit');
      await dialog.getByText('v2.1.0 by Unknown').waitFor();
      assert.deepEqual(await dialog.getByRole('list', { name: 'Tags' }).getByRole('listitem').allTextContents(), ['ops', 'deploy', 'git']);
      await dialog.getByText('Ships and watches releases.').waitFor();
      assert.deepEqual(await dialog.getByTestId('pack-review-counts').getByRole('listitem').allTextContents(), [
        '2 procedures',
        '1 command',
        '2 context files — will be injected into AI prompts',
      ]);
      assert.deepEqual(await dialog.getByRole('region', { name: 'Requires MCP Servers' }).getByRole('listitem').allTextContents(), ['git', 'shell']);
      const files = dialog.getByTestId('pack-review-context-file');
      assert.deepEqual(await files.locator('summary').allTextContents(), ['runbook.md (2500 chars)', 'short.md (6 chars)']);
      await files.first().locator('summary').click();
      const shown = await files.first().locator('pre').textContent();
      assert.equal(shown.length, 2000);
      assert.ok(shown.endsWith('aENDED'), 'the first 2,000 characters');
      await files.first().getByText('...[truncated]').waitFor();
      await files.nth(1).locator('summary').click();
      assert.equal(await files.nth(1).getByText('...[truncated]').count(), 0);
      const procedures = dialog.getByTestId('pack-review-procedure');
      assert.deepEqual(await procedures.evaluateAll((rows) => rows.map((row) => [...row.querySelectorAll('p')].map((p) => p.textContent))), [
        ['Ship a release', '4 steps — trigger: "ship it"', 'Uses: git, shell'],
        ['Write notes', '1 steps — trigger: "notes"'],
      ]);
      await dialog.getByText('Only import packs from sources you trust.').waitFor();

      await dialog.getByRole('button', { name: 'Import Pack' }).click();
      await toastSays(page, "Import failed: Skill pack 'ops-kit' is signed by a key this device does not trust", 'error');
      assert.equal(await dialog.count(), 1, 'the dialog closed after a failed import');
      assert.equal(await dialog.getByRole('button', { name: 'Import Pack' }).isEnabled(), true);

      fake.commands.skill_import_pack = () => {
        state.packs = [...state.packs, { ...REVIEWED.manifest, procedure_count: 2 }];
        return { ...REVIEWED.manifest, procedure_count: 2 };
      };
      await dialog.getByRole('button', { name: 'Import Pack' }).click();
      await toastSays(page, 'Imported Ops Kit', 'success');
      await until(async () => (await dialog.count()) === 0, 'the dialog closed');
      assert.deepEqual(fake.argsOf('skill_import_pack').at(-1), { filePath: '/home/ada/packs/ops-kit.qirpack' });
      await card(page, 'ops-kit').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Import');

      // Cancel closes without installing.
      const imports = fake.argsOf('skill_import_pack').length;
      await action(page, 'Import').click();
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await until(async () => (await dialog.count()) === 0, 'cancelled');
      await fake.settled(page);
      assert.equal(fake.argsOf('skill_import_pack').length, imports);
      assert.deepEqual(problems, []);
    });
  });
});

describe('pins, export, delete, create', () => {
  test('pins up to five; a sixth is refused and the list stays; export, delete and a custom pack', async () => {
    const many = [...PACKS, pack('extra-one', 'Extra One'), pack('extra-two', 'Extra Two')];
    await withWorld({}, { packs: many, pins: [] }, async (fake, state) => {
      const { page, problems } = await open(fake, '/settings?tab=packs');
      await card(page, 'notes').waitFor();
      for (const id of ['notes', 'brand-voice', 'docker-deploy', 'extra-one', 'extra-two']) {
        await card(page, id).getByRole('button', { name: 'Pin', exact: true }).click();
        await card(page, id).getByText('Pinned', { exact: true }).waitFor();
      }
      // "Pinned" shows as the pin is sent, before the back end has it.
      await until(() => state.pins.length === 5, 'the fifth pin saved');
      assert.deepEqual(state.pins, ['notes', 'brand-voice', 'docker-deploy', 'extra-one', 'extra-two']);
      await card(page, 'seo-audit').getByRole('button', { name: 'Pin', exact: true }).click();
      await toastSays(page, 'SEO Audit was not pinned: Cannot load more than 5 skill packs at once', 'error');
      assert.equal(await card(page, 'seo-audit').getByText('Pinned', { exact: true }).count(), 0);
      assert.equal(await page.getByTestId('packs-pinned').locator('h3').textContent(), 'Pinned and always active (5)');
      await card(page, 'extra-two').getByRole('button', { name: 'Unpin' }).click();
      await until(() => state.pins.length === 4, 'unpinned');

      await card(page, 'brand-voice').getByRole('button', { name: 'More actions for Brand Voice' }).click();
      await page.getByRole('menu', { name: 'More actions for Brand Voice' }).getByRole('menuitem', { name: 'Export pack' }).click();
      await toastSays(page, 'Exported Brand Voice', 'success');
      assert.deepEqual(fake.argsOf('dialog.save').at(-1), { title: 'Export "Brand Voice" QIR Pack', defaultPath: 'brand-voice.qirpack', filters: [{ name: 'QIR Pack', extensions: ['qirpack'] }] });
      assert.deepEqual(fake.argsOf('skill_export_pack'), [{ packId: 'brand-voice', destPath: '/home/ada/ops-kit.qirpack' }]);
      fake.commands.skill_export_pack = { reject: 'Failed to write /home/ada/ops-kit.qirpack: No space left on device' };
      await card(page, 'brand-voice').getByRole('button', { name: 'More actions for Brand Voice' }).click();
      await page.getByRole('menuitem', { name: 'Export pack' }).click();
      await toastSays(page, 'Pack could not be exported: Failed to write /home/ada/ops-kit.qirpack: No space left on device', 'error');

      // Delete is one press; a pinned pack leaves the back end's pins too.
      await card(page, 'brand-voice').getByRole('button', { name: 'More actions for Brand Voice' }).click();
      await page.getByRole('menuitem', { name: 'Delete pack' }).click();
      await until(async () => (await card(page, 'brand-voice').count()) === 0, 'the card gone');
      assert.deepEqual(fake.argsOf('skill_delete_pack'), [{ packId: 'brand-voice' }]);
      assert.deepEqual(state.pins, ['notes', 'docker-deploy', 'extra-one']);
      fake.commands.skill_delete_pack = { reject: "Failed to delete skill pack 'notes': Permission denied" };
      await card(page, 'notes').getByRole('button', { name: 'More actions for Notes' }).click();
      await page.getByRole('menuitem', { name: 'Delete pack' }).click();
      await toastSays(page, "Notes was not deleted: Failed to delete skill pack 'notes': Permission denied", 'error');
      assert.equal(await card(page, 'notes').count(), 1);

      const create = page.getByTestId('pack-create');
      await create.locator('summary').click();
      const field = create.getByRole('textbox', { name: 'Custom pack name' });
      assert.equal(await create.getByRole('button', { name: 'Create pack' }).isDisabled(), true);
      await field.fill('   ');
      assert.equal(await create.getByRole('button', { name: 'Create pack' }).isDisabled(), true);
      await field.fill('  Weekly Invoices ');
      await field.press('Enter');
      await toastSays(page, 'Created Weekly Invoices', 'success');
      assert.deepEqual(fake.argsOf('skill_create_pack'), [{ name: 'Weekly Invoices', description: '', tags: [] }]);
      assert.equal(await field.inputValue(), '');
      await card(page, 'weekly-invoices').waitFor();
      fake.commands.skill_create_pack = { reject: "Skill pack 'weekly-invoices' already exists" };
      await field.fill('Weekly Invoices');
      await create.getByRole('button', { name: 'Create pack' }).click();
      await toastSays(page, 'Pack could not be created', 'error');
      assert.equal(await field.inputValue(), 'Weekly Invoices');
      assert.deepEqual(problems, []);
    });
  });

  test('each action whose command is missing says so, once per press; pins load as none', async () => {
    const absent = {
      skill_get_loaded_packs: undefined,
      skill_set_loaded_packs: undefined,
      skill_sync_cdn: undefined,
      skill_import_directory: undefined,
      skill_preview_pack: undefined,
      skill_export_pack: undefined,
      skill_delete_pack: undefined,
      skill_create_pack: undefined,
    };
    await withWorld(absent, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=packs');
      await card(page, 'notes').waitFor();
      assert.equal(await page.getByTestId('packs-pinned').count(), 0, 'pins shown although they could not be read');
      // A toast stays three seconds: on a loaded machine the first can be gone before a second
      // press answers, so the toasts are counted as they appear, not as they stand.
      await page.evaluate(() => {
        window.__toastsSeen = [];
        const seen = new WeakSet();
        const note = () => {
          for (const element of document.querySelectorAll('[data-toast-type]')) {
            if (seen.has(element)) continue;
            seen.add(element);
            window.__toastsSeen.push({ text: element.textContent, type: element.getAttribute('data-toast-type') });
          }
        };
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true });
        note();
      });
      const seenSaying = (sentence) => page.evaluate((text) => window.__toastsSeen.filter((t) => t.text.includes(text)), sentence);
      const says = async (press, sentence, presses = 1) => {
        for (let i = 0; i < presses; i++) {
          await dismissToasts(page);
          await press();
          await until(async () => (await seenSaying(sentence)).length >= i + 1, `${sentence} #${i + 1}`);
        }
        const seen = await seenSaying(sentence);
        assert.deepEqual(seen, Array.from({ length: presses }, () => ({ text: sentence, type: 'info' })), `one toast per press: ${sentence}`);
      };
      await says(() => action(page, 'Check for updates').click(), 'skill_sync_cdn is not available yet.', 2);
      await says(() => action(page, 'Import folder').click(), 'skill_import_directory is not available yet.');
      await says(() => action(page, 'Import').click(), 'skill_preview_pack is not available yet.');
      assert.equal(await page.getByRole('dialog').count(), 0);
      await says(() => card(page, 'notes').getByRole('button', { name: 'Pin', exact: true }).click(), 'skill_set_loaded_packs is not available yet.', 2);
      assert.equal(await card(page, 'notes').getByText('Pinned', { exact: true }).count(), 0);
      const menu = async (item) => {
        await card(page, 'notes').getByRole('button', { name: 'More actions for Notes' }).click();
        await page.getByRole('menuitem', { name: item }).click();
      };
      await says(() => menu('Export pack'), 'skill_export_pack is not available yet.');
      await says(() => menu('Delete pack'), 'skill_delete_pack is not available yet.');
      const create = page.getByTestId('pack-create');
      await create.locator('summary').click();
      await create.getByRole('textbox', { name: 'Custom pack name' }).fill('Anything');
      await says(() => create.getByRole('button', { name: 'Create pack' }).click(), 'skill_create_pack is not available yet.', 2);
      assert.equal(await toasts(page).filter({ hasText: 'failed' }).count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('diagnostics', () => {
  test('the bundle and its path, area copies read back from the clipboard, a refused clipboard, the bug report', async () => {
    await withWorld({ diagnostics_copy_area: (args) => (args.area === 'integrations' ? { reject: 'Integrations could not be read' } : JSON.stringify({ area: args.area })) }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=diagnostics', { clipboard: true });
      const tab = page.getByTestId('diagnostics');
      await tab.getByRole('heading', { name: 'Diagnostics & Debug' }).waitFor();
      assert.equal(await tab.locator('header strong').textContent(), 'redacted');
      await tab.getByRole('button', { name: 'Export Debug Bundle' }).click();
      await toastSays(page, 'Debug bundle exported (redacted — no secrets)', 'success');
      assert.equal(await tab.getByTestId('bundle-path').textContent(), '/home/ada/data/debug-bundles/qir-debug-bundle-20260101-120000.zip');
      await tab.getByRole('button', { name: 'Copy path' }).click();
      await toastSays(page, 'Bundle path copied to clipboard', 'success');
      assert.equal(await clipboard(page), '/home/ada/data/debug-bundles/qir-debug-bundle-20260101-120000.zip');
      fake.commands.diagnostics_export_bundle = { reject: 'The application data folder could not be resolved' };
      await tab.getByRole('button', { name: 'Export Debug Bundle' }).click();
      await toastSays(page, 'Export failed: The application data folder could not be resolved', 'error');

      const copy = tab.getByTestId('diagnostics-copy');
      assert.deepEqual(await copy.getByRole('button').allTextContents(), [
        'System / Environment',
        'AI Engine',
        'CLI Resolver + Health',
        'MCP Servers',
        'Integrations',
        'Google Workspace',
        'Local Model / Ollama',
        'Copy Unverified Snapshot',
      ]);
      await copy.getByRole('button', { name: 'AI Engine' }).click();
      await toastSays(page, 'AI Engine diagnostics copied to clipboard', 'success');
      assert.equal(await clipboard(page), '{"area":"ai_engine"}');
      await copy.getByRole('button', { name: 'Integrations' }).click();
      await toastSays(page, 'Failed to collect Integrations: Integrations could not be read', 'error');
      await copy.getByRole('button', { name: 'Copy Unverified Snapshot' }).click();
      await toastSays(page, 'Full diagnostics snapshot copied to clipboard', 'success');
      assert.equal(await clipboard(page), SNAPSHOT);
      await page.evaluate(() => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
      });
      await copy.getByRole('button', { name: 'Local Model / Ollama' }).click();
      await toastSays(page, 'Could not copy local model / ollama diagnostics: Write permission denied.', 'error');
      await page.reload();
      await tab.getByRole('heading', { name: 'Diagnostics & Debug' }).waitFor();

      const report = tab.getByTestId('diagnostics-bug-report');
      assert.equal(await report.getByLabel('Bug ID').getAttribute('placeholder'), 'QIR-CLI-001');
      assert.equal(await report.getByLabel('Tester').getAttribute('placeholder'), 'Dunstrel');
      assert.equal(await report.getByLabel('Page / Location').getAttribute('placeholder'), 'Settings → MCP Servers');
      assert.equal(await report.getByLabel('Reproduction steps').getAttribute('placeholder'), '1.\n2.\n3.');
      assert.deepEqual(await report.getByLabel('Severity').locator('option').allTextContents(), ['P0 — App-breaking', 'P1 — Core feature broken', 'P2 — Wrong state / bad UX', 'P3 — Cosmetic']);
      await report.getByLabel('Bug ID').fill('QIR-CLI-007');
      await report.getByLabel('Title').fill('Gemini row never loads');
      await report.getByLabel('Frequency').selectOption('Sometimes');
      await report.getByLabel('Acceptance test (how we know it\'s fixed)').fill('The row shows INSTALLED');
      await report.getByRole('button', { name: 'Generate' }).click();
      await toastSays(page, 'Bug report generated', 'success');
      assert.deepEqual(fake.argsOf('diagnostics_bug_report'), [
        {
          input: {
            bugId: 'QIR-CLI-007',
            title: 'Gemini row never loads',
            tester: '',
            location: '',
            action: '',
            expected: '',
            actual: '',
            steps: '',
            frequency: 'Sometimes',
            severity: 'P1 — Core feature broken',
            acceptance: 'The row shows INSTALLED',
          },
        },
      ]);
      assert.equal(await report.getByTestId('bug-report-markdown').textContent(), '# QIR Bug Report\n\n## Bug ID\nQIR-CLI-007\n\n## Title\nGemini row never loads\n');
      await report.getByRole('button', { name: 'Copy Markdown' }).click();
      await toastSays(page, 'Bug report copied to clipboard', 'success');
      assert.match(await clipboard(page), /^# QIR Bug Report\n/);
      fake.commands.diagnostics_bug_report = { reject: 'input: expected an object' };
      await report.getByRole('button', { name: 'Generate' }).click();
      await toastSays(page, 'Failed: input: expected an object', 'error');
      assert.deepEqual(problems, []);
    });
  });

  test('run all with two of seven failing, the handoff banner, the verified snapshot; one run after a complete run', async () => {
    const claude = held();
    const answers = {
      'cli:claude': () => claude.fixture().then(() => passing('cli:claude')),
      'cli:gemini': () => ({ ...passing('cli:gemini'), passed: false, actual: 'not installed / not found' }),
      ollama: () => ({ reject: 'qa_run_acceptance is busy' }),
    };
    await withWorld({ qa_run_acceptance: (args) => (answers[args.testId] ?? (() => passing(args.testId)))() }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=diagnostics', { clipboard: true });
      const tests = page.getByTestId('diagnostics-acceptance');
      const banner = page.getByTestId('diagnostics-handoff');
      await until(async () => (await tests.getByTestId('acceptance-row').count()) === 7, 'seven rows');
      assert.equal(await banner.getByRole('heading').textContent(), 'Prepare a verified support handoff');
      await banner.getByText('Run all 7 acceptance tests, inspect the results, then copy the verified snapshot for Velmar or support.').waitFor();
      await banner.getByText('Diagnostics remain redacted: keys, OAuth tokens, secrets, and token-file contents are excluded.').waitFor();
      assert.equal(await banner.getByRole('button', { name: 'Copy verified snapshot' }).isDisabled(), true);
      assert.equal(await banner.getByRole('button', { name: 'Run all tests' }).getAttribute('class'), await page.locator('.qir-primary-button').first().getAttribute('class'));

      await tests.getByRole('button', { name: 'Run all tests' }).click();
      await claude.asked;
      await tests.getByRole('button', { name: 'Running 1 of 7…' }).waitFor();
      await banner.getByRole('button', { name: 'Running tests…' }).waitFor();
      assert.equal(await tests.getByRole('button', { name: 'Running…' }).count(), 1);
      assert.deepEqual(await tests.getByRole('button', { name: 'Run', exact: true }).evaluateAll((buttons) => buttons.map((b) => b.disabled)), [true, true, true, true, true, true]);
      claude.release();
      await toastSays(page, '2 of 7 acceptance tests need attention', 'warning');
      assert.deepEqual(fake.argsOf('qa_run_acceptance').map((a) => a.testId), TESTS.map((t) => t.id));
      const row = (id) => tests.getByTestId('acceptance-row').and(page.locator(`[data-test="${id}"]`));
      await row('ollama').getByText('qa_run_acceptance is busy').waitFor();
      assert.equal(await row('ollama').getByText('FAIL').count(), 1);
      assert.equal(await row('cli:gemini').getByText('not installed / not found').count(), 1);
      assert.equal(await row('cli:codex').getByText('PASS').count(), 1);
      assert.equal(await banner.getByRole('heading').textContent(), 'Review failed checks before handoff');
      await banner.getByText('5 of 7 acceptance tests passed. Inspect the failed results or copy an explicitly unverified snapshot.').waitFor();
      assert.equal(await banner.getAttribute('class'), 'qir-workflow-closure is-attention is-handoff');
      assert.match(await banner.getByRole('button', { name: 'Copy verified snapshot' }).getAttribute('class'), /qir-primary-button/);

      await banner.getByRole('button', { name: 'Copy verified snapshot' }).click();
      await toastSays(page, 'Verified support snapshot copied to clipboard', 'success');
      const copied = JSON.parse(await clipboard(page));
      assert.deepEqual(Object.keys(copied), ['verifiedAt', 'acceptance', 'diagnostics']);
      assert.ok(!Number.isNaN(Date.parse(copied.verifiedAt)));
      assert.deepEqual(copied.acceptance.map((r) => [r.id, r.passed]), TESTS.map((t) => [t.id, !['cli:gemini', 'ollama'].includes(t.id)]));
      assert.deepEqual(copied.acceptance.at(-1), { id: 'ollama', name: 'Ollama daemon reachable', passed: false, expected: 'Test completes', actual: 'qa_run_acceptance is busy' });
      assert.deepEqual(copied.diagnostics, JSON.parse(SNAPSHOT));

      // One run after a complete run: incomplete until its result arrives.
      const again = held();
      answers['cli:claude'] = () => again.fixture().then(() => passing('cli:claude'));
      await row('cli:claude').getByRole('button', { name: 'Run', exact: true }).click();
      await again.asked;
      assert.equal(await banner.getByRole('heading').textContent(), 'Prepare a verified support handoff');
      assert.equal(await row('cli:claude').getByText('PASS').count(), 0, 'the old result kept while it runs');
      again.release();
      await row('cli:claude').getByText('PASS').waitFor();
      await until(async () => (await banner.getByRole('heading').textContent()) === 'Review failed checks before handoff', 'complete again');
      // A failed run of one leaves no result.
      await row('ollama').getByRole('button', { name: 'Run', exact: true }).click();
      await toastSays(page, 'Test failed to run: qa_run_acceptance is busy', 'error');
      assert.equal(await row('ollama').getByText('FAIL').count(), 0);
      assert.equal(await banner.getByRole('heading').textContent(), 'Prepare a verified support handoff');

      answers.ollama = () => passing('ollama');
      answers['cli:gemini'] = () => passing('cli:gemini');
      answers['cli:claude'] = () => passing('cli:claude');
      fake.commands.diagnostics_snapshot = '{"error": "snapshot failed"';
      await banner.getByRole('button', { name: 'Run all tests' }).click();
      await toastSays(page, 'All 7 acceptance tests passed', 'success');
      assert.equal(await banner.getByRole('heading').textContent(), 'Verified handoff is ready');
      await banner.getByText('7 of 7 acceptance tests passed. The support snapshot can now include verification evidence.').waitFor();
      await banner.getByRole('button', { name: 'Run again' }).waitFor();
      await banner.getByRole('button', { name: 'Copy verified snapshot' }).click();
      await toastSays(page, 'Verified support snapshot copied to clipboard', 'success');
      assert.equal(JSON.parse(await clipboard(page)).diagnostics, '{"error": "snapshot failed"');
      fake.commands.diagnostics_snapshot = { reject: 'snapshot busy' };
      await banner.getByRole('button', { name: 'Copy verified snapshot' }).click();
      await toastSays(page, 'Failed to prepare verified snapshot: snapshot busy', 'error');
      assert.deepEqual(problems, []);
    });
  });

  test('an unreadable QA log shows none; nothing is added before it is read; a row added and edited is saved whole; a failed save is shown', async () => {
    const load = held();
    await withWorld({ qa_issues_load: load.fixture }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=diagnostics');
      const qa = page.getByTestId('diagnostics-qa');
      await load.asked;
      assert.equal(await qa.getByRole('button', { name: '+ Add' }).isDisabled(), true, 'a row could be added before the log was read');
      load.release('[{"bugId": "QIR-1", "title": ');
      await qa.getByText('No issues logged yet.').waitFor();
      await until(() => qa.getByRole('button', { name: '+ Add' }).isEnabled(), 'adding allowed once read');
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('qa_issues_save'), [], 'an unreadable log was written over');
      await qa.getByText('Local issue log (saved to disk). Tracks bug → status → retest.').waitFor();
      await qa.getByRole('button', { name: '+ Add' }).click();
      await until(() => fake.argsOf('qa_issues_save').length === 1, 'the new row saved');
      const today = await page.evaluate(() => {
        const d = new Date();
        return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      });
      assert.deepEqual(JSON.parse(fake.argsOf('qa_issues_save')[0].json), [{ bugId: '', date: today, area: '', title: '', severity: 'P2', engine: '', status: 'New', retest: '', notes: '' }]);
      assert.deepEqual(await qa.getByRole('combobox', { name: 'Status of issue 1' }).locator('option').allTextContents(), [
        'New',
        'Sent to Velmar',
        'Investigating',
        'Fix ready',
        'Retesting',
        'Fixed',
        'Still broken',
        'Deferred',
      ]);
      await qa.getByRole('textbox', { name: 'Bug ID of issue 1' }).fill('QIR-CLI-009');
      await qa.getByRole('combobox', { name: 'Severity of issue 1' }).selectOption('P0');
      await until(() => JSON.parse(fake.argsOf('qa_issues_save').at(-1).json)[0].severity === 'P0', 'the severity saved');
      assert.equal(JSON.parse(fake.argsOf('qa_issues_save').at(-1).json)[0].bugId, 'QIR-CLI-009');
      await qa.getByRole('button', { name: '+ Add' }).click();
      await until(() => JSON.parse(fake.argsOf('qa_issues_save').at(-1).json).length === 2, 'two rows');
      assert.equal(await qa.getByRole('textbox', { name: 'Bug ID of issue 2' }).inputValue(), 'QIR-CLI-009', 'a new row goes first');

      fake.commands.qa_issues_save = { reject: 'No space left on device (os error 28)' };
      await qa.getByRole('button', { name: 'Delete issue 1' }).click();
      await toastSays(page, 'The QA log could not be saved: No space left on device (os error 28)', 'error');
      assert.equal(await qa.getByRole('button', { name: 'Delete issue 1' }).getAttribute('title'), 'Delete');
      assert.deepEqual(problems, []);
    });
  });

  test('a QA log of 10,000 rows scrolls and edits with one save in flight', async () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => ({ bugId: `QIR-${i}`, date: '2026-01-01', area: 'chat', title: `Issue ${i}`, severity: 'P2', engine: 'ollama', status: 'New', retest: '', notes: '' }));
    const save = held();
    let asked = 0;
    let inFlight = 0;
    let most = 0;
    await withWorld(
      {
        qa_issues_load: JSON.stringify(rows),
        qa_issues_save: () => {
          inFlight += 1;
          most = Math.max(most, inFlight);
          const first = asked++ === 0;
          return (first ? save.fixture() : Promise.resolve(null)).then((value) => {
            inFlight -= 1;
            return value ?? null;
          });
        },
      },
      {},
      async (fake) => {
        const { page, problems } = await open(fake, '/settings?tab=diagnostics');
        const list = page.getByTestId('qa-list');
        await list.getByTestId('qa-row').first().waitFor();
        assert.ok((await list.getByTestId('qa-row').count()) < 60, 'only the rows near the view are in the page');
        await list.evaluate((box) => {
          box.scrollTop = box.scrollHeight;
        });
        const last = page.getByRole('textbox', { name: 'Title of issue 10000' });
        await last.waitFor();
        assert.equal(await last.inputValue(), 'Issue 9999');
        await last.click();
        await page.keyboard.press('End');
        await page.keyboard.type(' fixed now', { delay: 5 });
        await save.asked;
        assert.equal(await last.inputValue(), 'Issue 9999 fixed now');
        await fake.settled(page);
        assert.equal(fake.argsOf('qa_issues_save').length, 1, 'a second save started while the first was in flight');
        save.release(null);
        await until(() => fake.argsOf('qa_issues_save').length === 2, 'the newest list sent');
        await fake.settled(page);
        const saves = fake.argsOf('qa_issues_save');
        assert.equal(saves.length, 2);
        assert.equal(most, 1);
        const saved = JSON.parse(saves.at(-1).json);
        assert.equal(saved.length, 10_000);
        assert.equal(saved.at(-1).title, 'Issue 9999 fixed now');
        assert.equal(saved[0].title, 'Issue 0');
        // Scrolling back up still finds the first rows.
        await list.evaluate((box) => {
          box.scrollTop = 0;
        });
        await page.getByRole('textbox', { name: 'Title of issue 1', exact: true }).waitFor();
        assert.deepEqual(problems, []);
      },
    );
  });
});

describe('both themes', () => {
  for (const theme of ['light', 'dark']) {
    test(`${theme}: packs with details open, the review dialog, diagnostics after run-all; axe passes with the dialog open`, async () => {
      await withWorld({ qa_issues_load: JSON.stringify([{ bugId: 'QIR-CLI-001', date: '2026-01-01', area: '', title: 'Engine row stuck', severity: 'P1', engine: '', status: 'Investigating', retest: '', notes: '' }]) }, {}, async (fake) => {
        const { page, problems } = await open(fake, '/settings?tab=packs', { theme });
        await card(page, 'docker-deploy').getByRole('button', { name: 'Details' }).click();
        await card(page, 'docker-deploy').getByTestId('pack-details').waitFor();
        await card(page, 'seo-audit').getByTestId('pack-needs-wordpress').waitFor();
        await checkAccessibility(page, require, `packs (${theme})`);
        await page.setViewportSize({ width: 1280, height: 2000 });
        await shot(page, artifacts, `settings-packs-${theme}`);
        await page.setViewportSize({ width: 1280, height: 1000 });
        await action(page, 'Import').click();
        const dialog = page.getByRole('dialog', { name: 'Review QIR Pack' });
        await dialog.getByTestId('pack-review-context-file').first().locator('summary').click();
        await checkAccessibility(page, require, `review dialog (${theme})`);
        await shot(page, artifacts, `settings-packs-review-${theme}`);
        await dialog.getByRole('button', { name: 'Cancel' }).click();

        await page.goto(`${fake.origin}/settings?tab=diagnostics#key=${fake.key}`);
        const tests = page.getByTestId('diagnostics-acceptance');
        await until(async () => (await tests.getByTestId('acceptance-row').count()) === 7, 'seven rows');
        await tests.getByRole('button', { name: 'Run all tests' }).click();
        await page.getByTestId('diagnostics-handoff').getByRole('heading', { name: 'Verified handoff is ready' }).waitFor();
        await page.getByTestId('qa-row').first().waitFor();
        await toasts(page).filter({ hasText: 'All 7 acceptance tests passed' }).waitFor();
        await dismissToasts(page);
        await checkAccessibility(page, require, `diagnostics (${theme})`);
        await page.setViewportSize({ width: 1280, height: 2900 });
        await shot(page, artifacts, `settings-diagnostics-${theme}`);
        assert.deepEqual(problems, []);
      });
    });
  }
});
