// Every route against the real program (run by qir_chat_e2e: headless, signed in to the fake
// account service), at 1280x900 and 800x600 in both themes: its tabs, headings and controls
// inside the window and not cut off, its regions not drawn over each other, axe's WCAG rules
// and its landmark and heading-order rules clean. Screenshots of each in the artifacts folder
// as views-<route>-<width>-<theme>.png. The shipped packs' cards draw their icons. A part's
// tests share one page, loaded once; each route is reached through the interface's router and
// judged in both themes.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, beforeEach, test } from 'node:test';
import { callProgram } from './program-bridge.mjs';
import { assertFocusRing, axeViolations, launchChromium, focusWalkProblems, guardLoopback, layoutProblems, REFUSAL_NETWORK_LINE, routeInPage, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

const address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp)');

// Each route, and each tab a user reaches by the address (the views' own tab parameter).
const SETTINGS_TABS = ['general', 'profile', 'apps', 'engine', 'cloud', 'integrations', 'mcp', 'privacy', 'features', 'packs', 'diagnostics'];
const CONNECTION_TABS = ['servers', 'apps', 'integrations', 'webhooks', 'permissions'];
const ROUTES = [
  '/',
  '/dashboard',
  '/leads',
  '/clients',
  '/intelligence',
  '/automations',
  '/reports',
  '/code',
  '/farm',
  '/space',
  '/jobs',
  ...CONNECTION_TABS.map((tab) => `/connections?tab=${tab}`),
  '/help',
  ...SETTINGS_TABS.map((tab) => `/settings?tab=${tab}`),
  '/admin/analytics',
  '/admin/outcomes',
  '/admin/status',
  '/admin/tools',
  '/admin/memory',
  '/admin/conversations',
  '/developer',
];
const WIDE = { width: 1280, height: 900 };
const NARROW = { width: 800, height: 600 };
// The walk runs as three parts, each its own test entry, so that each ends well within its time
// on a loaded machine: "wide" and "narrow" walk every route at one size, "keys" the keyboard.
const PART = process.env.QIR_VIEWS_PART ?? 'all';
const inPart = (part) => PART === 'all' || PART === part;

let browser;
let page;
// What the page reported (errors, requests off loopback) since the current test began.
const problems = [];
// The page's commands on their way.
const pending = new Set();

async function until(check, what, tries = 600) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.fail(`never happened: ${what}`);
}

/**
 * Waits until none of the page's commands has been on its way for ten checks in a row; a page
 * that never goes quiet within a minute fails the walk, naming the commands still out.
 */
async function quiet() {
  let still = 0;
  for (let check = 0; still < 10; check++) {
    if (check === 1200) assert.fail(`the page never went quiet: ${[...pending].map((request) => new URL(request.url()).pathname).join(', ')}`);
    await new Promise((done) => setTimeout(done, 50));
    still = pending.size === 0 ? still + 1 : 0;
  }
}

/** The part's one page: its tests walk the same page, each at the size it names. */
async function openPage(size) {
  const context = await browser.newContext({ viewport: size });
  await guardLoopback(context, problems);
  page = await context.newPage();
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE]);
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/ipc/')) pending.add(request);
  });
  page.on('requestfinished', (request) => pending.delete(request));
  page.on('requestfailed', (request) => pending.delete(request));
}

/**
 * Reaches `route` through the router and waits until its view has taken the last one's place:
 * the router renders a change as a transition, which keeps the last view on the page until the
 * new one is ready. A route of the same view shows its tab, the view's root staying in place.
 */
async function routeTo(route) {
  await page.evaluate(() => {
    for (const child of document.querySelector('main').children) child.dataset.walkLeft = '';
  });
  await routeInPage(page, route);
  const tab = new URL(route, 'http://127.0.0.1').searchParams.get('tab');
  await page.waitForFunction(
    (wanted) => {
      const main = document.querySelector('main');
      if (main.children.length > 0 && ![...main.children].some((child) => 'walkLeft' in child.dataset)) return true;
      return wanted !== null && Boolean(document.querySelector('[role=tab][aria-selected=true]')?.id.endsWith(`-tab-${wanted}`));
    },
    tab,
    { timeout: 20000 },
  );
}

/**
 * Shows `route` and waits for its content. The part's first route is loaded afresh, as a user
 * opening its address does; the others are reached through the interface's own router, as its
 * links do, for a tenth of a load's processor time.
 */
