// The AI Farm (/farm) and the task list's other readers in Chromium against the scripted fake
// bridge: the rail reaching /farm once code mode is on, an analysis with nothing to propose, a
// proposal built once, a failed build buildable again, "bg-task-*" events moving the farm's
// runs, Mission Control, "Outputs" and the rail's task line, and ten thousand tasks listed.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/farm.test.mjs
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
  session = await startSharedPage(browser, { dist, viewport: { width: 1440, height: 1000 } });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const PARSER = '/home/ada/parser';
const PROPOSALS = [
  { id: 'p-1', title: 'Guard the parser against empty input', category: 'bug', effort: 'small', risk: 'low', files: ['src/parse.ts', 'src/lex.ts'], rationale: 'An empty file crashes the lexer.', agreement: 3, sources: ['claude', 'codex', 'anthropic'] },
  { id: 'p-2', title: 'Cover the tokenizer with tests', category: 'test', effort: 'medium', risk: 'medium', files: ['test/lex.test.ts'], rationale: 'The tokenizer has no tests.', agreement: 1, sources: ['claude'] },
];

function taskRecord(id, extra = {}) {
  return {
    id,
    title: `Farm: ${id}`,
    description: '',
    task_type: 'ai_farm',
    prompt: '',
    status: 'pending',
    progress: 0,
    progress_label: '',
    result_text: '',
    error_message: '',
    created_at: new Date().toISOString(),
    started_at: null,
    completed_at: null,
    parent_id: null,
    workspace_id: null,
    workspace_path: PARSER,
    engine: 'anthropic',
    worktree_path: null,
    branch_name: null,
    ...extra,
  };
}

