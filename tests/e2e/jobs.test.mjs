// The Mobile Jobs view (/jobs) in Chromium against the scripted fake bridge: the Kestrum Lite
// panel, the relay block, the deployments card and the job list each loading, empty, populated,
// failing and not built (their polls stopped); a workspace switch racing a slow pre-flight; the
// plan approval and the start form; push then request; job events racing the poll; the deploy
// address with and without the owner check and a refused save; the closing banner's tones;
// 10,000 jobs; the 15 s, 30 s and 2.5 s timers on the page's clock; screenshots and axe in both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/jobs.test.mjs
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

const REPO = '/home/ada/shop';
const COMMIT = '3f9c2a71d0be45e6a8f1c0d2b3a4e5f60718293a';
// Measured when a world is made, not when this file loads: a walk on a loaded machine can
// start a minute later, and "40 s ago" would then read "1m ago".
const ago = (ms) => new Date(Date.now() - ms).toISOString();
const workspace = (id, name, path) => ({ id, name, path, rules: [], lastOpened: '2026-12-01T00:00:00.000Z', hidden: false });

const PREFLIGHT = {
  workspace: REPO,
  lite: true,
  contract_errors: [],
  project: { name: 'shop', tests: [['unit', 'npm test'], ['lint', 'npm run lint']], push: 'ask', pull: 'never', pr: 'ask' },
  commands_state: 'approved',
  commands_error: null,
  estimate: { roles: [], total_usd: 14.49, cap_usd: 25, within_cap: true },
  models: { heavy: 'opus', standard: 'sonnet' },
  blockers: [],
};

const event = (stage, kind, verdict = null, message = null) => ({ ts: '2026-12-18T10:00:00Z', repo: REPO, iid: 'L-1', stage, event: kind, verdict, evidence_path: null, message });
const GIT = { hosting: 'github', remote: 'origin', default_branch: 'main', pull: 'never', push: 'ask', pr: 'ask', request_label: 'pull request', note: null };

function run(id, status, extra = {}) {
  const slug = id === 'L-1' ? 'add-login' : 'fix-footer';
  return {
    run_id: `${REPO}#${id}`,
    id,
    title: id === 'L-1' ? 'Add login' : 'Fix the footer links',
    workspace: REPO,
    branch: `feat/${id}-${slug}`,
    worktree: `${REPO}/.qir-worktrees/${id}`,
    task_id: `task-${id}`,
    status,
    stage: 'plan',
    events: [],
    proposed: null,
    outcome: null,
    estimate_usd: 14.49,
    git: GIT,
    pushed: null,
    request_url: null,
    git_error: null,
    ...extra,
  };
}

const AWAITING = run('L-2', 'awaiting_approval', {
  events: [event('start', 'start', null, 'L-2 Fix the footer links'), event('start', 'end'), event('plan', 'start'), event('plan', 'end', null, '2 criteria proposed; waiting for approval'), event('approval', 'start')],
  proposed: { plan: '1. Point the footer links at /terms and /privacy\n2. Add a test for both', uac: ['the footer links open /terms and /privacy', 'a test covers both links'] },
});
const STAGES = ['start', 'plan', 'approval', 'build', 'test', 'review', 'verify', 'commit'];
const COMMITTED = run('L-1', 'committed', {
  stage: 'commit',
  events: STAGES.flatMap((stage) => [event(stage, 'start'), event(stage, 'end', 'PASS', stage === 'commit' ? `${COMMIT.slice(0, 12)} on feat/L-1-add-login (local commit; QIR never merges)` : null)]),
  outcome: { status: 'committed', commit: COMMIT, branch: 'feat/L-1-add-login' },
});

const listedJob = (id, extra = {}) => ({
  id,
  prompt: `Job ${id}`,
  job_type: 'chat',
  client_slug: '',
  status: 'pending',
  priority: 0,
  requires_approval: false,
  plan_json: null,
  result_json: null,
  response_text: '',
  error_message: '',
  created_at: ago(5 * 60_000),
  e2e: 0,
  origin: 'platform',
  workspace_id: '',
  workspace_name: '',
  site_domain: '',
  ...extra,
});
const listedJobs = () => [
  listedJob('j1', { prompt: 'Summarise the week’s enquiries for Acme', status: 'executing', client_slug: 'acme', origin: 'phone', response_text: 'Drafting the summary: 12 enquiries so far…', created_at: ago(40_000) }),
  listedJob('j2', { prompt: 'Refresh the pricing page copy', status: 'awaiting_approval', requires_approval: true, origin: 'platform', created_at: ago(3 * 60_000) }),
  listedJob('j3', { prompt: 'Deploy config 12', job_type: 'Deploy', status: 'completed', origin: 'phone_legacy', response_text: 'Deployed in 41 s.', created_at: ago(2 * 3_600_000) }),
  listedJob('j4', { prompt: 'Write the newsletter', status: 'failed', origin: 'refused', error_message: 'Refused: this job was not sealed by a paired phone.', created_at: 'yesterday' }),
];