async function openRoute(route) {
  const url = new URL(address);
  if (new URL(page.url()).origin !== url.origin) {
    await page.goto('about:blank');
    // What the last route left on its way is of a page gone.
    pending.clear();
    await page.goto(`${url.origin}${route}${url.hash}`, { waitUntil: 'load' });
  } else {
    await routeTo(route);
  }
  await page.getByRole('main').locator('h1, h2').first().waitFor({ timeout: 20000 });
  await quiet();
  // A reply shows once the page has drawn it: the checks judge the view with its content, not
  // its loading stand-ins (a column of stand-ins scrolls with nothing in it to focus).
  await until(async () => (await page.getByTestId('placeholders').count()) === 0, `${route} without its loading stand-ins`);
  await page.evaluate(() => document.fonts.ready);
}

const shownTheme = () => page.evaluate(() => document.documentElement.dataset.theme);

/**
 * Shows the page in `theme` through the header's own button: the choice is kept with the
 * preferences in the back end, which the page reads over what this browser stored.
 */
async function useTheme(theme) {
  if ((await shownTheme()) !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
  await until(async () => (await shownTheme()) === theme, `the ${theme} theme`);
}

const shotName = (route, size, theme) => `views-${route.replace(/^\//, '').replace(/[^a-z0-9]+/gi, '-') || 'chat'}-${size.width}-${theme}`;

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}
const platform = (path, body) => control('/platform/reply', { path, body });

/** One command of the running program, as the page calls it. */
const call = (command, args) => callProgram(address, command, args);

const ACME = {
  id: 'acme',
  name: 'Acme Corp',
  domain: 'acme.example',
  plan: 'pro',
  products: ['torvan', 'forms'],
  status: 'healthy',
  sites_by_product: { torvan: [{ domain: 'acme.example', name: 'Acme' }], forms: [{ domain: 'acme.example', name: 'Acme' }] },
  product_catalog: [
    { slug: 'torvan', name: 'Torvan Leads', color: '#2563eb' },
    { slug: 'forms', name: 'Forms', color: '#16a34a' },
  ],
};

before(async () => {
  // What the account service holds: one client with two products, so the views that list
  // clients, metrics and product chips have them to lay out.
  await platform('/api/qir/clients/?scope=personal', [{ client: ACME }]);
  await platform('/api/qir/clients/acme/summary/', {
    client: ACME,
    metrics: [
      { label: 'Leads', value: '2', change: 12.5, period: '30d', product: 'torvan' },
      { label: 'Form Submissions', value: '40', change: -3, period: '30d', product: 'forms' },
    ],
    alerts: [{ message: 'Checkout form errors doubled', product: 'forms', timestamp: '2026-12-01T10:00:00Z', severity: 'warning' }],
  });
  await platform('/api/qir/sync/', { activity: [] });
  await platform('/api/qir/insights/', [{ id: 'g1', category: 'opportunity', title: 'Referrals convert best', description: 'Referred leads close twice as often.', product: 'torvan', impact: 'high', suggested_action: 'Ask happy clients for referrals' }]);
  await platform('/api/qir/insights/?client_id=acme', []);
  await platform('/api/qir/leads/?client_id=acme', { leads: [{ id: 'p1', name: 'Ada Lovelace', email: 'ada@acme.example', company: 'Analytical Engines', source: 'website', status: 'new', score: 80, value: 5000, site: 'acme.example', created_at: '2025-03-05 23:30:00' }] });
  await platform('/api/qir/clients/compare/?metric=leads', [{ client_name: 'Acme Corp', leads: 1, id: 'acme' }]);
  // The program's own sync brings the client into its cache, which the views read; its first
  // pass may have run before the replies above were in place, and the next is minutes away.
  await call('sync_now');
  assert.ok((await call('get_clients')).some((client) => client.id === 'acme'), 'the client synced from the account service');
  browser = await launchChromium();
  await openPage(PART === 'narrow' ? NARROW : WIDE);
});

after(async () => {
  await browser?.close();
});

// Each test starts with what the page reported so far cleared: it answers for its own steps.
beforeEach(() => {
  problems.length = 0;
});