function world(overrides = {}, { codeMode = true } = {}) {
  const base = loadFixture('signed-in');
  const settings = { ...JSON.parse(base.commands.load_qir_settings), codeMode };
  const workspaces = [
    { id: 'ws-1', name: 'parser', path: PARSER, rules: [], lastOpened: '2026-01-01T00:00:00.000Z', hidden: false },
    { id: 'ws-2', name: 'notes', path: '/home/ada/notes', rules: [], lastOpened: '2026-01-01T00:00:00.000Z', hidden: false },
  ];
  const state = { tasks: [] };
  const commands = {
    ...base.commands,
    load_qir_settings: JSON.stringify(settings),
    load_workspaces: JSON.stringify({ workspaces, activeWorkspaceId: 'ws-1' }),
    scan_workspace: (args) => ({ path: args.path, is_git: true, branch: 'main', remote_url: '', has_changes: false, file_count: 4, config_file_count: 0 }),
    available_cli_engines: ['claude'],
    ai_farm_analyze: PROPOSALS,
    ai_farm_build: () => 'task-1',
    list_background_tasks: () => state.tasks,
    cancel_background_task: null,
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, options: { commands, shell: { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' } } } };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows `path` on the shared page, loaded afresh: the Farm and the task list keep what they
 * read in the page's stores, which a route change would carry into the next test.
 */
async function open(fake, path = '/farm', { theme = 'light', allowed = [] } = {}) {
  const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true });
  staged = null;
  return { page, problems };
}

async function withWorld(overrides, settings, walk) {
  const { state, options } = world(overrides, settings);
  staged = options;
  await walk(session.stage(options), state);
}

/** Waits until `check` holds. */
async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

/** Sends a task event and keeps the fake's task list as the back end would. */
function taskEvent(fake, state, event, payload) {
  if (event === 'bg-task-created') state.tasks = [payload.task, ...state.tasks];
  else state.tasks = state.tasks.map((task) => (task.id === payload.id ? { ...task, ...payload, ...(event === 'bg-task-completed' && payload.status === 'completed' ? { progress: 100 } : {}) } : task));
  fake.emit(event, payload);
}

const proposal = (page, title) => page.getByTestId('farm-proposal').filter({ hasText: title });
const run = (page, id) => page.locator(`[data-testid="farm-run"][data-task-id="${id}"]`);

describe('the AI Farm', () => {
  test('the rail hides "AI Farm" until code mode is on, then reaches it', async () => {
    await withWorld({}, { codeMode: false }, async (fake) => {
      const { page, problems } = await open(fake, '/');
      const rail = page.getByTestId('nav-rail');
      await rail.getByRole('button', { name: 'Expand Build navigation' }).click();
      await rail.getByRole('link', { name: /^QIR Space/ }).waitFor();
      assert.equal(await rail.getByRole('link', { name: /^AI Farm/ }).count(), 0);
      assert.deepEqual(problems, []);
    });
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/');
      await page.getByTestId('nav-rail').getByRole('button', { name: 'Expand Build navigation' }).click();
      await page.getByTestId('nav-rail').getByRole('link', { name: 'AI Farm' }).click();
      await page.getByTestId('farm-view').getByRole('heading', { name: 'AI Farm', level: 1 }).waitFor();
      // The workspaces and the engines arrive after the view is drawn.
      await until(async () => (await page.getByRole('combobox', { name: 'Workspace' }).inputValue()) === PARSER, 'the first workspace chosen');
      const engines = page.getByRole('combobox', { name: 'Build with' }).locator('option');
      await engines.filter({ hasText: 'claude CLI' }).waitFor({ state: 'attached' });
      assert.deepEqual(await engines.allTextContents(), ['Current engine (Built-in (on this computer))', 'claude CLI', 'Anthropic API', 'OpenAI API']);
      assert.deepEqual(problems, []);
    });
  });

  test('an analysis with nothing to propose says so and turns the banner to attention', async () => {
    await withWorld({ ai_farm_analyze: [] }, {}, async (fake) => {
      const { page, problems } = await open(fake);
      const focus = page.getByRole('textbox', { name: 'Focus' });
      await focus.fill('  the lexer  ');
      await until(async () => (await page.getByRole('combobox', { name: 'Workspace' }).inputValue()) === PARSER, 'the first workspace chosen');
      await focus.press('Enter');
      await page.getByTestId('farm-message').getByText('QIR reviewed the project and did not find anything it considers worth proposing right now.').waitFor();
      assert.deepEqual(fake.argsOf('ai_farm_analyze'), [{ workspacePath: PARSER, focus: 'the lexer', panel: true }]);
      const banner = page.getByTestId('farm-readiness-status');
      assert.match(await banner.textContent(), /The last farm action needs attention.*2 workspaces available · 0 current proposals · 0 active runs\./);
      assert.match(await banner.getAttribute('class'), /is-attention/);
      assert.deepEqual(problems, []);
    });
  });

  test('a proposal is built once; a failed build can be built again', async () => {
    let release;
    const held = new Promise((done) => (release = done));
    let builds = 0;
    await withWorld(
      {
        ai_farm_build: async (args) => {
          builds += 1;
          if (args.proposal.id === 'p-2') return { reject: 'Not a registered workspace: /home/ada/parser' };
          await held;
          return 'task-1';
        },
      },
      {},
      async (fake) => {
        const { page, problems } = await open(fake, '/farm', { allowed: [REFUSAL_NETWORK_LINE] });
        await page.getByRole('checkbox', { name: /Ask every available engine/ }).uncheck();
        await page.getByRole('combobox', { name: 'Build with' }).selectOption('anthropic');
        await page.getByRole('button', { name: 'Analyze project' }).click();
        await page.getByRole('heading', { name: 'Proposed work — 2 ranked by consensus, then value' }).waitFor();
        const first = proposal(page, 'Guard the parser');
        assert.match(await first.textContent(), /^1Guard the parser against empty inputbugsmall effortlow risk3 engines agreeAn empty file crashes the lexer\.src\/parse\.ts · src\/lex\.ts/);
        assert.equal(await first.getByText('3 engines agree').getAttribute('title'), 'Raised independently by: claude, codex, anthropic');
        assert.equal(await proposal(page, 'Cover the tokenizer').getByText(/engines agree/).count(), 0);
        assert.equal(fake.argsOf('ai_farm_analyze')[0].panel, false);

        const build = first.getByRole('button', { name: 'Build it: Guard the parser against empty input' });
        await build.dblclick();
        await first.getByTestId('build-state').getByText('queued…').waitFor();
        release();
        await until(() => fake.argsOf('list_background_tasks').length >= 2, 'the tasks fetched after the build');
        assert.equal(builds, 1, 'a second click while the first build runs does nothing');
        assert.deepEqual(fake.argsOf('ai_farm_build'), [{ workspacePath: PARSER, proposal: PROPOSALS[0], engine: 'anthropic' }]);

        const second = proposal(page, 'Cover the tokenizer');
        await second.getByRole('button', { name: /^Build it/ }).click();
        await page.getByTestId('farm-message').getByText('Not a registered workspace: /home/ada/parser').waitFor();
        await second.getByRole('button', { name: /^Build it/ }).click();
        await until(() => builds === 3, 'the failed proposal built again');
        assert.equal(await proposal(page, 'Guard the parser').count(), 1, 'the proposals stay when a build fails');
        assert.deepEqual(problems, []);
      },
    );
  });

  test('task events move the runs, Mission Control, "Outputs" and the rail\'s task line', async () => {
    const walk = { state: null, id: null };
    // As the back end does: the task is stored and announced before the build answers, so a
    // list read after the answer already holds it.
    const build = (_args, fake) => {
      taskEvent(fake, walk.state, 'bg-task-created', { task: taskRecord(walk.id, { title: 'Farm: Guard the parser against empty input' }) });
      return walk.id;
    };
    await withWorld({ ai_farm_build: build }, {}, async (fake, state) => {
      walk.state = state;
      for (const theme of ['light', 'dark']) {
        state.tasks = [];
        const id = `task-${theme}`;
        walk.id = id;
        const { page, problems } = await open(fake, '/farm', { theme });
        await page.getByRole('button', { name: 'Analyze project' }).click();
        await proposal(page, 'Guard the parser').getByRole('button', { name: /^Build it/ }).click();
        await run(page, id).getByText('pending').waitFor();
        const rail = page.getByTestId('nav-rail');
        await rail.getByTestId('project-task-line').getByText('Queued').waitFor();
        taskEvent(fake, state, 'bg-task-meta', { id, branch_name: 'qir/guard-parser', worktree_path: '/home/ada/.qir-worktrees/guard-parser' });
        taskEvent(fake, state, 'bg-task-progress', { id, status: 'running', progress: 40, progress_label: 'Running the tests' });
        taskEvent(fake, state, 'bg-task-log', { id, line: 'npm test' });
        await run(page, id).getByText('Running the tests').waitFor();
        assert.equal(await run(page, id).getByRole('progressbar').getAttribute('aria-valuenow'), '40');
        await rail.getByTestId('project-task-line').getByText('40%').waitFor();
        await shot(page, artifacts, `farm-proposals-runs-${theme}`);
        await checkAccessibility(page, require, `/farm (${theme})`);

        await rail.getByRole('link', { name: 'Chat' }).click();
        const mission = page.getByTestId('mission-control');
        await mission.getByText('1 running').waitFor();
        const row = mission.getByTestId('mission-task');
        assert.match(await row.textContent(), /Farm: Guard the parser against empty inputCloudparser⑂ qir\/guard-parser40%/);
        assert.equal(await row.getByText('⑂ qir/guard-parser').getAttribute('title'), '/home/ada/.qir-worktrees/guard-parser');
        const outputs = page.getByTestId('outputs');
        await outputs.getByText('40% complete').waitFor();
        await shot(page, artifacts, `chat-mission-control-${theme}`);
        await checkAccessibility(page, require, `the chat with Mission Control (${theme})`);

        taskEvent(fake, state, 'bg-task-completed', { id, status: 'completed', result_text: 'Guarded the parser; tests pass.', error_message: '' });
        await mission.getByText('0 running · 1 done').waitFor();
        await outputs.getByText('Ready').waitFor();
        await rail.getByTestId('project-task-line').waitFor({ state: 'detached' });
        await row.getByRole('button', { name: 'View result' }).click();
        await row.getByTestId('mission-result').getByText('Guarded the parser; tests pass.').waitFor();

        await rail.getByRole('link', { name: 'AI Farm' }).click();
        await run(page, id).getByText('✓').waitFor();
        assert.deepEqual(problems, []);
      }
    });
  });

  test('ten thousand farm runs are listed, and the last one is reached by scrolling', async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => taskRecord(`t-${i}`, { title: `Farm: run ${i}`, status: 'completed', progress: 100 }));
    await withWorld({}, {}, async (fake, state) => {
      state.tasks = many;
      const { page, problems } = await open(fake);
      const list = page.getByTestId('farm-runs');
      await run(page, 't-0').waitFor();
      assert.ok((await list.locator('[data-testid="farm-run"]').count()) < 100, 'only the rows near the view are drawn');
      await list.evaluate((element) => {
        element.scrollTop = element.scrollHeight;
      });
      await run(page, 't-9999').getByText('run 9999').waitFor();
      assert.deepEqual(problems, []);
    });
  });
});