/** Every answer the populated page needs; `overrides` replace single answers (undefined: not built). */
function world(overrides = {}) {
  const base = loadFixture('signed-in');
  const commands = {
    ...base.commands,
    load_workspaces: JSON.stringify({ workspaces: [workspace('ws-1', 'shop', REPO)], activeWorkspaceId: 'ws-1' }),
    save_workspaces: null,
    kestrum_mcp_reconcile: null,
    scan_workspace: (args) => ({ path: args.path, is_git: true, branch: 'main', remote_url: '', has_changes: false, file_count: 12, config_file_count: 0 }),
    change_security_setting: (args) => ({ key: args.key }),
    kestrum_lite_preflight: PREFLIGHT,
    kestrum_lite_runs: [AWAITING, COMMITTED],
    project_setup_status: { eligible: true, full_kestrum: false, is_lite: false, git: { is_repo: true } },
    kestrum_lite_start: null,
    kestrum_lite_approve_plan: null,
    kestrum_lite_reject_plan: null,
    kestrum_lite_cancel: null,
    kestrum_lite_push: null,
    kestrum_lite_open_request: null,
    relay_status: { connected: true, e2e: 'v2', sessions: 1, encrypted: true, device_id: 'dev-1' },
    get_deployer_config: { url: '', has_token: false },
    set_deployer_config: null,
    // Timed at each answer: on a loaded machine the page can be read a minute after the world
    // was made, and the page's own poll keeps "40 s ago" fresh from then on.
    get_pending_jobs: () => listedJobs(),
    cancel_job: null,
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { commands, shell: { ...base.shell, 'opener.open_url': null } };
}

/** A page of its own on a fake of its own, for a walk on the page's clock. */
async function open(fake, { theme = 'light', clock = false, allowed = [], height = 1000 } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height } });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  // Commands a world leaves unbuilt are refused with status 400, which the browser logs.
  const problems = watchProblems(page, [], [REFUSAL_NETWORK_LINE, ...allowed]);
  await guardLoopback(context, problems);
  await page.goto(`${fake.origin}/jobs#key=${fake.key}`, { waitUntil: 'load' });
  await page.getByRole('main').getByRole('heading', { name: 'Mobile Jobs', level: 1 }).waitFor();
  return { page, context, problems };
}

/**
 * Walks a world on the shared page, loaded afresh: the view keeps what it read (the runs, the
 * relay, the jobs) in the page's stores, which a route change would carry into the next test.
 * A walk on the page's clock, which the page would keep, gets a page and a fake of its own.
 */
