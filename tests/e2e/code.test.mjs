// The code view (/code) in Chromium against the scripted fake bridge: each tab loading, empty,
// populated, failing and not built; code mode off; a workspace switch racing a slow answer;
// Remove and Undo on the page's clock; a declined add; the tab in the address; the rail's
// "Open in" and "Move to project" menus by keyboard; engine progress during an extraction.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/code.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { assertFocusRing, launchChromium, checkAccessibility, checkAccessibilityAndStructure, layoutProblems, REFUSAL_NETWORK_LINE, pauseClock, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, 'QIR_UI_DIST is not set: point it at the built interface (the build folder\'s ui-dist)');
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
const COMMITS = [
  { hash: 'c3'.padEnd(40, '0'), short_hash: 'c3c3c3c', author: 'Ada Lovelace', date: new Date(NOW - 5 * 60_000).toISOString(), message: 'Add the parser' },
  { hash: 'c2'.padEnd(40, '0'), short_hash: 'c2c2c2c', author: 'Ada Lovelace', date: new Date(NOW - 3 * 3_600_000).toISOString(), message: 'Read the config' },
  { hash: 'c1'.padEnd(40, '0'), short_hash: 'c1c1c1c', author: 'Bo Brown', date: new Date(NOW - 2 * 86_400_000).toISOString(), message: 'First commit' },
];
const PATCH = 'diff --git a/src/parse.ts b/src/parse.ts\nindex 83db48f..bf269f4 100644\n--- a/src/parse.ts\n+++ b/src/parse.ts\n@@ -1,2 +1,3 @@\n export function parse() {\n-  return null;\n+  return tokens();\n+  // done\n }\n';
const CONFIG_FILES = [
  { name: 'CLAUDE.md', relative_path: 'CLAUDE.md', file_type: 'claude', description: 'Claude Code project instructions', exists: true },
  { name: '.cursorrules', relative_path: '.cursorrules', file_type: 'cursor', description: 'Cursor rules', exists: false },
  { name: 'qir-rules.md', relative_path: 'qir-rules.md', file_type: 'qir', description: 'QIR project rules', exists: false },
];
const GRAPH = {
  nodes: [
    { id: 'parse', label: 'parse', file_type: 'function' },
    { id: 'Lexer', label: 'Lexer', file_type: 'class' },
    { id: 'config', label: 'config.ts', file_type: 'module' },
  ],
  edges: [
    { source: 'parse', target: 'Lexer', relation: 'calls' },
    { source: 'config', target: 'parse', relation: 'imports' },
  ],
};

function stored(workspaces, activeWorkspaceId) {
  return JSON.stringify({ workspaces, activeWorkspaceId });
}

function entry(id, path, extra = {}) {
  return { id, name: path.split('/').at(-1), path, rules: [], lastOpened: '2026-01-01T00:00:00.000Z', hidden: false, ...extra };
}

/**
 * A world of two projects on the fake bridge. The stored list follows saves and owner-checked
 * changes; `overrides` replace single answers (a missing key is "not available yet").
 */
