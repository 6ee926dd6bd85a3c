// One page and one fake bridge that a walk file's tests take turns on, instead of a browser
// context, a fake and a page load each. A load starts the whole interface afresh: about six
// times the processor time of a route change through the interface's router, and about one and
// a half times a load of the same page from the same fake, which keeps the compiled scripts.
// A turn reaches its route in the page when the page can stay: it shows the interface signed in
// and in the theme asked for, no answer of the last turn is still held (a held request would
// keep one of the browser's few connections to the fake), no command the new world answers was
// "not available yet" to it, its start-up answers (`boot`) are those the page started with and
// the last turn changed none of them (STARTUP_WRITES), and the turn did not ask for a load; otherwise it loads the page again on cleared storage, as a
// fresh context would have it.
import { startFakeBridge } from './fake-bridge.mjs';
import { guardLoopback, routeInPage, watchProblems } from './view-checks.mjs';

// Commands whose change the interface's start-up stores keep (the settings, the workspaces, the
// sites): after a turn that called one, the page no longer shows what the next world starts with.
const STARTUP_WRITES = new Set(['change_security_setting', 'save_qir_settings', 'save_workspaces', 'site_connected_add', 'site_connected_remove', 'site_set_active', 'set_active_client']);

/**
 * `between`: a route whose view reads nothing a test stages, shown between two turns so that
 * the next turn's view starts afresh; `ready` is the test id it shows once drawn.
 */
export async function startSharedPage(browser, { dist, viewport, between = { path: '/help', ready: 'help-view' } }) {
  const fake = await startFakeBridge({ dist });
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  // The page's listeners stay for its life: each turn's problems land in that turn's list.
  let problems = [];
  const allowed = [];
  const sink = { push: (line) => problems.push(line) };
  watchProblems(page, sink, allowed);
  await guardLoopback(context, sink);

  let startedWith;

  /** The theme the page shows, or null off the interface (at first, or signed out). */
  const shownTheme = () =>
    page.evaluate((origin) => (location.origin === origin && location.pathname !== '/login' ? document.documentElement.getAttribute('data-theme') : null), fake.origin);

  /** Leaves the last turn's view for `between`, once every request it began has landed. */
  async function leave() {
    await routeInPage(page, between.path);
    await page.getByTestId(between.ready).waitFor();
    // Effects run after the view is drawn: their requests start within two frames.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await fake.settled(page);
    // A toast outlives its view and would stand in for the next turn's.
    const dismiss = page.getByRole('button', { name: 'Dismiss notification' });
    while ((await dismiss.count()) > 0) await dismiss.first().click();
  }

  return {
    fake,
    page,
    context,
    /**
     * Gives the fake `world` (startFakeBridge's options but `dist`) and shows `path` in
     * `theme`. Without a world the fake keeps the last turn's, its state and its calls, as a
     * second page on one fake would (a walk's other theme). `boot` names what the world's
     * start-up answers (the stored settings, the account) where a file's worlds differ in it:
     * the interface's stores keep what they read then. `load` asks for a page loaded afresh:
     * a turn that counts what a start-up reads, or needs an app-wide store as a start leaves
     * it. Answers the page and this turn's list of problems; the fake answers from `world`
     * from here on, so a test changes its tables after its visit.
     */
    async visit(world, path, { theme = 'light', allowed: lines = [], boot = null, load = false } = {}) {
      const next = world?.commands ?? fake.commands;
      const stays =
        !load &&
        JSON.stringify(boot) === startedWith &&
        !fake.calls.some((call) => STARTUP_WRITES.has(call.name)) &&
        fake.unanswered() === 0 &&
        ![...fake.unbuilt].some((name) => name in next) &&
        (await shownTheme()) === theme;
      if (stays) await leave();
      await page.setViewportSize(viewport);
      // A late line of the last turn is that turn's, not this one's.
      problems = [];
      allowed.splice(0, allowed.length, ...lines);
      if (stays) {
        if (world) fake.reset(world);
        await routeInPage(page, path);
      } else {
        await page.goto(`${fake.origin}/blank`);
        problems = [];
        fake.unbuilt.clear();
        if (world) fake.reset(world);
        await page.evaluate((choice) => {
          localStorage.clear();
          sessionStorage.clear();
          localStorage.setItem('qir_theme', choice);
        }, theme);
        await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
        startedWith = JSON.stringify(boot);
      }
      return { page, problems, fake };
    },
    async close() {
      await context.close();
      await fake.close();
    },
  };
}