async function withWorld(overrides, walk, options = {}) {
  if (!options.clock) {
    const { theme = 'light', allowed = [], height = 1000 } = options;
    const { page, fake, problems } = await session.visit(world(overrides), '/jobs', { theme, allowed: [REFUSAL_NETWORK_LINE, ...allowed], load: true, size: { width: 1280, height } });
    await page.getByRole('main').getByRole('heading', { name: 'Mobile Jobs', level: 1 }).waitFor();
    await walk(page, fake, problems);
    assert.deepEqual(problems, []);
    return;
  }
  const fake = await startFakeBridge({ dist, ...world(overrides) });
  try {
    const { page, context, problems } = await open(fake, options);
    await walk(page, fake, problems);
    assert.deepEqual(problems, []);
    await context.close();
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

/** A command answer that waits until the test lets it go. */
function held(value) {
  let release = () => undefined;
  const gate = new Promise((done) => (release = done));
  return { answer: async () => (await gate, typeof value === 'function' ? value() : value), release: () => release() };
}

const liteRun = (page, id) => page.getByTestId('lite-run').filter({ has: page.getByText(id, { exact: true }) });
const jobCard = (page, id) => page.locator(`[data-testid="job-card"][data-job-id="${id}"]`);
const toasts = (page) => page.locator('[data-toast-type]');

describe('the page', () => {
  test('populated: a run awaiting approval, a committed run, the relay, deployments and the jobs, in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      await withWorld(
        {},
        async (page) => {
          const panel = page.getByTestId('kestrum-lite-panel');
          await panel.getByTestId('lite-estimate').getByText('Worst case $14.49 at API prices (cap $25.00) · opus / sonnet · gates unit, lint').waitFor();
          assert.equal(await panel.getByTestId('lite-folder').textContent(), REPO);
          assert.equal(await panel.getByText('branch feat/L-n-title-words').count(), 1);
          const awaiting = liteRun(page, 'L-2');
          await awaiting.getByText('Needs your approval').waitFor();
          assert.deepEqual(
            await awaiting.getByTestId('stage-strip').locator('li').evaluateAll((items) => items.map((li) => `${li.dataset.stage}:${li.dataset.state}`)),
            ['start:done', 'plan:done', 'approval:active', 'build:pending', 'test:pending', 'review:pending', 'verify:pending', 'commit:pending'],
          );
          assert.equal(await awaiting.getByTestId('last-event').count(), 0, 'the last event has no message');
          assert.match(await awaiting.textContent(), /feat\/L-2-fix-footer · \/home\/ada\/shop\/\.qir-worktrees\/L-2/);
          assert.equal(await awaiting.getByLabel('UAC-2').inputValue(), 'a test covers both links');
          const committed = liteRun(page, 'L-1');
          assert.equal(await committed.getByTestId('run-outcome').textContent(), `Committed ${COMMIT.slice(0, 12)} on feat/L-1-add-login.`);
          assert.equal(await committed.getByTestId('git-state').textContent(), 'Not pushed yet. QIR never merges: a person merges the pull request.');
          assert.equal(await committed.getByTestId('last-event').textContent(), `commit end (PASS): ${COMMIT.slice(0, 12)} on feat/L-1-add-login (local commit; QIR never merges)`);
          assert.equal(await committed.getByRole('button', { name: 'Cancel' }).count(), 0);
          assert.equal(await committed.getByRole('button', { name: 'Open pull request' }).count(), 0, 'no request before the push');

          assert.equal(
            await page.getByTestId('relay-block').textContent(),
            'Relay connected · end-to-end encrypted with your paired phone. Only your phone and this computer can read jobs and approvals.',
          );
          const deploy = page.getByTestId('deployments-card');
          await deploy.getByText('Not configured').waitFor();
          await deploy.getByText('Add a token to let your phone queue site deployments through this desktop.').waitFor();

          const running = jobCard(page, 'j1');
          await running.waitFor();
          assert.match(await running.textContent(), /^Running.*acme.*\ds ago.*From your phone · end-to-end encrypted.*Cancel.*Summarise the week’s enquiries for Acme.*Drafting the summary/);
          assert.match(await jobCard(page, 'j2').textContent(), /^Needs approval.*3m ago.*Submitted by the Torvan platform/);
          assert.match(await jobCard(page, 'j3').textContent(), /^DoneDeploy.*2h ago.*From your phone · not end-to-end encrypted/);
          assert.equal(await jobCard(page, 'j3').getByRole('button', { name: /^Cancel/ }).count(), 0, 'a finished job has no Cancel');
          assert.match(await jobCard(page, 'j4').textContent(), /^Failed.*Refused: not end-to-end encrypted by a paired phone.*Refused: this job was not sealed by a paired phone\./);
          assert.doesNotMatch(await jobCard(page, 'j4').textContent(), /ago/, 'an unreadable time shows nothing');
          assert.deepEqual(await page.getByTestId('jobs-active').getByTestId('job-card').evaluateAll((cards) => cards.map((c) => c.dataset.jobId)), ['j1', 'j2']);
          assert.deepEqual(await page.getByTestId('jobs-finished').getByTestId('job-card').evaluateAll((cards) => cards.map((c) => c.dataset.jobId)), ['j3', 'j4']);

          const banner = page.getByTestId('mobile-job-status');
          assert.equal(await banner.getAttribute('class'), 'qir-workflow-closure is-attention is-default');
          assert.match(await banner.textContent(), /^1 mobile job failed1 completed · 1 failed · 1 awaiting approval\.QIR checks for newly queued mobile work every 15 seconds and also listens for live worker events\.Check nowClear finished$/);
          assert.equal(await banner.locator('[aria-live="polite"]').getByText('1 mobile job failed').count(), 1, 'the banner is announced');
          assert.equal(await toasts(page).count(), 0);

          await awaiting.scrollIntoViewIfNeeded();
          await shot(page, artifacts, `jobs-run-awaiting-${theme}`);
          await committed.scrollIntoViewIfNeeded();
          await shot(page, artifacts, `jobs-run-committed-${theme}`);
          await page.getByTestId('job-list').scrollIntoViewIfNeeded();
          await shot(page, artifacts, `jobs-list-${theme}`);
          await checkAccessibility(page, require, `/jobs (${theme})`);
        },
        { theme },
      );
    }
  });

  test('each block says it is loading until its answer comes', async () => {
    const gates = { preflight: held(PREFLIGHT), relay: held(world().commands.relay_status), jobs: held(listedJobs()), deploy: held({ url: '', has_token: true }) };
    await withWorld(
      { kestrum_lite_preflight: gates.preflight.answer, relay_status: gates.relay.answer, get_pending_jobs: gates.jobs.answer, get_deployer_config: gates.deploy.answer, kestrum_lite_runs: [] },
      async (page) => {
        await page.getByRole('status').getByText('Checking this workspace for Kestrum Lite…').waitFor();
        await page.getByRole('status').getByText('Checking the relay connection…').waitFor();
        await page.getByRole('status').getByText('Loading jobs…').waitFor();
        assert.equal(await page.getByText('Nothing queued.').count(), 0);
        assert.equal(await page.getByTestId('deployments-card').getByText(/Enabled|Not configured/).count(), 0, 'no badge before the answer');
        for (const gate of Object.values(gates)) gate.release();
        await page.getByTestId('lite-estimate').waitFor();
        await page.getByTestId('relay-block').waitFor();
        await jobCard(page, 'j4').waitFor();
        await page.getByTestId('deployments-card').getByText('Enabled').waitFor();
        await page.getByTestId('deployments-card').getByRole('button', { name: 'Change' }).waitFor();
        assert.equal(await page.getByText(/^Checking |^Loading jobs/).count(), 0);
      },
    );
  });

  test('empty: no workspace, a relay that is down, no deploy token, and "Nothing queued." once the list answered', async () => {
    const jobs = held([]);
    await withWorld({ load_workspaces: '', kestrum_lite_runs: [], relay_status: { connected: false, e2e: 'none', sessions: 0 }, get_pending_jobs: jobs.answer }, async (page, fake) => {
      const relay = page.getByTestId('relay-block');
      await relay.getByText('Relay disconnected — reconnecting').waitFor();
      await relay.getByText('The relay connection is down, so jobs queued from QIR Mobile will not arrive until it is back.').waitFor();
      assert.equal(await relay.getAttribute('data-tone'), 'warn');
      await page.getByTestId('deployments-card').getByRole('button', { name: 'Set up' }).waitFor();
      assert.equal(await page.getByText('Nothing queued.').count(), 0, 'not before the list answered');
      jobs.release();
      await page.getByTestId('jobs-empty').getByText('Nothing queued.').waitFor();
      await page.getByText('Queue a job from QIR Mobile and it will appear here within about 10 seconds.').waitFor();
      assert.equal(await page.getByTestId('kestrum-lite-panel').count(), 0);
      assert.equal(await page.getByTestId('lite-invite').count(), 0);
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('kestrum_lite_preflight'), [], 'no folder, no pre-flight');
      assert.equal(await page.getByRole('button', { name: 'Clear finished' }).count(), 0);
      const banner = page.getByTestId('mobile-job-status');
      assert.equal(await banner.getAttribute('class'), 'qir-workflow-closure is-ready is-default');
      assert.match(await banner.textContent(), /^The desktop worker is ready0 completed · 0 failed · 0 awaiting approval\./);
    });
  });

  test('a folder that is not set up: the invitation makes it active and opens the set-up', async () => {
    const notLite = { ...PREFLIGHT, workspace: '/home/ada/blog', lite: false, project: null, blockers: ['no .torvan/project.yml: this is not a Kestrum Lite repo'] };
    const workspaces = { workspaces: [workspace('ws-1', 'shop', REPO), workspace('ws-2', 'blog', '/home/ada/blog')], activeWorkspaceId: null };
    await withWorld({ load_workspaces: JSON.stringify(workspaces), kestrum_lite_runs: [], kestrum_lite_preflight: notLite }, async (page, fake) => {
      const invite = page.getByTestId('lite-invite');
      await invite.getByText('Kestrum Lite is not set up for this project').waitFor();
      assert.match(await invite.textContent(), /\/home\/ada\/blog/);
      assert.deepEqual(fake.argsOf('kestrum_lite_preflight'), [{ workspace: '/home/ada/blog' }], 'none active: the last registered');
      // The setup status is asked for once the pre-flight has answered, as the invitation shows.
      await until(() => fake.argsOf('project_setup_status').length > 0, 'the setup status asked');
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('project_setup_status'), [{ workspace: '/home/ada/blog' }]);
      assert.equal(await page.getByTestId('lite-start').count(), 0);
      await invite.getByRole('button', { name: 'Set up my project' }).click();
      await page.waitForURL(/\/code\?setup=1/);
      await until(() => fake.argsOf('save_workspaces').some((args) => JSON.parse(args.dataJson).activeWorkspaceId === 'ws-2'), 'the folder made active');
    });
    // Not eligible and no runs: the panel stays away altogether.
    await withWorld({ kestrum_lite_runs: [], kestrum_lite_preflight: notLite, project_setup_status: { eligible: false, full_kestrum: true, git: { is_repo: true } } }, async (page, fake) => {
      await until(() => fake.argsOf('project_setup_status').length === 1, 'the set-up status asked');
      await page.getByTestId('relay-block').waitFor();
      assert.equal(await page.getByTestId('lite-invite').count(), 0);
      assert.equal(await page.getByTestId('kestrum-lite-panel').count(), 0);
    });
  });

  test('failing: each block shows its failure as its sentence, with no toast', async () => {
    await withWorld(
      {
        kestrum_lite_preflight: { reject: '/home/ada/shop is outside the folders QIR may read' },
        kestrum_lite_runs: [COMMITTED],
        relay_status: { reject: 'relay state unavailable' },
        get_deployer_config: { reject: 'The keyring is locked.' },
        get_pending_jobs: { reject: 'Failed to fetch jobs (502 Bad Gateway): upstream down' },
      },
      async (page) => {
        const panel = page.getByTestId('kestrum-lite-panel');
        await panel.getByTestId('lite-preflight-error').getByText('QIR could not check this workspace for Kestrum Lite: /home/ada/shop is outside the folders QIR may read').waitFor();
        assert.equal(await panel.getByTestId('lite-start').count(), 0, 'a failed pre-flight counts as not set up');
        await liteRun(page, 'L-1').waitFor();
        await page.getByTestId('read-failure').getByText('Failed to fetch jobs (502 Bad Gateway): upstream down').waitFor();
        assert.equal(await page.getByText('Nothing queued.').count(), 0, 'a failed fetch never says nothing was queued');
        await page.getByTestId('deployer-read-error').getByText('The keyring is locked.').waitFor();
        assert.equal(await page.getByTestId('relay-block').count(), 0, 'a failed relay read shows nothing');
        assert.equal(await page.getByText('Checking the relay connection…').count(), 0);
        assert.equal(await toasts(page).count(), 0);
      },
    );
    // With no runs, a failed pre-flight hides the panel.
    await withWorld({ kestrum_lite_preflight: { reject: 'no such folder' }, kestrum_lite_runs: { reject: 'runs file unreadable' } }, async (page, fake) => {
      await until(() => fake.argsOf('kestrum_lite_preflight').length === 1, 'the pre-flight asked');
      await jobCard(page, 'j1').waitFor();
      assert.equal(await page.getByTestId('kestrum-lite-panel').count(), 0);
      assert.equal(await page.getByText(/QIR could not check this workspace/).count(), 0);
    });
  });
});