function world(overrides = {}, { codeMode = true, workspaces = [entry('ws-1', '/home/ada/parser'), entry('ws-2', '/home/ada/notes')], active = 'ws-1' } = {}) {
  const base = loadFixture('signed-in');
  const settings = { ...JSON.parse(base.commands.load_qir_settings), codeMode };
  const state = { list: stored(workspaces, active), files: { 'CLAUDE.md': '# Parser\n' } };
  const scans = {
    '/home/ada/parser': { path: '/home/ada/parser', is_git: true, branch: 'main', remote_url: '', has_changes: true, file_count: 12, config_file_count: 1 },
    '/home/ada/notes': { path: '/home/ada/notes', is_git: false, branch: '', remote_url: '', has_changes: false, file_count: 3, config_file_count: 0 },
  };
  const commands = {
    ...base.commands,
    load_qir_settings: JSON.stringify(settings),
    load_workspaces: () => state.list,
    save_workspaces: (args) => {
      state.list = args.dataJson;
      return null;
    },
    change_security_setting: (args) => {
      state.list = args.value;
      return { key: args.key };
    },
    kestrum_mcp_reconcile: null,
    scan_workspace: (args) => scans[args.path] ?? { reject: `Directory does not exist: ${args.path}` },
    git_log: (args) => (args.path === '/home/ada/parser' ? COMMITS : []),
    git_status: [
      { path: 'src/parse.ts', status: 'modified' },
      { path: 'notes.md', status: 'untracked' },
      { path: 'old.ts', status: 'deleted' },
    ],
    git_branches: ['main', 'feature/lexer', 'fix/config'],
    git_diff: [{ file: 'src/parse.ts', additions: 2, deletions: 1, patch: PATCH }],
    scan_config_files: () => CONFIG_FILES.map((f) => ({ ...f, exists: f.relative_path in state.files })),
    read_project_file: (args) => state.files[args.relativePath] ?? { reject: `${args.relativePath} does not exist` },
    write_project_file: (args) => {
      state.files[args.relativePath] = args.content;
      return null;
    },
    nodrix_status: { python_installed: false, nodrix_installed: true, version: '0.4.1' },
    nodrix_workspace_status: { running: false, has_graph: true, node_count: 3, edge_count: 2, graph_html_path: null },
    nodrix_load_graph: GRAPH,
    nodrix_query: 'parse is called from config.ts',
    // The project cards above the tabs stay hidden here: they have a walk of their own.
    project_setup_status: { eligible: false, refused: null, full_kestrum: true },
    project_commands_status: { state: 'none' },
    kestrum_presets_list: [],
    kestrum_project_info: { profile: 'none', project: null },
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, options: { commands, shell: { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' } } } };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows `path` on the shared page, loaded afresh: the view keeps what it read (the workspaces,
 * their git state) in the page's stores, which a route change would carry into the next test.
 */
async function open(fake, path = '/code', { theme = 'light', allowed = [], viewport = { width: 1440, height: 1000 } } = {}) {
  const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true, size: viewport });
  staged = null;
  return { page, problems };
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

/** Waits until `check` holds (the page saves after the click that asked for it). */
async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const tab = (page, name) => page.getByRole('tab', { name, exact: true });
const toasts = (page) => page.locator('[data-toast-type]');

describe('the code view', () => {
  test('with code mode off it says where to turn it on', async () => {
    await withWorld({}, { codeMode: false }, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByRole('heading', { name: 'Code Mode is disabled' }).waitFor();
      await page.getByText('Enable it in Settings → Features to manage code workspaces').waitFor();
      assert.deepEqual(problems, []);
      await page.getByRole('button', { name: 'Open Settings' }).click();
      await page.waitForURL(/\/settings$/);
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('git_log'), []);
      // The settings view's own reads are not in this world: their refusals are all it may log.
      assert.deepEqual(problems.filter((problem) => !REFUSAL_NETWORK_LINE.test(problem)), []);
    });
  });

  test('every tab populated, in both themes, with screenshots and axe', async () => {
    await withWorld({}, {}, async (fake) => {
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await open(fake, '/code', { theme });
        await page.getByRole('heading', { name: 'Code Workspaces' }).waitFor();
        await page.getByText('3 commits', { exact: true }).waitFor();
        assert.match(await page.getByTestId('branch-line').textContent(), /main \(3 branches\)/);
        assert.match(await page.getByTestId('code-workspace-status').textContent(), /parser is ready for tracked work.*3 commits · 3 changed files · 1 detected config files\..*Active branch: main\./);
        await page.getByRole('button', { name: /Add the parser/ }).click();
        const panel = page.getByTestId('commit-panel');
        await panel.getByText('1 file changed').waitFor();
        assert.equal(await panel.locator('.qir-diff-line.is-add').count(), 2);
        assert.equal(await panel.locator('.qir-diff-line.is-remove').count(), 1);
        assert.equal(await panel.locator('.qir-diff-line.is-hunk').count(), 1);
        assert.equal(await panel.locator('.qir-diff-line.is-meta').count(), 4);
        await shot(page, artifacts, `code-commit-${theme}`);
        await checkAccessibility(page, require, `/code history (${theme})`);

        await tab(page, 'Changes 3').click();
        await page.getByText('3 changed files', { exact: true }).waitFor();
        assert.equal(await page.locator('.qir-code-badge.is-indigo', { hasText: 'untracked' }).count(), 1);
        await checkAccessibility(page, require, `/code changes (${theme})`);

        await tab(page, 'Config Files 1').click();
        await page.getByRole('button', { name: 'View / Edit CLAUDE.md' }).click();
        const editor = page.getByRole('textbox', { name: 'Contents of CLAUDE.md' });
        assert.equal(await editor.inputValue(), '# Parser\n');
        await editor.fill('# Parser\n\nUse tabs.\n');
        await page.getByTestId('config-editor').getByText('unsaved').waitFor();
        await shot(page, artifacts, `code-editor-${theme}`);
        await checkAccessibility(page, require, `/code config (${theme})`);
        await page.getByTestId('config-editor').getByRole('button', { name: 'Close' }).click();

        await tab(page, 'Code Graph').click();
        const graph = page.getByTestId('code-graph');
        await graph.getByRole('region', { name: 'Most Connected Entities' }).getByText('parse').waitFor();
        assert.match(await graph.textContent(), /Entities3Connections2Types3/);
        const asked = fake.argsOf('nodrix_query').length;
        await page.getByRole('textbox', { name: 'Question about the code graph' }).fill('   ');
        await page.keyboard.press('Enter');
        await fake.settled(page);
        assert.equal(fake.argsOf('nodrix_query').length, asked, 'only spaces are not sent');
        await page.getByRole('textbox', { name: 'Question about the code graph' }).fill('  who calls parse?  ');
        await page.keyboard.press('Enter');
        await page.getByTestId('query-result').getByText('parse is called from config.ts').waitFor();
        assert.deepEqual(fake.argsOf('nodrix_query').at(-1), { workspacePath: '/home/ada/parser', query: 'who calls parse?' });
        await shot(page, artifacts, `code-graph-${theme}`);
        await checkAccessibility(page, require, `/code graph (${theme})`);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      }
    });
  });

  test('empty answers show the empty states', async () => {
    await withWorld(
      { git_log: [], git_status: [], scan_config_files: [], nodrix_status: { python_installed: false, nodrix_installed: false, version: null } },
      {},
      async (fake) => {
        const { page, problems } = await open(fake);
        await page.getByText('No commits yet.').waitFor();
        await tab(page, 'Changes').click();
        await page.getByText('Working tree clean').waitFor();
        await page.getByText('No uncommitted changes').waitFor();
        await tab(page, 'Config Files').click();
        await page.getByText('These files live in your project directory', { exact: false }).waitFor();
        assert.equal(await page.getByText('Scanning project for config files...').count(), 0);
        await tab(page, 'Code Graph').click();
        await page.getByRole('button', { name: 'Download Nodrix engine' }).waitFor();
        assert.deepEqual(problems, []);
      },
    );
  });

  test('answers still on their way show as loading, never as empty', async () => {
    // Held until the loading states are seen; a read asked after that (the config tab reads
    // afresh when it opens, and may ask after the gates open) answers at once.
    const gates = [];
    let held = true;
    const slow = (value) => () => (held ? new Promise((done) => gates.push(() => done(value))) : value);
    await withWorld({ git_log: slow([]), git_status: slow([]), scan_config_files: slow([]) }, {}, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByText('Loading commits…').waitFor();
      assert.equal(await page.getByText('No commits yet.').count(), 0);
      await tab(page, 'Changes').click();
      await page.getByText('Checking for changes…').waitFor();
      assert.equal(await page.getByText('Working tree clean').count(), 0);
      await tab(page, 'Config Files').click();
      await page.getByText('Scanning project for config files...').waitFor();
      held = false;
      for (const open of gates.splice(0)) open();
      await page.getByText('These files live in your project directory', { exact: false }).waitFor();
      await page.waitForFunction(() => !document.body.textContent.includes('Scanning project for config files...'));
      await tab(page, 'Changes').click();
      await page.getByText('Working tree clean').waitFor();
      assert.deepEqual(problems, []);
    });
  });

  test('failed reads show their text, not an empty state, and no toast', async () => {
    await withWorld(
      {
        git_log: { reject: 'git log failed: fatal: bad object HEAD' },
        git_status: { reject: 'git status failed: index.lock exists' },
        scan_config_files: { reject: 'Permission denied: /home/ada/parser' },
        nodrix_extract: { reject: 'The code-graph engine is not installed.' },
        nodrix_workspace_status: { running: false, has_graph: false, node_count: 0, edge_count: 0, graph_html_path: null },
      },
      {},
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        await page.getByText('git log failed: fatal: bad object HEAD').waitFor();
        assert.equal(await page.getByText('No commits yet.').count(), 0);
        await tab(page, 'Changes').click();
        await page.getByText('git status failed: index.lock exists').waitFor();
        assert.equal(await page.getByText('Working tree clean').count(), 0);
        await tab(page, 'Config Files').click();
        await page.getByText('Permission denied: /home/ada/parser').waitFor();
        await tab(page, 'Code Graph').click();
        await page.getByRole('button', { name: 'Generate Code Graph' }).click();
        await page.getByRole('alert').filter({ hasText: 'The code-graph engine is not installed.' }).waitFor();
        assert.match(await page.getByTestId('code-workspace-status').textContent(), /This workspace needs attention/);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('commands not built show the shared "not available" block, without toasts', async () => {
    await withWorld({ git_log: undefined, git_status: undefined, scan_config_files: undefined, nodrix_status: undefined }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
      const block = page.getByTestId('not-available');
      await block.filter({ hasText: 'git_log is not available yet.' }).waitFor();
      assert.match(await block.textContent(), /Not available in this build yet\./);
      for (const [name, sentence] of [
        ['Changes', 'git_status is not available yet.'],
        ['Config Files', 'scan_config_files is not available yet.'],
        ['Code Graph', 'nodrix_status is not available yet.'],
      ]) {
        await tab(page, name).click();
        await page.getByTestId('not-available').filter({ hasText: sentence }).waitFor();
      }
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('the editor opened by "+ Create" or "View / Edit" below the list is scrolled into view', async () => {
    // The files opened come first: a long list under them puts the editor below the fold.
    const files = Array.from({ length: 14 }, (_, i) => ({ name: `rules-${i}.md`, relative_path: `rules-${i}.md`, file_type: 'qir', description: 'More rules', exists: false }));
    await withWorld({ scan_config_files: () => [...CONFIG_FILES.map((f) => ({ ...f, exists: f.relative_path === 'CLAUDE.md' })), ...files] }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/code?tab=config', { viewport: { width: 1280, height: 700 } });
      for (const [button, file] of [
        ['View / Edit CLAUDE.md', 'CLAUDE.md'],
        ['+ Create qir-rules.md', 'qir-rules.md'],
      ]) {
        await page.getByRole('button', { name: button }).scrollIntoViewIfNeeded();
        await page.getByRole('button', { name: button }).click();
        await page.getByTestId('config-editor').getByText(file, { exact: true }).waitFor();
        // Its heading row, with the file's name and Save, comes on screen.
        await page.waitForFunction(() => {
          const save = [...document.querySelectorAll('[data-testid="config-editor"] button')].find((b) => b.textContent === 'Save');
          const box = save?.getBoundingClientRect();
          return box !== undefined && box.top >= 0 && box.bottom <= window.innerHeight;
        }, null, { timeout: 10000 });
        await page.getByTestId('config-editor').getByRole('button', { name: 'Close' }).click();
        await page.getByTestId('config-editor').waitFor({ state: 'detached' });
        await page.getByRole('heading', { name: 'AI Config Files' }).scrollIntoViewIfNeeded();
      }
      assert.deepEqual(problems, []);
    });
  });

  test('a config file whose read fails opens no editor', async () => {
    await withWorld({ read_project_file: { reject: 'CLAUDE.md is 9 MB — too large to open here' } }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/code?tab=config', { allowed: [REFUSAL_NETWORK_LINE] });
      await page.getByRole('button', { name: 'View / Edit CLAUDE.md' }).click();
      await page.getByTestId('config-read-failure').getByText('CLAUDE.md is 9 MB — too large to open here').waitFor();
      assert.equal(await page.getByTestId('config-editor').count(), 0);
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('write_project_file'), []);
      assert.deepEqual(problems, []);
    });
  });

  test('a workspace switch while a slow git log answers for the old one never shows its commits', async () => {
    let release = () => undefined;
    const gitLog = (args) =>
      args.path === '/home/ada/parser' ? new Promise((done) => (release = () => done(COMMITS))) : [{ ...COMMITS[2], message: 'Notes start here' }];
    const scanned = { path: '/home/ada/notes', is_git: true, branch: 'main', remote_url: '', has_changes: false, file_count: 3, config_file_count: 0 };
    await withWorld({ git_log: gitLog, scan_workspace: (args) => ({ ...scanned, path: args.path }) }, {}, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByText('Loading commits…').waitFor();
      await page.getByTestId('workspace-card').filter({ hasText: 'notes' }).getByRole('button', { name: /^notes/ }).click();
      await page.getByRole('button', { name: /Notes start here/ }).waitFor();
      // "Loading commits…" shows as the slow read is sent: until it has arrived there is nothing to release.
      await until(() => fake.argsOf('git_log').some((args) => args.path === '/home/ada/parser'), 'the slow git log asked');
      // The old answer is looked for once the page has it and has handled what came with it.
      const oldAnswer = page.waitForResponse((response) => response.url().endsWith('/ipc/git_log') && response.request().postData()?.includes('/home/ada/parser'));
      release();
      await (await oldAnswer).finished();
      await fake.settled(page);
      assert.equal(await page.getByRole('button', { name: /Add the parser/ }).count(), 0);
      assert.match(await page.getByText(/^\d+ commits?$/).textContent(), /^1 commit$/);
      assert.deepEqual(problems, []);
    });
  });

  test('Remove asks first, then offers Undo for six seconds, which brings the workspace back active', async () => {
    await withWorld({}, {}, async (fake, state) => {
      const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
      const page = await context.newPage();
      await page.clock.install();
      const problems = watchProblems(page, []);
      await page.goto(`${fake.origin}/code#key=${fake.key}`, { waitUntil: 'load' });
      const card = page.getByTestId('workspace-card').filter({ hasText: '/home/ada/parser' });
      await page.getByText('3 commits', { exact: true }).waitFor();
      // From here the page's time moves only when the test moves it.
      await pauseClock(page);
      await card.getByRole('button', { name: 'Remove parser' }).click();
      await card.getByText('The folder and every file remain untouched on your computer.').waitFor();
      await card.getByRole('button', { name: 'Remove workspace' }).click();
      await page.getByText('parser was removed from QIR. Files remain on disk.').waitFor();
      await page.getByTestId('code-empty').waitFor();
      await until(() => JSON.parse(state.list).workspaces.length === 1, 'the removal saved');
      await page.clock.runFor(5000);
      await page.getByRole('button', { name: 'Undo' }).click();
      await page.getByText('3 commits', { exact: true }).waitFor();
      assert.equal(await page.getByTestId('workspace-card').filter({ hasText: '/home/ada/parser' }).getAttribute('aria-current'), 'true');
      await until(() => JSON.parse(state.list).workspaces.length === 2 && JSON.parse(state.list).activeWorkspaceId === 'ws-1', 'the restored list saved');
      // A second removal left alone for six seconds loses its Undo.
      await card.getByRole('button', { name: 'Remove parser' }).click();
      await card.getByRole('button', { name: 'Remove workspace' }).click();
      await page.getByRole('button', { name: 'Undo' }).waitFor();
      await page.clock.runFor(6500);
      await page.getByRole('button', { name: 'Undo' }).waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
      await context.close();
    }, { own: true });
  });

  test('a declined owner check adds nothing and says "Workspace not added."', async () => {
    const scans = { path: '/home/ada/site', is_git: false, branch: '', remote_url: '', has_changes: false, file_count: 1, config_file_count: 0 };
    await withWorld(
      { change_security_setting: { reject: 'The device owner did not confirm.' }, scan_workspace: (args) => ({ ...scans, path: args.path }) },
      { workspaces: [], active: null },
      async (fake, state) => {
        fake.shell['dialog.open'] = '/home/ada/site';
        const before = state.list;
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        await page.getByText('Bring your projects into QIR').waitFor();
        await page.getByRole('button', { name: 'Add a project' }).click();
        await page.getByRole('button', { name: 'Choose project folder' }).click();
        await page.getByText('/home/ada/site').waitFor();
        await page.getByRole('button', { name: 'Add Project', exact: true }).click();
        await page.getByText('Workspace not added. The device owner did not confirm.').waitFor();
        assert.deepEqual(fake.argsOf('dialog.open').at(-1), { directory: true, multiple: false, title: 'Select project folder' });
        assert.equal(state.list, before);
        assert.equal(await page.getByTestId('workspace-card').count(), 0);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('the open tab stays in the address over a reload; the arrows, Home and End move between tabs', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/code?tab=changes');
      await page.getByText('3 changed files', { exact: true }).waitFor();
      await page.reload({ waitUntil: 'load' });
      await page.getByText('3 changed files', { exact: true }).waitFor();
      assert.equal(await tab(page, 'Changes 3').getAttribute('aria-selected'), 'true');
      await tab(page, 'Changes 3').focus();
      const before = await page.evaluate(() => history.length);
      await page.keyboard.press('ArrowRight');
      await page.waitForURL(/tab=config/);
      await page.keyboard.press('End');
      await page.waitForURL(/tab=graph/);
      await page.keyboard.press('ArrowRight');
      await page.waitForURL(/tab=history/);
      await page.keyboard.press('ArrowLeft');
      await page.waitForURL(/tab=graph/);
      await page.keyboard.press('Home');
      await page.waitForURL(/tab=history/);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'tab');
      assert.equal(await page.evaluate(() => history.length), before, 'a tab change replaces the history entry');
      assert.equal(await page.locator('[role="tab"][tabindex="0"]').count(), 1);
      assert.deepEqual(problems, []);
    });
  });

  test('at 800x600 the projects column, every tab and the closing note fit, in both themes', async () => {
    await withWorld({}, {}, async (fake) => {
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await open(fake, '/code', { theme, viewport: { width: 800, height: 600 } });
        await page.getByText('3 commits', { exact: true }).waitFor();
        await tab(page, 'Code Graph').waitFor();
        assert.deepEqual(await layoutProblems(page), []);
        // The closing note's title keeps a readable width: at most two lines beside or above its actions.
        const title = page.getByTestId('code-workspace-status').getByRole('heading');
        const lines = await title.evaluate((node) => Math.round(node.getBoundingClientRect().height / parseFloat(getComputedStyle(node).lineHeight)));
        assert.ok(lines <= 2, `the closing note's title runs over ${lines} lines`);
        await tab(page, 'Code Graph').click();
        await page.getByTestId('code-graph').waitFor();
        assert.deepEqual(await layoutProblems(page), []);
        await shot(page, artifacts, `code-800-${theme}`);
        await checkAccessibilityAndStructure(page, require, `/code at 800 px (${theme})`);
        assert.deepEqual(problems, []);
      }
    });
  });

  test('"nodrix-progress" shows while an extraction runs', async () => {
    let finish = () => undefined;
    const extraction = { running: false, has_graph: true, node_count: 3, edge_count: 2, graph_html_path: null };
    await withWorld(
      {
        nodrix_workspace_status: { running: false, has_graph: false, node_count: 0, edge_count: 0, graph_html_path: null },
        nodrix_extract: () => new Promise((done) => (finish = () => done(extraction))),
      },
      {},
      async (fake) => {
        const { page, problems } = await open(fake, '/code?tab=graph');
        await page.getByRole('button', { name: 'Generate Code Graph' }).click();
        await page.getByTestId('graph-progress').getByText('Analyzing codebase...').waitFor();
        await page.getByText('This may take a minute for large projects...').waitFor();
        fake.emit('nodrix-progress', 'Parsing 40 of 120 files');
        await page.getByTestId('graph-progress').getByText('Parsing 40 of 120 files').waitFor();
        finish();
        await page.getByTestId('code-graph').waitFor();
        await tab(page, 'Code Graph 3').waitFor();
        assert.deepEqual(problems, []);
      },
    );
  });
});

