// The project cards of /code in Chromium against the scripted fake bridge: the set-up wizard,
// the Project commands card, the Project presets card and the full-pipeline panel, each
// hidden, loading, populated, failing and not built; slow answers that a newer request
// overtook; refusals under the card that made them; the deep link /code?setup=1.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/project-cards.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, checkStructure, REFUSAL_NETWORK_LINE, shot } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
let browser;
let session;

before(async () => {
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: { width: 1440, height: 1100 } });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const PARSER = '/home/ada/parser';
const SHOP = '/home/ada/shop';
const SHA = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef';
const COMMANDS_SHA = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';

const SUGGESTED = {
  name: 'parser',
  git: { hosting: 'github', remote: 'git@github.com:ada/parser.git', default_branch: 'main', branch_policy: 'ticket-branch', push: 'ask', pull: 'ask', pr: 'never' },
  local_dev: { method: 'npm-dev', start_command: 'npm run dev', url: 'http://localhost:3000', notes: '' },
  tests: [{ name: 'unit', command: 'npm test' }],
  deploy: { method: 'none', notes: '' },
};

function setupStatus(change = {}) {
  return {
    workspace: PARSER,
    os: 'linux',
    eligible: true,
    refused: null,
    full_kestrum: false,
    exists: false,
    is_lite: false,
    contract_errors: [],
    saved: null,
    detected: { stacks: [{ id: 'node', label: 'Node.js', evidence: ['package.json', 'package-lock.json'] }], primary: 'node', package_manager: 'npm' },
    git: { is_repo: true, remote: 'git@github.com:ada/parser.git', remote_note: null, default_branch: 'main', branch_guessed: true, hosting: 'github' },
    suggested: SUGGESTED,
    tools: [
      { id: 'git', label: 'Git', path: '/usr/bin/git', install_url: 'https://git-scm.com/downloads', note: null },
      { id: 'node', label: 'Node.js', path: null, install_url: 'https://nodejs.org/en/download', note: null },
      { id: 'php', label: 'PHP', path: null, install_url: 'https://www.php.net/manual/en/install.php', note: null },
      { id: 'docker', label: 'Docker', path: null, install_url: 'http://docker.example/install', note: null },
      { id: 'python', label: 'Python', path: '/usr/bin/python3', install_url: 'https://www.python.org/downloads/', note: null },
    ],
    ...change,
  };
}

function preview(change = {}) {
  return {
    workspace: PARSER,
    path: '.torvan/project.yml',
    status: 'new',
    reason: null,
    diff: [
      { kind: 'add', text: 'name: "parser"' },
      { kind: 'add', text: 'profile: lite' },
      { kind: 'skip', text: '… 12 lines …' },
    ],
    old_sha256: null,
    new_sha256: 'a'.repeat(64),
    sha256: SHA,
    contract_errors: [],
    warnings: [],
    can_save: true,
    ...change,
  };
}

function commandsStatus(state, change = {}) {
  return {
    state,
    workspace: PARSER,
    commands: [
      { key: 'environment.local_dev.start_command', command: 'npm run dev', refused: '' },
      { key: 'environment.tests.unit', command: 'npm test', refused: '' },
      { key: 'environment.tests.reset', command: 'dropdb shop', refused: 'it drops a database' },
    ],
    sha256: COMMANDS_SHA,
    approved_at: state === 'approved' ? '2026-12-18T10:00:00Z' : null,
    changes: state === 'changed' ? [{ kind: 'changed', key: 'environment.tests.unit', before: 'npm test', after: 'npm run test:all' }] : [],
    error: null,
    ...change,
  };
}

const PRESETS = [
  {
    pack_id: 'web-pack',
    id: 'node-web',
    name: 'Node web app',
    version: '1.2.0',
    description: 'Lint and tests for Node sites',
    file_count: 3,
    commands: [{ name: 'lint', command: 'npm run lint' }],
    tests: [{ name: 'Unit Tests', command: 'npx vitest run' }],
    detected: ['package.json', 'a Node lock file'],
    applied_version: '',
    pack_name: 'Web Pack',
  },
  { pack_id: 'docs-pack', id: 'docs', name: 'Docs only', version: '0.1.0', description: '', file_count: 1, commands: [], tests: [], detected: [], applied_version: '0.1.0', pack_name: 'Docs Pack' },
];

function plan(change = {}) {
  return {
    workspace: PARSER,
    sha256: 'abcdef012345'.padEnd(64, '9'),
    nothing_to_do: false,
    preset: { pack_id: 'web-pack', id: 'node-web', name: 'Node web app', version: '1.2.0', pack_name: 'Web Pack', ci_export: { forge: 'GitHub', path: '.github/workflows/qir-lite.yml', note: '' } },
    files: [
      { path: '.eslintrc.json', status: 'new', reason: '', needs_consent: false, source: 'preset', diff: [{ kind: 'add', text: '{ "root": true }' }] },
      {
        path: '.torvan/project.yml',
        status: 'merge',
        reason: 'adds 1 command',
        needs_consent: true,
        source: 'project_yml',
        diff: [
          { kind: 'context', text: 'environment:' },
          { kind: 'add', text: '    unit: npx vitest run' },
        ],
      },
      { path: '.github/workflows/qir-lite.yml', status: 'new', reason: '', needs_consent: true, source: 'ci', diff: [{ kind: 'add', text: 'name: QIR Lite' }] },
      { path: 'scripts/setup.sh', status: 'blocked', reason: 'scripts/setup.sh is a symbolic link', needs_consent: false, source: 'preset', diff: [] },
    ],
    project_yml: { added: [{ key: 'environment.tests.unit', command: 'npx vitest run' }], skipped: [{ key: 'environment.tests.lint' }] },
    ...change,
  };
}