describe('the polls', () => {
  test('jobs every 15 seconds and the relay every 30, both on the page clock; a "relay-status" event goes over the last read', async () => {
    await withWorld(
      {},
      async (page, fake) => {
        await jobCard(page, 'j1').waitFor();
        await page.getByTestId('relay-block').waitFor();
        await pauseClock(page);
        const jobs = fake.argsOf('get_pending_jobs').length;
        const relay = fake.argsOf('relay_status').length;
        await page.clock.runFor(15_000);
        await until(() => fake.argsOf('get_pending_jobs').length === jobs + 1, 'the 15-second poll');
        await fake.settled(page);
        assert.equal(fake.argsOf('relay_status').length, relay);
        // The 30-second read is answered only after the relay has reported going down.
        const read = held({ connected: true, e2e: 'v2', sessions: 3, encrypted: true, device_id: 'dev-1' });
        fake.commands.relay_status = read.answer;
        await page.clock.runFor(15_000);
        await until(() => fake.argsOf('get_pending_jobs').length === jobs + 2 && fake.argsOf('relay_status').length === relay + 1, 'the 30-second relay read');
        fake.emit('relay-status', { connected: false, fatal: true, detail: 'The relay answered 404 Not Found.' });
        const block = page.getByTestId('relay-block');
        await block.getByText('Your phone cannot reach this desktop').waitFor();
        await block.getByText('The relay answered 404 Not Found.').waitFor();
        await block.getByText(/^This needs fixing on the server, not here — the relay endpoint is missing\. An empty list below means /).waitFor();
        assert.equal(await block.getAttribute('data-tone'), 'danger');
        const answered = page.waitForResponse((response) => response.url().endsWith('/ipc/relay_status'));
        read.release();
        await (await answered).finished();
        // The page's timers are on the paused clock: a message through a channel lets the answer's
        // tasks, queued before it, run first.
        await page.evaluate(() => new Promise((done) => { const channel = new MessageChannel(); channel.port1.onmessage = () => done(); channel.port2.postMessage(0); }));
        assert.equal(await block.getAttribute('data-tone'), 'danger', 'a read asked for before the event does not undo it');
        await block.getByText('Your phone cannot reach this desktop').waitFor();
        // The read's own fields are kept under the event: the phones it counted show once connected.
        fake.emit('relay-status', { connected: true, fatal: false, detail: 'connected' });
        await page.getByTestId('relay-block').getByText(/^Relay connected · end-to-end encrypted with 3 paired phones\./).waitFor();
      },
      { clock: true },
    );
  });

  test('not available yet: each block shows the shared state, its poll stops, and no toast comes', async () => {
    await withWorld(
      { kestrum_lite_preflight: undefined, kestrum_lite_runs: undefined, relay_status: undefined, get_deployer_config: undefined, get_pending_jobs: undefined },
      async (page, fake) => {
        for (const sentence of ['kestrum_lite_preflight is not available yet.', 'relay_status is not available yet.', 'get_deployer_config is not available yet.', 'get_pending_jobs is not available yet.']) {
          const block = page.getByTestId('not-available').filter({ hasText: sentence });
          await block.waitFor();
          assert.match(await block.textContent(), /Not available in this build yet\./);
        }
        await pauseClock(page);
        const asked = () => [fake.argsOf('get_pending_jobs').length, fake.argsOf('relay_status').length];
        assert.deepEqual(asked(), [1, 1], 'each was asked once, and answered "not available yet"');
        await page.clock.runFor(95_000);
        await page.getByRole('button', { name: 'Check now' }).click();
        // The click's fetch is refused in the page, without a request; one sent would be in first.
        await fake.settled(page);
        assert.deepEqual(asked(), [1, 1], 'no poll asks again');
        assert.equal(await page.getByText('Nothing queued.').count(), 0);
        assert.equal(await toasts(page).count(), 0);
      },
      { clock: true },
    );
  });
});

