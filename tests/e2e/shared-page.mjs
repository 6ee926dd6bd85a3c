// One page and one fake bridge that a walk file's tests take turns on, instead of a browser
// context, a fake and a page load each. A load starts the whole interface afresh: about six
// times the processor time of a route change through the interface's router, and about one and
// a half times a load of the same page from the same fake, which keeps the compiled scripts.
// A turn reaches its route in the page when the page can stay: it shows the interface signed in
// and in the theme asked for, its local storage is as the last turn found it, no answer of the
// last turn is still held (a held request would keep one of the browser's few connections to
// the fake), no command the new world answers was "not available yet" to it, the last turn
// changed nothing the start-up read (STARTUP_WRITES), and the turn did not ask for a load;
// otherwise it loads the page again on cleared storage, as a fresh context would have it. A
// file whose views keep what they read in the page's stores, or whose worlds start up
// differently, asks for a load at each turn: it still saves the context and the scripts.
import { startFakeBridge } from './fake-bridge.mjs';
import { guardLoopback, routeInPage, watchProblems } from './view-checks.mjs';

// Commands whose change the interface's start-up stores keep (the settings, the workspaces, the
// sites): after a turn that called one, the page no longer shows what the next world starts with.
const STARTUP_WRITES = new Set(['change_security_setting', 'save_qir_settings', 'save_workspaces', 'site_connected_add', 'site_connected_remove', 'site_set_active', 'set_active_client']);
// A start-up itself records the client and site it made active, once each: the same world's
// next start-up would choose them again.
const STARTUP_CHOICES = ['set_active_client', 'site_set_active'];

/**
 * `between`: a route whose view reads nothing a test stages, shown between two turns so that
 * the next turn's view starts afresh; `ready` is the test id it shows once drawn.
 */
export async function startSharedPage(browser, { dist, viewport, between = { path: '/help', ready: 'help-view' } }) {
  const fake = await startFakeBridge({ dist });
  const context = await browser.newContext({ viewport });
  // The page's listeners stay for its life: each turn's problems land in that turn's list.
  let problems = [];
  const allowed = [];
  const sink = { push: (line) => problems.push(line) };
  await guardLoopback(context, sink);
  async function newPage() {
    const made = await context.newPage();
    watchProblems(made, sink, allowed);
    return made;
  }
  let page = await newPage();
  // The page's local storage as the last turn began.
  let storedAtTurn;
  let loadedAtTurn = false;

  /** The theme and local storage of the page, or null off the interface (at first, or signed out). */
  const pageState = () =>
    page.evaluate((origin) => {
      if (location.origin !== origin || location.pathname === '/login') return null;
      return { theme: document.documentElement.getAttribute('data-theme'), stored: JSON.stringify(Object.entries(localStorage).sort()) };
    }, fake.origin);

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

  /**
   * Leaves the last turn's page for the fake's blank one. A navigation that turn began (to an
   * address off loopback, which the browser answers with its error page) may still land and
   * interrupt this one: the page is then replaced by a new one.
   */
  async function leaveForBlank() {
    try {
      await page.goto(`${fake.origin}/blank`);
    } catch (error) {
      if (!/interrupted by another navigation/.test(String(error))) throw error;
      await page.close();
      page = await newPage();
      await page.goto(`${fake.origin}/blank`);
    }
  }

  async function canStay(world, theme) {
    const next = (world ?? fake).commands;
    if (fake.unanswered() > 0) return false;
    const writes = fake.calls.filter((call) => STARTUP_WRITES.has(call.name)).map((call) => call.name);
    if (loadedAtTurn) for (const choice of STARTUP_CHOICES) if (writes.includes(choice)) writes.splice(writes.indexOf(choice), 1);
    if (writes.length > 0 || [...fake.unbuilt].some((name) => name in next)) return false;
    const state = await pageState();
    return state !== null && state.theme === theme && state.stored === storedAtTurn;
  }

  return {
    fake,
    context,
    /** Hands the test `world`'s tables ahead of its visit (the fake's stage). */
    stage(world) {
      fake.stage(world);
      return fake;
    },
    /**
     * Gives the fake `world` (startFakeBridge's options but `dist`) and shows `path` in
     * `theme`. Without a world the fake keeps the last turn's, its state and its calls, as a
     * second page on one fake would (a walk's other theme). `load` asks for a page loaded
     * afresh: a turn whose world starts up differently from the last, or that needs the
     * page's stores as a start leaves them; `size` is the window's for this turn. Answers the
     * page and this turn's list of problems. A test that changes the world's tables before its
     * visit has them handed over first (stage).
     */
    async visit(world, path, { theme = 'light', allowed: lines = [], load = false, size = viewport } = {}) {
      const stays = !load && (await canStay(world, theme));
      if (stays) await leave();
      else await leaveForBlank();
      // A late line of the last turn is that turn's, not this one's.
      problems = [];
      allowed.splice(0, allowed.length, ...lines);
      await page.setViewportSize(size);
      if (stays) {
        if (world) fake.reset(world);
        await routeInPage(page, path);
      } else {
        fake.unbuilt.clear();
        if (world) fake.reset(world);
        await page.evaluate((choice) => {
          localStorage.clear();
          sessionStorage.clear();
          localStorage.setItem('qir_theme', choice);
        }, theme);
        await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
      }
      storedAtTurn = (await pageState())?.stored;
      loadedAtTurn = !stays;
      return { page, problems, fake };
    },
    async close() {
      await context.close();
      await fake.close();
    },
  };
}