describe('the loopback guard', () => {
  test('a page request that leaves loopback is refused and fails the walk', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByRole('heading', { name: 'Code Workspaces' }).waitFor();
      // A navigation is a page request that the page's own security policy does not stop.
      const reached = await page.goto('https://example.com/pixel.png').then(
        () => true,
        () => false,
      );
      assert.equal(reached, false);
      assert.deepEqual(
        problems.filter((p) => !p.startsWith('console error:')),
        ['left loopback: https://example.com/pixel.png'],
      );
    });
  });
});

describe('the rail', () => {
  const conversation = {
    id: 'c-1',
    title: 'Parser plan',
    createdAt: '2026-01-05T09:00:00.000Z',
    workspaceId: 'ws-1',
    messages: [{ id: 'm1', role: 'user', content: 'Plan the parser', createdAt: '2026-01-05T09:00:00.000Z', engine: 'anthropic' }],
  };
  const chats = { load_chats: { status: 'loaded', data: JSON.stringify({ conversations: [conversation], activeConversationId: null }) } };

  test('"Open in" and "Move to project" work from the keyboard, and Escape closes the menu', async () => {
    await withWorld(chats, {}, async (fake) => {
      const { page, problems } = await open(fake, '/');
      const rail = page.getByTestId('nav-rail');
      // The row settles in its project's group once the workspaces have loaded.
      const actions = rail.getByRole('region', { name: 'parser' }).getByRole('button', { name: 'Actions for Parser plan' });
      await actions.waitFor();
      await actions.focus();
      await page.keyboard.press('Enter');
      const menu = page.getByRole('menu', { name: 'Actions for Parser plan' });
      await menu.waitFor();
      // The menu opens beside its button, inside the window.
      const [button, box] = [await actions.boundingBox(), await menu.boundingBox()];
      assert.ok(box.x >= button.x + button.width, `menu at ${box.x}, button ends at ${button.x + button.width}`);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Open in');
      await page.keyboard.press('Enter');
      const openIn = page.getByRole('menu', { name: 'Open in' });
      assert.deepEqual(await openIn.getByRole('menuitem').allTextContents(), ['QIR Chat', 'Project workspace', 'Project tasks', 'Back']);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.waitForURL(/\/code$/);
      await page.getByText('3 commits', { exact: true }).waitFor();

      await actions.focus();
      await page.keyboard.press('Enter');
      await menu.waitFor();
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Actions for Parser plan');

      await page.keyboard.press('Enter');
      await menu.getByRole('menuitem', { name: 'Move to project' }).focus();
      await page.keyboard.press('Enter');
      const move = page.getByRole('menu', { name: 'Move to project' });
      assert.deepEqual(await move.getByRole('menuitem').allTextContents(), ['parser', 'notes', 'Other', 'Back']);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await rail.getByRole('region', { name: 'notes' }).getByRole('button', { name: 'Parser plan', exact: true }).waitFor();
      assert.deepEqual(problems, []);
    });
  });

  test('in the rail\'s menus the arrows, Home and End move the focus, which shows its ring', async () => {
    await withWorld(chats, {}, async (fake) => {
      const { page, problems } = await open(fake, '/');
      const rail = page.getByTestId('nav-rail');
      // A chosen option starts with a check mark: the item is named without it.
      const focused = () => page.evaluate(() => (document.activeElement?.textContent ?? '').replace(/^✓ /, ''));
      const menus = [
        { opener: rail.getByRole('region', { name: 'parser' }).getByRole('button', { name: 'Actions for Parser plan' }), menu: 'Actions for Parser plan', first: 'Open in', second: 'Pin', last: 'Delete' },
        { opener: rail.getByRole('button', { name: 'parser project actions' }), menu: 'parser project actions', first: null, second: null, last: null },
        { opener: rail.getByRole('button', { name: 'Workspace view options' }), menu: 'Workspace view options', first: 'Show archived', second: 'Show empty projects', last: 'Sort by name' },
      ];
      for (const { opener, menu: name, ...expected } of menus) {
        await opener.waitFor();
        await opener.focus();
        await page.keyboard.press('Enter');
        const menu = page.getByRole('menu', { name });
        await menu.waitFor();
        const items = await menu.locator('[role^="menuitem"]').allTextContents();
        const [first, second, last] = [expected.first ?? items[0], expected.second ?? items[1], expected.last ?? items.at(-1)];
        assert.equal(await focused(), first, `${name}: the first item takes the focus`);
        const steps = [
          ['ArrowDown', second],
          ['End', last],
          ['ArrowDown', first],
          ['ArrowUp', last],
          ['Home', first],
        ];
        for (const [key, want] of steps) {
          await page.keyboard.press(key);
          assert.equal(await focused(), want, `${name}: ${key} moves to ${want}`);
          await assertFocusRing(menu.locator(':focus'), `${name}: ${want}`);
        }
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
      }
      assert.deepEqual(problems, []);
    });
  });

  test('the project actions menu opens the workspace and hides the project from the rail', async () => {
    await withWorld(chats, {}, async (fake, state) => {
      const { page, problems } = await open(fake, '/');
      const rail = page.getByTestId('nav-rail');
      await rail.getByRole('button', { name: 'notes project actions' }).click();
      const menu = page.getByRole('menu', { name: 'notes project actions' });
      assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Open project workspace', 'New project conversation', 'View project tasks', 'Hide from sidebar']);
      await menu.getByRole('menuitem', { name: 'Open project workspace' }).click();
      await page.waitForURL(/\/code$/);
      await page.getByText('This project is not a git repository.').waitFor();
      assert.match(await page.getByTestId('code-workspace-status').textContent(), /Initialize Git before starting managed builds/);
      await rail.getByRole('button', { name: 'notes project actions' }).click();
      await page.getByRole('menuitem', { name: 'Hide from sidebar' }).click();
      await rail.getByRole('region', { name: 'notes' }).waitFor({ state: 'detached' });
      // Still listed, and usable, on the code page.
      assert.equal(await page.getByTestId('workspace-card').filter({ hasText: '/home/ada/notes' }).getByRole('button', { name: 'Show notes' }).count(), 1);
      await until(() => JSON.parse(state.list).workspaces.find((w) => w.id === 'ws-2').hidden === true, 'the hidden flag saved');
      assert.deepEqual(problems, []);
    });
  });
});