describe('Kestrum Lite', () => {
  test('a fast workspace switch never shows the old pre-flight', async () => {
    const slow = held({ ...PREFLIGHT, estimate: { total_usd: 99, cap_usd: 25, within_cap: false }, blockers: ['the worst-case estimate $99.00 is above the Kestrum Lite cap $25.00 (Settings: kestrum_lite_cost_cap_usd)'] });
    const other = { ...PREFLIGHT, workspace: '/home/ada/notes', estimate: { total_usd: 3.5, cap_usd: 25, within_cap: true } };
    await withWorld({ kestrum_lite_runs: [], kestrum_lite_preflight: (args) => (args.workspace === REPO ? slow.answer() : other) }, async (page, fake) => {
      await page.getByText('Checking this workspace for Kestrum Lite…').waitFor();
      // The assistant made a project folder; adding it makes it the active workspace.
      fake.emit('workspace-add-requested', { path: '/home/ada/notes', name: 'notes' });
      await page.locator('[data-toast-type]').getByRole('button', { name: 'Add workspace' }).click();
      await page.getByTestId('lite-estimate').getByText(/^Worst case \$3\.50 /).waitFor();
      await until(() => fake.argsOf('kestrum_lite_preflight').length === 2, 'both pre-flights asked');
      // The page is looked at once it has the old answer and has handled what came with it.
      const oldAnswer = page.waitForResponse((response) => response.url().endsWith('/ipc/kestrum_lite_preflight') && response.request().postData()?.includes(REPO));
      slow.release();
      await (await oldAnswer).finished();
      await fake.settled(page);
      assert.match(await page.getByTestId('lite-estimate').textContent(), /^Worst case \$3\.50 /);
      assert.equal(await page.getByTestId('lite-folder').textContent(), '/home/ada/notes');
      assert.equal(await page.getByTestId('lite-blockers').count(), 0);
    });
  });

  test('a title of spaces keeps "Run" off; Run starts the change and puts its run at the top', async () => {
    const started = run('L-3', 'running', { title: 'Add a sitemap', branch: 'fix/L-3-add-a-sitemap', events: [event('start', 'start', null, 'L-3 Add a sitemap')] });
    await withWorld({ kestrum_lite_runs: [COMMITTED], kestrum_lite_start: started }, async (page, fake) => {
      const form = page.getByTestId('lite-start');
      const runButton = form.getByRole('button', { name: 'Run' });
      await runButton.waitFor();
      assert.equal(await runButton.isDisabled(), true);
      await form.getByLabel('Title').fill('    ');
      assert.equal(await runButton.isDisabled(), true, 'a title of spaces');
      assert.equal(await form.getByLabel('Title').getAttribute('maxlength'), '120');
      await form.getByLabel('Branch type').selectOption('fix');
      assert.deepEqual(await form.getByLabel('Branch type').locator('option').allTextContents(), ['feat', 'fix', 'chore', 'docs', 'refactor', 'test']);
      await form.getByText('branch fix/L-n-title-words').waitFor();
      await form.getByLabel('Title').fill('  Add a sitemap ');
      await form.getByLabel('Description').fill('List every page. ');
      await runButton.click();
      await liteRun(page, 'L-3').getByText('Running').waitFor();
      assert.deepEqual(fake.argsOf('kestrum_lite_start'), [{ workspace: REPO, title: 'Add a sitemap', description: 'List every page.', kind: 'fix' }]);
      assert.deepEqual(await page.getByTestId('lite-run').evaluateAll((rows) => rows.map((r) => r.dataset.runId)), [`${REPO}#L-3`, `${REPO}#L-1`]);
      assert.equal(await form.getByLabel('Title').inputValue(), '');
      assert.equal(await liteRun(page, 'L-3').getByTestId('last-event').textContent(), 'start start: L-3 Add a sitemap');
      // The event for the same run replaces it in place.
      fake.emit('kestrum-lite-run', { ...started, status: 'awaiting_approval', proposed: { plan: 'Write sitemap.xml', uac: ['the sitemap lists every page'] } });
      await liteRun(page, 'L-3').getByText('Needs your approval').waitFor();
      assert.equal(await page.getByTestId('lite-run').count(), 2);
      // A refused start shows its sentence.
      fake.commands.kestrum_lite_start = { reject: 'Kestrum Lite is already running L-3 for this repository.' };
      await form.getByLabel('Title').fill('Another');
      await runButton.click();
      await page.getByTestId('lite-start-error').getByText('Kestrum Lite is already running L-3 for this repository.').waitFor();
    });
    // Blockers keep "Run" off and offer the set-up in one place.
    const blocked = { ...PREFLIGHT, blockers: ['the project commands are unapproved: Review and approve them on the Code page (Project commands) before QIR runs any of them.'] };
    await withWorld({ kestrum_lite_preflight: blocked, kestrum_lite_runs: [] }, async (page) => {
      const blockers = page.getByTestId('lite-blockers');
      await blockers.getByText(/^the project commands are unapproved/).waitFor();
      await blockers.getByText('Fix the set-up and approve the commands in one place.').waitFor();
      await blockers.getByRole('button', { name: 'Set up my project' }).waitFor();
      await page.getByTestId('lite-start').getByLabel('Title').fill('Add login');
      assert.equal(await page.getByTestId('lite-start').getByRole('button', { name: 'Run' }).isDisabled(), true);
    });
  });

  test('"Approve plan and build" stays off while every criterion is blank; approve and reject send what the form holds', async () => {
    await withWorld({ kestrum_lite_runs: [AWAITING] }, async (page, fake) => {
      const form = liteRun(page, 'L-2').getByTestId('plan-approval');
      const approve = form.getByRole('button', { name: 'Approve plan and build' });
      await approve.waitFor();
      assert.equal(await approve.isDisabled(), false);
      await form.getByRole('button', { name: 'Remove criterion 2' }).click();
      await form.getByLabel('UAC-1').fill('   ');
      assert.equal(await approve.isDisabled(), true, 'the only criterion is blank');
      await form.getByRole('button', { name: 'Add a criterion' }).click();
      assert.equal(await approve.isDisabled(), true, 'an added line is blank too');
      await form.getByLabel('UAC-2').fill('  the footer links work ');
      await form.getByLabel('Plan').fill('1. Fix both links');
      const runs = fake.argsOf('kestrum_lite_runs').length;
      fake.commands.kestrum_lite_approve_plan = { reject: 'Not approved: the run is no longer waiting.' };
      await approve.click();
      await form.getByRole('alert').getByText('Not approved: the run is no longer waiting.').waitFor();
      assert.equal(await form.getByLabel('UAC-2').inputValue(), '  the footer links work ', 'a failure keeps the form');
      fake.commands.kestrum_lite_approve_plan = null;
      await approve.click();
      await until(() => fake.argsOf('kestrum_lite_runs').length === runs + 1, 'the list read again');
      assert.deepEqual(fake.argsOf('kestrum_lite_approve_plan').at(-1), { runId: `${REPO}#L-2`, plan: '1. Fix both links', uac: ['the footer links work'] });
      await form.getByLabel('Reason for rejecting').fill(' out of scope ');
      await form.getByRole('button', { name: 'Reject' }).click();
      await until(() => fake.argsOf('kestrum_lite_reject_plan').length === 1, 'the rejection sent');
      assert.deepEqual(fake.argsOf('kestrum_lite_reject_plan'), [{ runId: `${REPO}#L-2`, reason: 'out of scope' }]);
      // Cancel while waiting; a refusal is told as such.
      fake.commands.kestrum_lite_cancel = { reject: 'No such run.' };
      await liteRun(page, 'L-2').getByRole('button', { name: 'Cancel L-2' }).click();
      await liteRun(page, 'L-2').getByText('Could not cancel: No such run.').waitFor();
    });
  });

  test('push, then open the request: each shows its progress, the run comes back in place, the request opens in the browser', async () => {
    const pushed = { ...COMMITTED, pushed: COMMIT };
    const opened = { ...pushed, request_url: 'https://github.example/ada/shop/pull/7' };
    const push = held(pushed);
    const request = held(opened);
    await withWorld({ kestrum_lite_runs: [COMMITTED], kestrum_lite_push: push.answer, kestrum_lite_open_request: request.answer }, async (page, fake) => {
      const row = liteRun(page, 'L-1');
      await row.getByText('You confirm on this computer first.').waitFor();
      await row.getByRole('button', { name: 'Push branch' }).click();
      await row.getByRole('button', { name: 'Pushing…' }).waitFor();
      assert.equal(await row.getByRole('button', { name: 'Pushing…' }).isDisabled(), true);
      push.release();
      await row.getByTestId('git-state').getByText('Pushed to origin. QIR never merges: a person merges the pull request.').waitFor();
      assert.equal(await row.getByRole('button', { name: 'Push branch' }).count(), 0);
      await row.getByRole('button', { name: 'Open pull request' }).click();
      await row.getByRole('button', { name: 'Opening…' }).waitFor();
      request.release();
      const shown = row.getByTestId('request');
      await shown.getByText('Pull request', { exact: true }).waitFor();
      await shown.getByText('https://github.example/ada/shop/pull/7').waitFor();
      assert.equal(await row.getByRole('button', { name: 'Open pull request' }).count(), 0, 'the request exists now');
      await shown.getByRole('button', { name: 'Open the pull request in the browser' }).click();
      await until(() => fake.calls.some((call) => call.name === 'opener.open_url'), 'the opener asked');
      assert.deepEqual(fake.calls.filter((call) => call.name === 'opener.open_url').map((call) => call.args), [{ url: 'https://github.example/ada/shop/pull/7' }]);
      assert.deepEqual(fake.argsOf('kestrum_lite_push'), [{ runId: `${REPO}#L-1` }]);
      assert.deepEqual(fake.argsOf('kestrum_lite_open_request'), [{ runId: `${REPO}#L-1` }]);
    });
    // A refused push shows its text; without one the run's own git error shows.
    await withWorld({ kestrum_lite_runs: [{ ...COMMITTED, git_error: 'Not pushed: the remote refused the branch' }], kestrum_lite_push: { reject: 'Not pushed: The password was not accepted' } }, async (page) => {
      const row = liteRun(page, 'L-1');
      await row.getByTestId('git-error').getByText('Not pushed: the remote refused the branch').waitFor();
      await row.getByRole('button', { name: 'Push branch' }).click();
      await row.getByTestId('git-error').getByText('Not pushed: The password was not accepted').waitFor();
      await row.getByRole('button', { name: 'Push branch' }).waitFor();
    });
  });
});