for (const [part, size] of [['wide', WIDE], ['narrow', NARROW]]) {
  if (!inPart(part)) continue;
  test(`every route at ${size.width}x${size.height}, in both themes, fits the window, with clean axe, landmarks and headings`, async () => {
    await page.setViewportSize(size);
    const found = [];
    for (const route of ROUTES) {
      await openRoute(route);
      // Both themes on one load: the theme the last route left first, then the other.
      const first = (await shownTheme()) === 'dark' ? 'dark' : 'light';
      for (const theme of [first, first === 'dark' ? 'light' : 'dark']) {
        await useTheme(theme);
        const where = `${route} at ${size.width} px (${theme})`;
        await shot(page, artifacts, shotName(route, size, theme));
        for (const problem of await layoutProblems(page)) found.push(`${route} (${theme}): ${problem}`);
        const { accessibility, structure } = await axeViolations(page, require);
        if (accessibility.length > 0) found.push(`${route}: axe on ${where} ${JSON.stringify(accessibility)}`);
        if (structure.length > 0) found.push(`${route}: landmarks and headings on ${where} ${JSON.stringify(structure)}`);
      }
    }
    assert.deepEqual([...found, ...problems], []);
  });
}

if (inPart('narrow')) test('the dashboard shows its Live context at 800 px too', async () => {
  await page.setViewportSize(NARROW);
  await openRoute('/dashboard');
  const live = page.getByRole('complementary', { name: 'Live context' });
  await live.getByRole('heading', { name: 'Live context' }).waitFor();
  assert.equal(await live.isVisible(), true);
  assert.deepEqual(problems, []);
});

if (inPart('wide')) test('each shipped pack card draws an icon of the set, never the icon name', async () => {
  await page.setViewportSize(WIDE);
  await openRoute('/settings?tab=packs');
  const cards = page.getByTestId('pack-card');
  await until(async () => (await cards.count()) >= 3, 'the shipped packs');
  const icons = await cards.evaluateAll((all) =>
    all.map((card) => {
      const box = card.querySelector('span[aria-hidden="true"]');
      return { pack: card.dataset.pack, svg: box.querySelector('svg')?.getAttribute('class') ?? null, text: box.textContent.trim(), fits: box.scrollWidth <= box.clientWidth };
    }),
  );
  const shipped = { 'git-daily-standup': 'lucide-git-branch', 'summarize-a-folder': 'lucide-folder', 'weekly-report': 'lucide-calendar' };
  for (const [pack, icon] of Object.entries(shipped)) {
    const card = icons.find((entry) => entry.pack === pack);
    assert.ok(card, `the ${pack} card is shown`);
    assert.match(card.svg ?? '', new RegExp(`\\b${icon}\\b`), `${pack} draws ${icon}`);
    assert.equal(card.text, '', `${pack} prints no text in its icon box`);
    assert.ok(card.fits, `${pack}'s icon fits its box`);
  }
  assert.deepEqual(problems, []);
});

if (inPart('keys')) test('a Tab walk through every route shows a focus ring at each stop', async () => {
  await page.setViewportSize(WIDE);
  const found = [];
  for (const route of ROUTES) {
    await openRoute(route);
    for (const problem of await focusWalkProblems(page)) found.push(`${route}: ${problem}`);
  }
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});

if (inPart('keys')) test('the colour-scheme choices are reached with Tab, show their ring and are chosen with the arrows', async () => {
  await page.setViewportSize(WIDE);
  await openRoute('/settings');
  await useTheme('light');
  const group = page.getByRole('radiogroup', { name: 'Application color scheme' });
  // The walk starts at the paragraph just before the choices.
  await group.locator('xpath=preceding-sibling::p[1]').click();
  await page.keyboard.press('Tab');
  const steps = [
    [null, 'light', 'light'],
    ['ArrowRight', 'dark', 'dark'],
    ['ArrowLeft', 'light', 'light'],
  ];
  for (const [key, choice, shown] of steps) {
    if (key) await page.keyboard.press(key);
    const radio = group.getByRole('radio', { name: new RegExp(`^${choice}`, 'i') });
    assert.equal(await radio.evaluate((node) => node === document.activeElement), true, `${key ?? 'Tab'} puts the focus on ${choice}`);
    await until(async () => (await radio.isChecked()) && (await shownTheme()) === shown, `${choice} chosen`);
    await assertFocusRing(radio.locator('xpath=ancestor::label[1]'), `the ${choice} card`);
  }
  assert.deepEqual(problems, []);
});