const INFO = { profile: 'torvan', kestrum_binary: '/usr/local/bin/kestrum', machine_profile: true, workspace: PARSER, project: { name: 'Shop', stack: 'nextjs', gitlab_path: 'team/shop', profile: 'full' }, lite: null };
const TICKETS = [
  { iid: '7', slug: 'login', title: 'Log in', branch: 'feat/7-login', worktree_refused: false, uac_error: null, uac: { pass: 1, fail: 1, blocked: 1, pending: 1, total: 4 } },
  { iid: '8', slug: 'logout', title: '', branch: 'feat/8-logout', worktree_refused: true, uac_error: null, uac: { pass: 0, fail: 0, blocked: 0, pending: 0, total: 0 } },
  { iid: '9', slug: 'cart', title: 'Cart', branch: 'feat/9-cart', worktree_refused: false, uac_error: { kind: 'malformed', message: 'docs/acceptance/9-cart.md: UAC-3 is listed twice' }, uac: { pass: 0, fail: 0, blocked: 0, pending: 0, total: 0 } },
];

function evidence(iid, change = {}) {
  return {
    iid,
    dir: `${PARSER}/docs/evidence/${iid}`,
    ticket: iid,
    branch: `feat/${iid}`,
    when: '2026-12-18 10:00',
    gates: [
      { step: 'unit', status: 'PASS', seconds: 1.5, cmd: 'npm test', exit: 0, tail: [] },
      { step: 'e2e', status: 'FAIL', seconds: 20, cmd: 'npx playwright test --project=chromium --reporter=html '.repeat(4), exit: 1, tail: [] },
    ],
    uac: [
      { id: 'UAC-1', number: 1, status: 'PASS', note: '', criterion: `signs in (#${iid})` },
      { id: 'UAC-2', number: 2, status: 'FAIL', note: 'the button is missing', criterion: 'signs out' },
    ],
    uac_source: 'acceptance',
    summary: 'ok',
    has_playwright_report: true,
    ...change,
  };
}

/** A promise the test lets go of: answers held until `release`. */
function hold() {
  let release;
  const gate = new Promise((done) => {
    release = done;
  });
  return { gate, release: () => release() };
}

function entry(id, path) {
  return { id, name: path.split('/').at(-1), path, rules: [], lastOpened: '2026-01-01T00:00:00.000Z', hidden: false };
}