describe('the jobs', () => {
  test('job events racing the poll: a fetch adds only new ids and never undoes an event', async () => {
    await withWorld(
      { get_pending_jobs: [listedJob('j1', { status: 'executing', prompt: 'Write the report' })] },
      async (page, fake) => {
        await jobCard(page, 'j1').getByText('Running').waitFor();
        await pauseClock(page);
        const poll = held([listedJob('j1', { status: 'executing', prompt: 'Write the report' }), listedJob('j2', { status: 'pending' }), listedJob('j9', { status: 'pending', prompt: 'Live job' })]);
        fake.commands.get_pending_jobs = poll.answer;
        await page.clock.runFor(15_000);
        await until(() => fake.argsOf('get_pending_jobs').length === 2, 'the poll sent');
        fake.emit('qir-job-progress', { id: 'j1', status: 'executing', response_text: 'Half of the report' });
        fake.emit('qir-job-completed', { id: 'j1', response_text: 'The whole report.' });
        fake.emit('qir-job-received', { id: 'j9', prompt: 'Live job', job_type: 'chat', client_slug: '', requires_approval: false, created_at: new Date().toISOString(), origin: 'phone' });
        await jobCard(page, 'j1').getByText('The whole report.').waitFor();
        poll.release();
        await jobCard(page, 'j2').getByText('Queued').waitFor();
        assert.match(await jobCard(page, 'j1').textContent(), /^Done.*The whole report\./, 'the older list did not bring j1 back to running');
        assert.match(await jobCard(page, 'j9').textContent(), /^Running.*From your phone · end-to-end encrypted/);
        fake.emit('qir-job-failed', { id: 'j9', error_message: 'The engine stopped.' });
        await jobCard(page, 'j9').getByTestId('job-error').getByText('The engine stopped.').waitFor();
        // Cancel an active job: the status follows once the back end took it.
        await jobCard(page, 'j2').getByRole('button', { name: 'Cancel job j2' }).click();
        await jobCard(page, 'j2').getByText('Cancelled').waitFor();
        assert.deepEqual(fake.argsOf('cancel_job'), [{ jobId: 'j2' }]);
      },
      { clock: true },
    );
  });

  test("the banner's tones, \"Check now\" and \"Clear finished\"", async () => {
    const jobs = [listedJob('a', { status: 'executing' }), listedJob('b', { status: 'completed' })];
    await withWorld({ get_pending_jobs: () => jobs }, async (page, fake) => {
      const banner = page.getByTestId('mobile-job-status');
      await banner.getByText('1 mobile job in progress').waitFor();
      assert.equal(await banner.getAttribute('class'), 'qir-workflow-closure is-neutral is-default');
      jobs.push(listedJob('c', { status: 'failed', error_message: 'boom' }));
      await banner.getByRole('button', { name: 'Check now' }).click();
      await banner.getByText('1 mobile job failed').waitFor();
      assert.equal(await banner.getAttribute('class'), 'qir-workflow-closure is-attention is-default');
      assert.equal(fake.argsOf('get_pending_jobs').length, 2);
      await page.getByTestId('jobs-view').locator('header').getByRole('button', { name: 'Clear finished' }).click();
      await jobCard(page, 'b').waitFor({ state: 'detached' });
      assert.deepEqual(await page.getByTestId('job-card').evaluateAll((cards) => cards.map((c) => c.dataset.jobId)), ['a']);
      await banner.getByText('1 mobile job in progress').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Clear finished' }).count(), 0);
      fake.emit('qir-job-completed', { id: 'a', response_text: 'ok' });
      await banner.getByText('The desktop worker is ready').waitFor();
      assert.equal(await banner.getAttribute('class'), 'qir-workflow-closure is-ready is-default');
    });
  });

  test('10,000 jobs are listed in a windowed list, and the last one is reached by scrolling', async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => listedJob(`job-${i}`, { status: 'completed', prompt: `Finished job number ${i}` }));
    await withWorld({ get_pending_jobs: many }, async (page) => {
      const list = page.getByTestId('jobs-finished');
      await list.getByTestId('job-card').first().waitFor();
      assert.ok((await list.getByTestId('job-card').count()) < 60, 'only the rows in view are drawn');
      await list.evaluate((box) => (box.scrollTop = box.scrollHeight));
      await jobCard(page, 'job-9999').getByText('Finished job number 9999').waitFor();
      assert.equal(await jobCard(page, 'job-0').count(), 0);
    });
  });
});