/** Every card hidden, unless `overrides` give it something to show. A missing key is "not available yet". */
function world(overrides = {}) {
  const base = loadFixture('signed-in');
  const settings = { ...JSON.parse(base.commands.load_qir_settings), codeMode: true };
  const state = { list: JSON.stringify({ workspaces: [entry('ws-1', PARSER), entry('ws-2', SHOP)], activeWorkspaceId: 'ws-1' }) };
  const commands = {
    ...base.commands,
    load_qir_settings: JSON.stringify(settings),
    load_workspaces: () => state.list,
    save_workspaces: (args) => {
      state.list = args.dataJson;
      return null;
    },
    kestrum_mcp_reconcile: null,
    scan_workspace: (args) => ({ path: args.path, is_git: true, branch: 'main', remote_url: '', has_changes: false, file_count: 4, config_file_count: 0 }),
    git_log: [],
    git_status: [],
    git_branches: ['main'],
    scan_config_files: [],
    nodrix_status: { python_installed: false, nodrix_installed: false, version: null },
    project_setup_status: setupStatus({ eligible: false, full_kestrum: true }),
    project_commands_status: { state: 'none' },
    kestrum_presets_list: [],
    kestrum_project_info: { profile: 'none', project: null },
    kestrum_lite_preflight: { lite: true, workspace: PARSER, blockers: [] },
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { commands, shell: { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' }, 'opener.open_url': null } };
}

// The world the next open gives the fake: each test's first open starts its world, a second
// one (the other theme) goes on in it.
let staged = null;

async function open(fake, path = '/code', { theme = 'light', allowed = [] } = {}) {
  const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed });
  staged = null;
  await page.getByRole('heading', { name: 'Code Workspaces' }).waitFor();
  return { page, problems };
}

async function withFake(overrides, walk) {
  staged = world(overrides);
  await walk(session.stage(staged));
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = (page) => page.locator('[data-toast-type]');
const setupCard = (page) => page.getByTestId('project-setup-card').first();
const commandsCard = (page) => page.getByTestId('project-cards').getByTestId('project-commands-card').last();
const wizard = (page) => page.getByTestId('setup-wizard');
const next = (page) => wizard(page).getByRole('button', { name: 'Next', exact: true });

/** Opens the wizard and walks from detect to review with the suggested answers. */
async function walkToReview(page) {
  await setupCard(page).getByRole('button', { name: 'Set up my project' }).click();
  for (const step of ['git', 'local', 'tests', 'deploy', 'review']) {
    await next(page).click();
    await wizard(page).getByTestId(`setup-step-${step}`).waitFor();
  }
}

describe('the project cards', () => {
  test('hidden where nothing applies, and a loading line while the folder is checked', async () => {
    const slow = hold();
    await withFake({ project_setup_status: () => slow.gate.then(() => setupStatus({ eligible: false, full_kestrum: true })) }, async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByText('Checking this folder for “Set up my project”…').waitFor();
      slow.release();
      await until(async () => (await page.getByText('Checking this folder').count()) === 0, 'the loading line went away');
      await until(() => fake.argsOf('kestrum_project_info').length > 0 && fake.argsOf('kestrum_presets_list').length > 0, 'every card asked');
      assert.equal(await page.getByTestId('project-cards').locator('section').count(), 0);
      await until(() => fake.argsOf('project_commands_status').length > 0, 'the commands card asked');
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('project_commands_status'), [{ workspace: PARSER }]);
      assert.deepEqual(problems, []);
    });
  });

  test('each card not built yet is one line, without toasts', async () => {
    await withFake(
      { project_setup_status: undefined, project_commands_status: undefined, kestrum_presets_list: undefined, kestrum_project_info: undefined },
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        const blocks = page.getByTestId('project-cards').getByTestId('not-available');
        await until(async () => (await blocks.count()) === 4, 'four not-available blocks');
        assert.deepEqual(await blocks.locator('p.font-semibold').allTextContents(), ['Set up my project', 'Project commands', 'Project presets', 'Torvan Kestrum']);
        assert.equal(await toasts(page).count(), 0);
        await checkAccessibility(page, require, 'the project cards not built');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('failures: the set-up error line, the other cards hidden, a ticket list error as its message', async () => {
    await withFake(
      {
        project_setup_status: { reject: 'workspace must be an absolute path' },
        project_commands_status: { reject: 'no File Access roots are configured' },
        kestrum_presets_list: { reject: 'the skill packs could not be listed' },
        kestrum_project_info: INFO,
        kestrum_tickets: { reject: { kind: 'malformed', message: '~/.torvan/active.json is not JSON' } },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        await setupCard(page).getByText('QIR could not check this folder for “Set up my project”: workspace must be an absolute path').waitFor();
        assert.equal(await page.getByRole('button', { name: /^Grant access/ }).count(), 0, 'only a File Access refusal leads to File Access');
        const panel = page.getByTestId('pipeline-panel');
        await panel.getByText("Couldn't read the active tickets: ~/.torvan/active.json is not JSON").waitFor();
        assert.equal(await panel.getByTestId('pipeline-project').textContent(), 'Shop · nextjs · team/shop');
        await panel.getByRole('button', { name: 'Refresh' }).waitFor();
        assert.equal(await page.getByTestId('project-commands-card').count(), 0);
        assert.equal(await page.getByTestId('project-presets-card').count(), 0);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('a folder outside File Access: the set-up card leads to where it is granted', async () => {
    const outside = "Access denied: '/home/ada/shop' is outside the allowed workspace folders. Add this folder in Settings → File Access to grant access.";
    await withFake(
      {
        project_setup_status: { reject: outside },
        project_commands_status: { reject: outside },
        kestrum_presets_list: { reject: outside },
        kestrum_project_info: { reject: outside },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        await setupCard(page).getByText(`QIR could not check this folder for “Set up my project”: ${outside}`).waitFor();
        await checkAccessibility(page, require, 'the set-up card refused by File Access');
        await setupCard(page).getByRole('button', { name: 'Grant access in Settings → File Access' }).click();
        await page.waitForURL(/\/settings\?tab=general$/);
        await page.getByTestId('file-access-section').getByRole('button', { name: 'Add folder…' }).waitFor();
        assert.deepEqual(problems.filter((problem) => !REFUSAL_NETWORK_LINE.test(problem)), []);
      },
    );
  });

  test('populated in both themes, with screenshots and axe on each card', async () => {
    let reads = 0;
    await withFake(
      {
        project_setup_status: setupStatus({ exists: true, is_lite: true, saved: SUGGESTED }),
        project_commands_status: () => commandsStatus(reads++ % 2 === 0 ? 'approved' : 'changed'),
        kestrum_presets_list: PRESETS,
        kestrum_preset_preview: plan(),
        kestrum_project_info: INFO,
        kestrum_tickets: TICKETS,
        kestrum_evidence: (args) => evidence(args.iid),
      },
      async (fake) => {
        for (const theme of ['light', 'dark']) {
          reads = 0;
          const { page, problems } = await open(fake, '/code', { theme });
          await setupCard(page).getByText('Set up for Kestrum Lite').waitFor();
          await setupCard(page).getByRole('button', { name: 'Review the set-up' }).waitFor();
          const commands = commandsCard(page);
          await commands.getByText('Approved', { exact: true }).waitFor();
          assert.match(await commands.getByTestId('commands-footer').textContent(), /^3 commands · 1 refused by the database guard · fingerprint fedcba987654 · approved .+QIR may run these, except the refused ones$/);
          await commands.getByText('QIR will never run this').waitFor();

          const presets = page.getByTestId('project-presets-card');
          const rows = presets.getByTestId('preset-row');
          assert.equal(await rows.count(), 2);
          assert.equal(await rows.first().getByText('Fits this project').locator('..').getAttribute('title'), 'package.json\na Node lock file');
          assert.match(await rows.first().textContent(), /Lint and tests for Node sites · 3 files · 2 commands · QIR Pack Web Pack/);
          assert.match(await rows.last().textContent(), /Applied 0\.1\.0.*No description\. · 1 file · QIR Pack Docs Pack/);
          await presets.getByRole('button', { name: 'Preview Node web app' }).click();
          const planPanel = page.getByRole('region', { name: 'Preview of Node web app' });
          await planPanel.getByText('Review Node web app 1.2.0 before QIR writes anything').waitFor();
          assert.match(await planPanel.textContent(), /From the QIR Pack Web Pack \(web-pack\/node-web\)\. Files with a tick box are written only if you tick them\. Applying asks for your password\./);
          assert.deepEqual(await planPanel.getByRole('checkbox').evaluateAll((boxes) => boxes.map((b) => b.parentElement.textContent)), ['Add these commands to my project.yml', 'Export this CI file']);
          await planPanel.getByText('Blocked').waitFor();
          await planPanel.getByText('Adds to your file').waitFor();
          await planPanel.getByText('Left as they are (you already set them): environment.tests.lint').waitFor();
          await planPanel.getByText('CI: the GitHub template runs the same gates on your git host. It is exported to .github/workflows/qir-lite.yml only if you tick it, and QIR never overwrites a CI file that is already there.').waitFor();
          assert.equal(await planPanel.getByTestId('plan-footer').textContent(), '1 file to write, 2 waiting for a tick · fingerprint abcdef012345');
          // A file's path folds its diff.
          await planPanel.getByRole('button', { name: '.eslintrc.json' }).click();
          assert.equal(await planPanel.getByRole('group', { name: 'Changes to .eslintrc.json' }).count(), 0);
          await planPanel.getByRole('button', { name: '.eslintrc.json' }).click();
          assert.equal(await planPanel.getByRole('group', { name: 'Changes to .eslintrc.json' }).textContent(), '+ { "root": true }');
          assert.equal(await planPanel.getByRole('button', { name: 'scripts/setup.sh' }).isDisabled(), true);

          const panel = page.getByTestId('pipeline-panel');
          const tickets = panel.getByTestId('ticket');
          assert.equal(await tickets.count(), 3);
          assert.match(await tickets.nth(1).textContent(), /#8 logout feat\/8-logout.*Its worktree is not a git worktree of this repo, so it was not read\./);
          assert.match(await tickets.nth(2).textContent(), /docs\/acceptance\/9-cart\.md: UAC-3 is listed twice/);
          // Counts of 0/0/0/0 are all muted; counts above 0 take their tone.
          assert.deepEqual(await tickets.nth(1).getByTestId('ticket-chips').locator('[data-tone]').evaluateAll((c) => c.map((e) => e.dataset.tone)), ['muted', 'muted', 'muted', 'muted']);
          assert.deepEqual(await tickets.nth(0).getByTestId('ticket-chips').locator('[data-tone]').evaluateAll((c) => c.map((e) => e.dataset.tone)), ['ok', 'danger', 'warn', 'muted']);
          await tickets.first().click();
          const section = panel.getByTestId('evidence');
          await section.getByText('signs in (#7)').waitFor();
          assert.match(await section.textContent(), /Evidence #7kestrum test 2026-12-18 10:00 · feat\/7/);
          assert.equal(await section.locator('tr[data-status="FAIL"]').count(), 2);
          assert.equal(await section.getByRole('table', { name: 'Acceptance criteria' }).getByRole('columnheader').count(), 4);

          await shot(page, artifacts, `project-cards-${theme}`);
          await checkAccessibility(page, require, `the project cards populated (${theme})`);
          // Re-read brings the other state: changed, with its border and its list of changes.
          await commands.getByRole('button', { name: 'Re-read' }).click();
          await commands.getByText('Changed since approval').waitFor();
          await commands.getByText('These commands changed since you approved them. QIR runs none of them until you approve the new set.').waitFor();
          assert.match(await commands.textContent(), /environment\.tests\.unit: changedwas: npm test/);
          await commands.getByRole('button', { name: 'Approve the new commands' }).waitFor();
          await checkAccessibility(page, require, `the commands card changed (${theme})`);
          assert.equal(await toasts(page).count(), 0);
          assert.deepEqual(problems, []);
        }
      },
    );
  });
});

describe('the set-up wizard', () => {
  test('from detect to saved and approved, with the rules of each step', async () => {
    const state = { commands: 'none', saved: false };
    await withFake(
      {
        project_setup_status: () => setupStatus(state.saved ? { exists: true, is_lite: true, saved: SUGGESTED } : {}),
        project_setup_preview: preview({ warnings: [{ key: 'environment.tests.reset', refused: 'it drops a database' }] }),
        project_setup_save: () => {
          state.saved = true;
          state.commands = 'unapproved';
          return { workspace: PARSER, path: '.torvan/project.yml', written: true };
        },
        project_commands_status: () => (state.commands === 'none' ? { state: 'none' } : commandsStatus(state.commands)),
        approve_project_commands: () => {
          state.commands = 'approved';
          return commandsStatus('approved');
        },
        kestrum_presets_list: PRESETS,
        kestrum_lite_preflight: { lite: true, workspace: PARSER, blockers: ['Commit or stash your changes first.'] },
      },
      async (fake) => {
        for (const theme of ['light', 'dark']) {
          state.commands = 'none';
          state.saved = false;
          const { page, problems } = await open(fake, '/code', { theme });
          const card = setupCard(page);
          await card.getByText('Not set up').waitFor();
          await card.getByRole('button', { name: 'Set up my project' }).click();
          const w = wizard(page);
          await w.getByText('What QIR found in this folder').waitFor();
          assert.match(await w.textContent(), /Node\.js main stack · package\.json, package-lock\.json/);
          assert.match(await w.textContent(), /Git remote git@github\.com:ada\/parser\.git · branch main/);
          await w.getByText('The main branch was taken from the branch checked out now. Check it on the next step.').waitFor();
          assert.equal(await w.getByRole('textbox', { name: 'Project name' }).inputValue(), 'parser');
          const node = w.getByTestId('tool-node');
          assert.match(await node.textContent(), /Node\.js Missing Needed.*Your project uses Node\.js \(package\.json or a Node command\)\. QIR does not install it for you\./);
          assert.match(await w.getByTestId('tool-php').textContent(), /Not needed for what you chose\./);
          assert.match(await w.getByTestId('tool-python').textContent(), /Found.*\/usr\/bin\/python3/);
          // Only an https address has a way to install; it opens in the browser.
          assert.equal(await w.getByTestId('tool-docker').getByRole('button', { name: /How to install/ }).count(), 0);
          await node.getByRole('button', { name: 'How to install Node.js' }).click();
          await until(() => fake.calls.some((c) => c.name === 'opener.open_url'), 'the install page opened');
          assert.deepEqual(fake.argsOf('opener.open_url').at(-1), { url: 'https://nodejs.org/en/download' });
          // Step buttons reach no further than the furthest step visited.
          assert.equal(await w.getByRole('button', { name: '3. Local dev' }).isDisabled(), true);

          await next(page).click();
          await w.getByText('Where the code lives, and what QIR may do with git').waitFor();
          const pr = w.getByRole('combobox', { name: 'Open pull / merge requests' });
          assert.equal(await pr.isDisabled(), false);
          await pr.selectOption('auto');
          await w.getByRole('combobox', { name: 'Push to the remote' }).selectOption('never');
          assert.equal(await pr.inputValue(), 'never');
          assert.equal(await pr.isDisabled(), true);
          await w.getByText('Pull requests need GitHub or GitLab, a branch per change, and push allowed.').waitFor();
          await w.getByRole('combobox', { name: 'Git hosting' }).selectOption('none');
          await w.getByText('Without git hosting QIR never pushes, pulls or opens pull requests. Changes stay on this computer.').waitFor();
          assert.equal(await w.getByRole('combobox', { name: 'Pull before starting' }).inputValue(), 'never');
          await w.getByRole('combobox', { name: 'Git hosting' }).selectOption('github');
          assert.equal(await w.getByRole('textbox', { name: 'Git remote' }).inputValue(), '');
          await w.getByTestId('step-problems').getByText('Enter the git remote (for example git@github.com:your-team/your-site.git).').waitFor();
          assert.equal(await next(page).isDisabled(), true);
          await w.getByRole('textbox', { name: 'Git remote' }).fill('git@github.com:ada/parser.git');
          await w.getByRole('combobox', { name: 'Push to the remote' }).selectOption('ask');
          await next(page).click();

          await w.getByText('How you see the site running').waitFor();
          await w.getByRole('textbox', { name: 'Address to open' }).fill('http:// x');
          await w.getByText('Enter the address you open it at (http:// or https://).').waitFor();
          await w.getByRole('textbox', { name: 'Address to open' }).fill('http://localhost:3000');
          await next(page).click();

          await w.getByText('How you test a change').waitFor();
          const presetRow = w.getByRole('list', { name: 'Installed presets' }).getByRole('listitem');
          assert.match(await presetRow.first().textContent(), /^Node web app unit_tests fitsUse these tests$/);
          assert.equal(await w.getByRole('button', { name: 'Use the tests of Docs only' }).isDisabled(), true);
          await w.getByRole('button', { name: 'Use the tests of Node web app' }).click();
          assert.equal(await w.getByRole('textbox', { name: 'Name of test 1' }).inputValue(), 'unit_tests');
          assert.equal(await w.getByRole('textbox', { name: 'Command of test 1' }).inputValue(), 'npx vitest run');
          await w.getByRole('textbox', { name: 'Name of test 1' }).fill('1st');
          await w.getByText('"1st" can\'t be a test name: lower-case letters, digits and _.').waitFor();
          assert.equal(await next(page).isDisabled(), true);
          await w.getByRole('textbox', { name: 'Name of test 1' }).fill('unit');
          const add = w.getByRole('button', { name: 'Add a test command' });
          await add.click();
          assert.equal(await w.getByRole('textbox', { name: 'Name of test 2' }).inputValue(), 'test_2');
          for (let n = 3; n <= 16; n++) await add.click();
          assert.equal(await w.getByRole('list', { name: 'Test commands' }).getByRole('listitem').count(), 16);
          assert.equal(await add.isDisabled(), true);
          for (let n = 16; n >= 2; n--) await w.getByRole('button', { name: `Remove test ${n}` }).click();
          await next(page).click();

          await w.getByText('How the site is deployed').waitFor();
          await w.getByRole('combobox', { name: 'How it is deployed' }).selectOption('manual');
          await w.getByTestId('step-problems').getByText('Describe how a deploy happens.').waitFor();
          await w.getByRole('textbox', { name: 'How a deploy happens' }).fill('rsync to the host');
          await next(page).click();

          const review = w.getByTestId('setup-step-review');
          await review.getByText('A new file.').waitFor();
          const sent = fake.argsOf('project_setup_preview').at(-1);
          assert.equal(sent.workspace, PARSER);
          assert.deepEqual(sent.answers.tests, [{ name: 'unit', command: 'npx vitest run' }]);
          assert.deepEqual(sent.answers.deploy, { method: 'manual', notes: 'rsync to the host' });
          assert.equal(sent.answers.git.pr, 'never');
          await review.getByText('QIR will never run these, even after you approve them:').waitFor();
          assert.match(await review.getByTestId('guard-warnings').textContent(), /environment\.tests\.reset: it drops a database/);
          assert.deepEqual(await review.getByTestId('line-diff').locator('[data-kind]').allTextContents(), ['+ name: "parser"', '+ profile: lite', '  … 12 lines …']);
          assert.equal(await review.getByTestId('preview-footer').textContent(), 'Saving asks for your password. Fingerprint 0123456789ab');
          await shot(page, artifacts, `setup-review-${theme}`);
          await checkAccessibility(page, require, `the set-up review (${theme})`);

          const commandReads = fake.argsOf('project_commands_status').length;
          await review.getByRole('button', { name: 'Save to project.yml' }).click();
          const approve = w.getByTestId('setup-approve');
          await approve.getByText(/^Saved\. The start command and tests in project\.yml are new to QIR\./).waitFor();
          assert.deepEqual(fake.argsOf('project_setup_save').at(-1), { workspace: PARSER, answers: sent.answers, sha256: SHA });
          await card.getByText('Set up for Kestrum Lite').waitFor();
          // Both commands cards read again after the save.
          await until(() => fake.argsOf('project_commands_status').length >= commandReads + 2, 'the commands cards read again');
          const embedded = approve.getByTestId('project-commands-card');
          await embedded.getByText('Needs approval').waitFor();
          await approve.getByText('Approve the commands above to finish the set-up.').waitFor();
          assert.equal(await approve.getByRole('button', { name: 'Finish' }).isDisabled(), true);
          await embedded.getByText('QIR runs these commands for this project only after you approve this exact list. Approving asks for your password. If the file changes, QIR asks again.').waitFor();
          await shot(page, artifacts, `setup-approve-${theme}`);
          await checkAccessibility(page, require, `the set-up approve step (${theme})`);
          // The page's commands card and the set-up's copy of it are two regions with names of their own.
          assert.equal(await page.getByRole('region', { name: 'Project commands', exact: true }).count(), 1);
          assert.equal(await approve.getByRole('region', { name: 'Project commands to approve for the set-up' }).count(), 1);
          await checkStructure(page, require, `the set-up approve step (${theme})`);
          await embedded.getByRole('button', { name: 'Approve these commands' }).click();
          await embedded.getByText('Approved', { exact: true }).waitFor();
          assert.deepEqual(fake.argsOf('approve_project_commands').at(-1), { workspace: PARSER, sha256: COMMANDS_SHA });
          // The card on the page hears of the approval and reads again.
          await commandsCard(page).getByText('Approved', { exact: true }).waitFor();
          await approve.getByRole('button', { name: 'Finish' }).click();
          await approve.getByTestId('preflight-blockers').getByText("Saved, but Kestrum Lite can't start yet:").waitFor();
          await approve.getByText('Commit or stash your changes first.').waitFor();
          assert.deepEqual(problems, []);
          await approve.getByRole('button', { name: 'Open Kestrum Lite' }).click();
          await page.waitForURL(/\/jobs$/);
          assert.equal(await toasts(page).count(), 0);
          // The jobs view's own reads are not in this world: their refusals are all it may log.
          assert.deepEqual(problems.filter((problem) => !REFUSAL_NETWORK_LINE.test(problem)), []);
        }
      },
    );
  });

  test('a slow preview of earlier answers is never shown', async () => {
    const first = hold();
    let previews = 0;
    await withFake(
      {
        project_setup_status: setupStatus(),
        kestrum_presets_list: [],
        project_setup_preview: (args) => {
          previews += 1;
          if (previews === 1) return first.gate.then(() => preview({ diff: [{ kind: 'add', text: `name: "${args.answers.name}" (early)` }] }));
          return preview({ diff: [{ kind: 'add', text: `name: "${args.answers.name}"` }] });
        },
      },
      async (fake) => {
        const { page, problems } = await open(fake);
        await walkToReview(page);
        const w = wizard(page);
        await w.getByText('Preparing the preview…').waitFor();
        await w.getByRole('button', { name: '1. Your project' }).click();
        await w.getByRole('textbox', { name: 'Project name' }).fill('Renamed');
        await w.getByRole('button', { name: '6. Review and save' }).click();
        await w.getByText('+ name: "Renamed"').waitFor();
        // The page is looked at once it has the early answer and has handled what came with it.
        const early = page.waitForResponse((response) => response.url().endsWith('/ipc/project_setup_preview') && !response.request().postData()?.includes('Renamed'));
        first.release();
        await until(() => previews === 2, 'both previews asked');
        await (await early).finished();
        await fake.settled(page);
        assert.equal(await w.getByText('(early)').count(), 0);
        assert.equal(await w.getByText('+ name: "Renamed"').count(), 1);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('a preview of the same file offers "Continue to the commands" and no save', async () => {
    await withFake(
      {
        project_setup_status: setupStatus({ exists: true, is_lite: true, saved: SUGGESTED }),
        kestrum_presets_list: [],
        project_setup_preview: preview({ status: 'same', diff: [], can_save: false }),
        project_commands_status: commandsStatus('approved'),
      },
      async (fake) => {
        const { page, problems } = await open(fake);
        await setupCard(page).getByRole('button', { name: 'Review the set-up' }).click();
        for (let n = 0; n < 5; n++) await next(page).click();
        const w = wizard(page);
        await w.getByText('project.yml already holds this set-up. Nothing to write.').waitFor();
        assert.equal(await w.getByRole('button', { name: 'Save to project.yml' }).count(), 0);
        await w.getByRole('button', { name: 'Continue to the commands' }).click();
        const approve = w.getByTestId('setup-approve');
        await approve.getByText(/^The start command and tests in project\.yml are new to QIR\./).waitFor();
        await fake.settled(page);
        assert.deepEqual(fake.argsOf('project_setup_save'), []);
        // "Finish" waits for the embedded commands card to know its state.
        await approve.getByTestId('project-commands-card').getByText('Approved', { exact: true }).waitFor();
        assert.equal(await approve.getByRole('button', { name: 'Finish' }).isDisabled(), false);
        await approve.getByRole('button', { name: 'Finish' }).click();
        await approve.getByText('Kestrum Lite is ready for this project. Start the first change from the Kestrum Lite panel on the Jobs page.').waitFor();
        assert.deepEqual(problems, []);
      },
    );
  });

  test('a refused save stays on review with "Nothing was written." and announces nothing', async () => {
    const refusal = 'Not saved: project.yml or your answers changed since this preview was shown. Preview it again.';
    await withFake(
      {
        project_setup_status: setupStatus(),
        kestrum_presets_list: { reject: 'no packs' },
        project_setup_preview: preview({ contract_errors: ['environment.git.pr.needs_push', 'environment.brand.new'], can_save: false }),
        project_setup_save: refusal,
        project_commands_status: commandsStatus('unapproved'),
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        await walkToReview(page);
        const w = wizard(page);
        const errors = w.getByTestId('contract-errors');
        await errors.getByText('Fix these before saving:').waitFor();
        assert.deepEqual(await errors.getByRole('listitem').allTextContents(), ['Pull requests need push to be allowed. (environment.git.pr.needs_push)', 'environment.brand.new (environment.brand.new)']);
        assert.equal(await w.getByRole('button', { name: 'Save to project.yml' }).isDisabled(), true);
        assert.deepEqual(problems, []);
      },
    );
    await withFake(
      { project_setup_status: setupStatus(), kestrum_presets_list: [], project_setup_preview: preview(), project_setup_save: refusal, project_commands_status: commandsStatus('unapproved') },
      async (fake) => {
        const { page, problems } = await open(fake);
        await walkToReview(page);
        const reads = fake.argsOf('project_commands_status').length;
        await wizard(page).getByRole('button', { name: 'Save to project.yml' }).click();
        await wizard(page).getByTestId('save-error').getByText(`Nothing was written. ${refusal}`).waitFor();
        await wizard(page).getByTestId('setup-step-review').waitFor();
        assert.equal(await wizard(page).getByTestId('setup-approve').count(), 0);
        await fake.settled(page);
        assert.equal(fake.argsOf('project_commands_status').length, reads);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('a preview refused with a sentence shows it, with nothing to save', async () => {
    await withFake(
      { project_setup_status: setupStatus(), kestrum_presets_list: [], project_setup_preview: 'QIR can\'t read project.yml as YAML; fix it by hand first.' },
      async (fake) => {
        const { page, problems } = await open(fake);
        await walkToReview(page);
        await wizard(page).getByTestId('preview-error').getByText("QIR can't read project.yml as YAML; fix it by hand first.").waitFor();
        assert.equal(await wizard(page).getByRole('button', { name: 'Save to project.yml' }).count(), 0);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('/code?setup=1 opens the wizard and leaves the address at /code', async () => {
    await withFake({ project_setup_status: setupStatus(), kestrum_presets_list: [] }, async (fake) => {
      const { page, problems } = await open(fake, '/code?setup=1');
      await wizard(page).getByText('What QIR found in this folder').waitFor();
      assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/code');
      assert.deepEqual(problems, []);
    });
  });

  test('a folder that may not be set up shows why, and no button', async () => {
    await withFake({ project_setup_status: setupStatus({ eligible: false, refused: 'This folder is a linked git worktree; set up its main checkout instead.' }) }, async (fake) => {
      const { page, problems } = await open(fake, '/code?setup=1');
      await setupCard(page).getByText('This folder is a linked git worktree; set up its main checkout instead.').waitFor();
      assert.equal(await setupCard(page).getByRole('button', { name: 'Set up my project' }).count(), 0);
      await until(() => new URL(page.url()).search === '', 'the address lost setup=1');
      assert.equal(await wizard(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('the project commands card', () => {
  test('approving after the file changed is refused, then the new state shows', async () => {
    let state = 'unapproved';
    await withFake(
      {
        project_commands_status: () => commandsStatus(state),
        approve_project_commands: () => {
          state = 'changed';
          throw new Error('Not approved: project.yml changed since its commands were shown. Read them again.');
        },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        const card = commandsCard(page);
        await card.getByRole('button', { name: 'Approve these commands' }).click();
        await card.getByTestId('commands-error').getByText('Nothing was approved. Not approved: project.yml changed since its commands were shown. Read them again.').waitFor();
        await card.getByText('Changed since approval').waitFor();
        await card.getByRole('button', { name: 'Re-read' }).click();
        await until(async () => (await card.getByTestId('commands-error').count()) === 0, 'Re-read cleared the error');
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('an unreadable file says so and nothing else', async () => {
    await withFake({ project_commands_status: commandsStatus('unreadable', { error: 'project.yml line 3: a tab' }) }, async (fake) => {
      const { page, problems } = await open(fake);
      const card = commandsCard(page);
      await card.getByText("QIR can't read the commands in project.yml, so it runs none of them: project.yml line 3: a tab").waitFor();
      assert.equal(await card.getByRole('button', { name: /Approve/ }).count(), 0);
      assert.equal(await card.getByTestId('commands-footer').count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('the project presets card', () => {
  test('an apply that adds commands turns the commands card to "Needs approval"', async () => {
    let commands = 'none';
    await withFake(
      {
        project_commands_status: () => (commands === 'none' ? { state: 'none' } : commandsStatus(commands)),
        kestrum_presets_list: PRESETS,
        kestrum_preset_preview: plan(),
        kestrum_apply_preset: () => {
          commands = 'unapproved';
          return {
            workspace: PARSER,
            written: ['.eslintrc.json', '.torvan/project.yml'],
            skipped: [{ path: '.github/workflows/qir-lite.yml', reason: 'not written (not ticked)' }],
            unchanged: false,
            record_written: true,
            commands_added: ['environment.tests.unit'],
          };
        },
      },
      async (fake) => {
        for (const theme of ['light', 'dark']) {
          commands = 'none';
          const { page, problems } = await open(fake, '/code', { theme });
          const card = page.getByTestId('project-presets-card');
          await card.getByRole('button', { name: 'Preview Node web app' }).click();
          const planPanel = card.getByTestId('preset-plan');
          await planPanel.getByRole('checkbox', { name: 'Add these commands to my project.yml' }).check();
          assert.equal(await planPanel.getByTestId('plan-footer').textContent(), '2 files to write, 1 waiting for a tick · fingerprint abcdef012345');
          await shot(page, artifacts, `preset-plan-${theme}`);
          await checkAccessibility(page, require, `a preset plan (${theme})`);
          const lists = fake.argsOf('kestrum_presets_list').length;
          await planPanel.getByRole('button', { name: 'Apply preset' }).click();
          const result = card.getByTestId('apply-result');
          await result.getByText('Wrote 2 files.').waitFor();
          assert.match(await result.textContent(), /\.eslintrc\.json, \.torvan\/project\.yml.*Left as they are: \.github\/workflows\/qir-lite\.yml.*New commands in project\.yml wait for your approval on the Project commands card\./);
          assert.deepEqual(fake.argsOf('kestrum_apply_preset').at(-1), { workspace: PARSER, packId: 'web-pack', sha256: plan().sha256, overwrite: ['.torvan/project.yml'] });
          assert.equal(await card.getByTestId('preset-plan').count(), 0);
          await commandsCard(page).getByText('Needs approval').waitFor();
          await until(() => fake.argsOf('kestrum_presets_list').length === lists + 1, 'the list read again');
          assert.deepEqual(problems, []);
        }
      },
    );
  });

  test('nothing to do with two waiting keeps "Apply preset" off until a tick; a refused apply keeps the plan', async () => {
    const waiting = plan({
      nothing_to_do: true,
      files: plan().files.filter((f) => f.needs_consent),
      project_yml: null,
      preset: { ...plan().preset, ci_export: { forge: 'GitLab', path: '', note: 'This repository has no GitHub or GitLab remote, so no CI file is offered.' } },
    });
    await withFake(
      {
        kestrum_presets_list: PRESETS,
        kestrum_preset_preview: (args) => (args.packId === 'docs-pack' ? { reject: 'kestrum_preset: the preset docs has no files' } : waiting),
        kestrum_apply_preset: { reject: 'Not applied: the owner check was declined.' },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        const card = page.getByTestId('project-presets-card');
        await card.getByRole('button', { name: 'Preview Node web app' }).click();
        const planPanel = card.getByTestId('preset-plan');
        assert.equal(await planPanel.getByTestId('plan-footer').textContent(), 'Nothing to write unless you tick a file (2 waiting) · fingerprint abcdef012345');
        await planPanel.getByText('This repository has no GitHub or GitLab remote, so no CI file is offered.').waitFor();
        const apply = planPanel.getByRole('button', { name: 'Apply preset' });
        assert.equal(await apply.isDisabled(), true);
        await planPanel.getByRole('checkbox', { name: 'Export this CI file' }).check();
        assert.equal(await apply.isDisabled(), false);
        await apply.click();
        await planPanel.getByTestId('apply-error').getByText('Nothing was written. Not applied: the owner check was declined.').waitFor();
        // A preview that fails closes the plan and shows why.
        await card.getByRole('button', { name: 'Preview Docs only' }).click();
        await card.getByTestId('preset-error').getByText('kestrum_preset: the preset docs has no files').waitFor();
        assert.equal(await card.getByTestId('preset-plan').count(), 0);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      },
    );
  });
});

describe('the full-pipeline panel', () => {
  test('evidence of an earlier ticket is never shown; refresh after a ticket finished clears it', async () => {
    let slow = hold();
    let tickets = TICKETS;
    await withFake(
      {
        kestrum_project_info: INFO,
        kestrum_tickets: () => tickets,
        kestrum_evidence: (args) => (args.iid === '7' ? slow.gate.then(() => evidence('7')) : evidence(args.iid, { has_playwright_report: false, uac_source: 'summary', uac: [{ id: 'UAC-1', number: 1, status: 'PASS', note: '', criterion: '' }] })),
        kestrum_open_report: { reject: { kind: 'not_found', message: '#9 has no Playwright report (journeys did not run)' } },
      },
      async (fake) => {
        for (const theme of ['light', 'dark']) {
          tickets = TICKETS;
          slow = hold();
          const { page, problems } = await open(fake, '/code', { theme, allowed: [REFUSAL_NETWORK_LINE] });
          const panel = page.getByTestId('pipeline-panel');
          await panel.getByTestId('ticket').first().click();
          await panel.getByText('Reading evidence…').waitFor();
          await panel.getByTestId('ticket').nth(2).click();
          const section = panel.getByTestId('evidence');
          await section.getByText('Evidence #9').waitFor();
          await section.getByText('Statuses from SUMMARY.md: no acceptance file was found for this ticket, so criteria and verifier notes are not shown.').waitFor();
          await section.getByText('No Playwright report for this run: the journeys did not run for this ticket.').waitFor();
          assert.equal(await section.getByRole('button', { name: 'Open Playwright report' }).isDisabled(), true);
          assert.equal(await section.getByRole('table', { name: 'Acceptance criteria' }).getByRole('columnheader').count(), 2);
          const earlier = page.waitForResponse((response) => response.url().endsWith('/ipc/kestrum_evidence') && response.request().postData()?.includes('"iid":"7"'));
          slow.release();
          await (await earlier).finished();
          await fake.settled(page);
          assert.equal(await section.getByText('signs in (#7)').count(), 0);
          assert.equal(await section.getByText('Evidence #9').count(), 1);
          await shot(page, artifacts, `pipeline-evidence-${theme}`);
          await checkAccessibility(page, require, `the pipeline evidence (${theme})`);

          // The ticket was finished: it leaves the list, and with it the evidence.
          tickets = TICKETS.filter((t) => t.iid !== '9');
          await panel.getByRole('button', { name: 'Refresh' }).click();
          await until(async () => (await panel.getByTestId('evidence').count()) === 0, 'the evidence section cleared');
          assert.equal(await panel.getByTestId('ticket').count(), 2);
          assert.deepEqual(problems, []);
        }
      },
    );
  });

  test('"Open Playwright report" asks for the chosen ticket; its failure shows its message', async () => {
    let opened = 0;
    await withFake(
      {
        kestrum_project_info: INFO,
        kestrum_tickets: TICKETS,
        kestrum_evidence: (args) => evidence(args.iid),
        kestrum_open_report: (args) => {
          opened += 1;
          if (opened === 1) return { reject: { kind: 'refused', message: 'the report is a symbolic link' } };
          return `${PARSER}/docs/evidence/${args.iid}/playwright-report/index.html`;
        },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/code', { allowed: [REFUSAL_NETWORK_LINE] });
        const panel = page.getByTestId('pipeline-panel');
        await panel.getByTestId('ticket').first().click();
        const section = panel.getByTestId('evidence');
        await section.getByRole('button', { name: 'Open Playwright report' }).click();
        await section.getByText('the report is a symbolic link').waitFor();
        await section.getByRole('button', { name: 'Open Playwright report' }).click();
        await until(async () => (await section.getByText('the report is a symbolic link').count()) === 0, 'success cleared the error');
        assert.deepEqual(fake.argsOf('kestrum_open_report'), [
          { workspace: PARSER, iid: '7' },
          { workspace: PARSER, iid: '7' },
        ]);
        assert.deepEqual(problems, []);
      },
    );
  });
});

test('after a workspace switch no answer for the old workspace shows', async () => {
  const slow = hold();
  await withFake(
    {
      project_setup_status: (args) => (args.workspace === PARSER ? slow.gate.then(() => setupStatus({ refused: 'PARSER ANSWER', eligible: false })) : setupStatus({ workspace: SHOP, exists: true, saved: SUGGESTED })),
      kestrum_presets_list: (args) => (args.workspace === PARSER ? slow.gate.then(() => PRESETS) : []),
    },
    async (fake) => {
      const { page, problems } = await open(fake);
      await page.getByText('Checking this folder for “Set up my project”…').waitFor();
      await page.getByTestId('workspace-card').filter({ hasText: SHOP }).getByRole('button', { name: /^shop/ }).click();
      await setupCard(page).getByText('Set-up incomplete').waitFor();
      assert.equal(await page.getByTestId('project-cards').getAttribute('data-workspace-path'), SHOP);
      const old = page.waitForResponse((response) => response.url().endsWith('/ipc/project_setup_status') && response.request().postData()?.includes(JSON.stringify(PARSER)));
      slow.release();
      await (await old).finished();
      await fake.settled(page);
      assert.equal(await page.getByText('PARSER ANSWER').count(), 0);
      assert.equal(await page.getByTestId('project-presets-card').count(), 0);
      assert.deepEqual(problems, []);
    },
  );
});