describe('deployments', () => {
  test('the default address is saved without the owner check; another address waits for it; "Saved" shows for 2.5 seconds', async () => {
    await withWorld(
      {},
      async (page, fake) => {
        const card = page.getByTestId('deployments-card');
        await card.getByRole('button', { name: 'Set up' }).click();
        const address = card.getByLabel('Deploy service URL');
        assert.equal(await address.inputValue(), 'http://127.0.0.1:65432');
        assert.equal(await card.getByLabel(/^API token/).getAttribute('placeholder'), 'Token for the deployment API');
        await pauseClock(page);

        const first = held(null);
        fake.commands.set_deployer_config = first.answer;
        await card.getByLabel(/^API token/).fill('  deploy-token-1 ');
        await card.getByRole('button', { name: 'Save' }).click();
        await until(() => fake.argsOf('set_deployer_config').length === 1, 'the save sent');
        assert.equal(await page.getByTestId('device-check-banner').count(), 0, 'the default needs no owner check');
        first.release();
        await card.getByText('Saved', { exact: true }).waitFor();
        assert.deepEqual(fake.argsOf('set_deployer_config'), [{ url: 'http://127.0.0.1:65432', token: 'deploy-token-1' }]);
        assert.equal(await card.getByLabel(/^API token/).inputValue(), '');
        await until(() => fake.argsOf('get_deployer_config').length === 2, 'the configuration read again');
        await page.clock.runFor(2_400);
        // A render the timers asked for comes after them: the page is looked at once it has run.
        await fake.settled(page);
        assert.equal(await card.getByText('Saved', { exact: true }).count(), 1);
        await page.clock.runFor(200);
        await card.getByText('Saved', { exact: true }).waitFor({ state: 'detached' });

        const second = held(null);
        fake.commands.set_deployer_config = second.answer;
        fake.commands.get_deployer_config = { url: 'https://deploy.example.com', has_token: true };
        await address.fill('  https://deploy.example.com ');
        await card.getByRole('button', { name: 'Save' }).click();
        await page.getByTestId('device-check-banner').getByText('Waiting for your password to send deploys to https://deploy.example.com.').waitFor();
        second.release();
        await page.getByTestId('device-check-banner').waitFor({ state: 'detached' });
        assert.deepEqual(fake.argsOf('set_deployer_config').at(-1), { url: 'https://deploy.example.com', token: null }, 'an empty token keeps the stored one');
        await card.getByText('Enabled').waitFor();
        await card.getByRole('button', { name: 'Close' }).click();
        await card.getByText('Queue "Deploy config <id>" from QIR Mobile and this desktop runs it and streams the log back.').waitFor();
        await card.getByRole('button', { name: 'Change' }).click();
        await card.getByText('(stored — leave blank to keep it)').waitFor();
        assert.equal(await card.getByLabel(/^API token/).getAttribute('placeholder'), '••••••••');
      },
      { clock: true },
    );
  });

  test('a refused save is a blocking alert "Could not save: …", and both fields keep what was typed', async () => {
    await withWorld({ set_deployer_config: { reject: 'Not changed: The password was not accepted (Authentication failure)' } }, async (page) => {
      const alerts = [];
      page.on('dialog', (dialog) => {
        alerts.push(dialog.message());
        void dialog.accept();
      });
      const card = page.getByTestId('deployments-card');
      await card.getByRole('button', { name: 'Set up' }).click();
      await card.getByLabel('Deploy service URL').fill('https://deploy.example.com');
      await card.getByLabel(/^API token/).fill('secret-token');
      await card.getByRole('button', { name: 'Save' }).click();
      await until(() => alerts.length === 1, 'the alert shown');
      assert.deepEqual(alerts, ['Could not save: Not changed: The password was not accepted (Authentication failure)']);
      assert.equal(await card.getByLabel('Deploy service URL').inputValue(), 'https://deploy.example.com');
      assert.equal(await card.getByLabel(/^API token/).inputValue(), 'secret-token');
      assert.equal(await card.getByText('Saved', { exact: true }).count(), 0);
    });
  });
});
