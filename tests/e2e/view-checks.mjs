// The checks every browser walk of a view shares: axe's WCAG 2.1 A and AA rules, screenshots
// kept for review, and the page errors and console errors that fail a walk.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const { chromium } = createRequire(new URL('../../ui/package.json', import.meta.url))('playwright-core');

// Every request for an address off loopback goes to a proxy where nobody listens, so it fails
// inside the browser and nothing leaves the machine: the rule replaces Chromium's own list of
// addresses that skip a proxy, which would also let link-local ones through.
const LOOPBACK_ONLY = ['--proxy-server=http://127.0.0.1:9', '--proxy-bypass-list=<-loopback>;127.0.0.1;localhost;[::1]'];

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...LOOPBACK_ONLY];

// Chromium's headless shell: the same Blink and V8 as Debian's Chromium without the browser's
// own windows and services, which were about two fifths of a walk's processor time.
export const CHROMIUM_PATH = process.env.QIR_CHROMIUM ?? '/usr/bin/chromium-headless-shell';

/** The browser a walk drives, with every address but loopback kept out. */
export function launchChromium() {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
}

// Axe's source, read once per walk: it is 650 KB, and a walk checks a dozen pages.
let axeSource = null;

/** Gives the page axe, unless an earlier check of the same page (its other theme) did. */
async function giveAxe(page, require) {
  axeSource ??= readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe?.run === 'function'))) await page.evaluate(axeSource);
}

/** Axe's WCAG 2.1 A and AA rules on the whole page; `require` resolves axe-core from ui/. */
export async function checkAccessibility(page, require, where) {
  await giveAxe(page, require);
  await entrancesEnded(page);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(violations, [], `axe on ${where}`);
}

/**
 * Waits until the page's animations that end have ended: a toast fades in over a quarter of a
 * second, and its text measured halfway fails the contrast rule. Endless ones (a spinner) are
 * left running. Bounded: an animation whose timeline stands still must not hold the walk.
 */
async function entrancesEnded(page) {
  const ended = page.evaluate(() =>
    Promise.allSettled(
      document
        .getAnimations()
        .filter((animation) => animation.playState === 'running' && Number.isFinite(animation.effect?.getComputedTiming().endTime))
        .map((animation) => animation.finished),
    ),
  );
  let timer;
  const limit = new Promise((done) => {
    timer = setTimeout(done, 10_000);
  });
  // A page closed meanwhile ends the wait; what axe then finds is the walk's answer.
  await Promise.race([ended.catch(() => {}), limit]);
  clearTimeout(timer);
}

/**
 * Axe's rules on the page's landmarks and heading levels (best practice, not WCAG): one main
 * region at the top level, no two landmarks of a kind with one name, no skipped heading level.
 */
export async function checkStructure(page, require, where) {
  await giveAxe(page, require);
  const violations = await page.evaluate(async () => {
    const rules = window.axe.getRules(['best-practice']).map((rule) => rule.ruleId).filter((id) => id.startsWith('landmark-') || id === 'heading-order');
    const result = await window.axe.run(document, { runOnly: { type: 'rule', values: rules } });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(violations, [], `landmarks and headings on ${where}`);
}

/** Both checks above from one pass of axe (axeViolations below), for a page that is asked both. */
export async function checkAccessibilityAndStructure(page, require, where) {
  const { accessibility, structure } = await axeViolations(page, require);
  assert.deepEqual(accessibility, [], `axe on ${where}`);
  assert.deepEqual(structure, [], `landmarks and headings on ${where}`);
}

// The WCAG levels axe checks: 2.0 and 2.1, A and AA.
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

/**
 * The two checks above in one pass of axe, for a walk that asks both of many pages: a run's
 * set-up walks the whole page, and is most of what a run costs. Answers each check's
 * violations as that check lists them.
 */
export async function axeViolations(page, require) {
  await giveAxe(page, require);
  await entrancesEnded(page);
  return page.evaluate(async (tags) => {
    const structure = window.axe.getRules(['best-practice']).map((rule) => rule.ruleId).filter((id) => id.startsWith('landmark-') || id === 'heading-order');
    // A rule switched on by name runs beside those of the levels asked for.
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, rules: Object.fromEntries(structure.map((id) => [id, { enabled: true }])) });
    const listed = (v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`;
    return {
      accessibility: result.violations.filter((v) => v.tags.some((tag) => tags.includes(tag))).map(listed),
      structure: result.violations.filter((v) => structure.includes(v.id)).map(listed),
    };
  }, WCAG_TAGS);
}

/**
 * What does not fit the window: the page scrolling sideways; a tab, heading or control of the
 * view (inside main) that runs past the window's sides, is cut off by a box that clips it or
 * spills out of its region;
 * a tab below the window's bottom before any scrolling; a control in the window that another
 * part of the view covers; and two of the view's regions drawn over each other. An element not drawn (no box, or a one-pixel screen-reader label) is skipped.
 */
export function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    const height = document.documentElement.clientHeight;
    const name = (el) => {
      const label = el.getAttribute('aria-label') || el.textContent?.replace(/\s+/g, ' ').trim().slice(0, 40) || el.getAttribute('placeholder') || '';
      return `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[role=${el.getAttribute('role')}]` : ''} "${label}"`;
    };
    const scroller = document.scrollingElement;
    if (scroller.scrollWidth > scroller.clientWidth + 1) problems.push(`the page scrolls sideways (${scroller.scrollWidth} px in ${scroller.clientWidth})`);
    // A box that clips its content, or a region (which draws nothing past its sides that fits).
    const REGION = 'main, aside, nav, section[aria-label], section[aria-labelledby], [role=region]';
    const clipperOf = (el, box) => {
      for (let up = el.parentElement; up; up = up.parentElement) {
        if (getComputedStyle(up).overflowX === 'visible' && !up.matches(REGION)) continue;
        const bounds = up.getBoundingClientRect();
        if (box.left < bounds.left - 1 || box.right > bounds.right + 1) return up;
      }
      return null;
    };
    const main = document.querySelector('main');
    const shown = [...document.querySelectorAll('[role=tab]'), ...(main ? main.querySelectorAll('h1, h2, h3, button, a[href], input, select, textarea, [role=tab]') : [])];
    for (const el of new Set(shown)) {
      const box = el.getBoundingClientRect();
      if (box.width <= 1 || box.height <= 1) continue;
      if (box.left < -1 || box.right > width + 1) problems.push(`${name(el)} runs past the window (${Math.round(box.left)} to ${Math.round(box.right)} of ${width})`);
      const clipper = clipperOf(el, box);
      if (clipper) problems.push(`${name(el)} is cut off by or spills out of ${name(clipper)}`);
      if (el.getAttribute('role') === 'tab' && box.bottom > height + 1) problems.push(`${name(el)} is below the window (${Math.round(box.bottom)} of ${height})`);
      // Another part of the view drawn on top of the control's middle hides it from the pointer.
      const [x, y] = [box.left + box.width / 2, box.top + box.height / 2];
      if (x < 0 || x >= width || y < 0 || y >= height) continue;
      const top = document.elementFromPoint(x, y);
      if (top && main.contains(top) && !el.contains(top) && !top.contains(el)) problems.push(`${name(el)} is covered by ${name(top)}`);
    }
    const regions = main ? [...main.querySelectorAll('main, aside, section[aria-label], section[aria-labelledby], [role=region]')] : [];
    for (let i = 0; i < regions.length; i++) {
      for (let j = i + 1; j < regions.length; j++) {
        const [a, b] = [regions[i], regions[j]];
        if (a.contains(b) || b.contains(a)) continue;
        const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
        const across = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        const down = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (across > 1 && down > 1) problems.push(`${name(a)} and ${name(b)} are drawn over each other`);
      }
    }
    return problems;
  });
}

/**
 * Asserts that the element draws a focus ring: a solid outline of at least 2 px or a box shadow,
 * in a colour other than the page's background, not merely a changed border colour.
 */
export async function assertFocusRing(locator, where) {
  const ring = await locator.evaluate((node) => {
    const style = getComputedStyle(node);
    return { outlineStyle: style.outlineStyle, outlineWidth: parseFloat(style.outlineWidth), outlineColor: style.outlineColor, boxShadow: style.boxShadow };
  });
  const outlined = ring.outlineStyle !== 'none' && ring.outlineWidth >= 2 && !/rgba\(.*,\s*0\)$/.test(ring.outlineColor);
  assert.ok(outlined || ring.boxShadow !== 'none', `${where} shows a focus ring (${JSON.stringify(ring)})`);
}

/**
 * Walks the page with Tab from its top and returns each stop that shows no focus ring: neither
 * the focused element nor the box drawn for it (a card around a hidden radio, a field's shell)
 * has a solid outline of 2 px or more or a box shadow. Stops when the focus comes back round or
 * leaves the page, or after `limit` presses.
 */
export async function focusWalkProblems(page, limit = 200) {
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    window.getSelection()?.removeAllRanges();
    // Tab goes on from where the focus last was, which a route change leaves inside the view
    // gone: a mark focused at the page's top and taken away puts the start back there.
    const mark = document.createElement('span');
    mark.tabIndex = -1;
    document.body.prepend(mark);
    mark.focus();
    mark.remove();
  });
  const problems = [];
  const seen = new Set();
  for (let press = 0; press < limit; press++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const ringed = (node) => {
        const style = getComputedStyle(node);
        const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
        return outline || style.boxShadow !== 'none';
      };
      let shown = false;
      for (let node = el, up = 0; node && up < 4 && !shown; node = node.parentElement, up++) shown = ringed(node);
      const label = el.getAttribute('aria-label') || el.textContent?.replace(/\s+/g, ' ').trim().slice(0, 40) || el.getAttribute('placeholder') || el.getAttribute('name') || '';
      const path = [];
      for (let node = el; node && node !== document.body; node = node.parentElement) path.push(`${node.tagName}${[...node.parentElement?.children ?? []].indexOf(node)}`);
      return { key: path.join('<'), what: `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[role=${el.getAttribute('role')}]` : ''}${el.getAttribute('type') ? `[type=${el.getAttribute('type')}]` : ''} "${label}"`, shown };
    });
    if (stop === null || seen.has(stop.key)) break;
    seen.add(stop.key);
    if (!stop.shown) problems.push(`${stop.what} shows no focus ring`);
  }
  return problems;
}

/** Saves a screenshot as `<artifacts>/<name>.png`; without an artifacts folder it does nothing. */
export async function shot(page, artifacts, name) {
  if (!artifacts) return;
  mkdirSync(artifacts, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

/**
 * Collects the page's errors and console errors into `problems`. `allowed` lists patterns of
 * console lines a test provokes on purpose (the browser's network line for a refusal).
 */
export function watchProblems(page, problems, allowed = []) {
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    if (allowed.some((pattern) => pattern.test(text))) return;
    // The browser's line for a failed request names no request: the address says which.
    const where = text.startsWith('Failed to load resource') ? message.location().url : '';
    problems.push(`console error: ${text}${where ? ` (${new URL(where).pathname})` : ''}`);
  });
  return problems;
}

/** The browser's own line for a command the back end refused (status 400). */
export const REFUSAL_NETWORK_LINE = /Failed to load resource: the server responded with a status of 400/;

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

/** True for an address the page may reach in a test: loopback, or one that needs no network. */
export function staysOnLoopback(address) {
  const url = new URL(address);
  if (url.protocol === 'data:' || url.protocol === 'blob:' || url.protocol === 'about:') return true;
  return LOOPBACK_HOSTS.has(url.hostname);
}

/**
 * Records in `problems` every request of the context's pages for an address off loopback, so
 * the walk that made it fails; the browser itself refuses them (CHROMIUM_ARGS). Watching the
 * requests instead of holding each one for a verdict spares the browser and this process a
 * round trip per request: a tenth of a page load's processor time.
 */
export async function guardLoopback(context, problems) {
  context.on('request', (request) => {
    const address = request.url();
    if (!staysOnLoopback(address)) problems.push(`left loopback: ${address}`);
  });
  return problems;
}

/**
 * Stops the page's clock (installed with `page.clock.install()`) about a second from now, so
 * no timer of the page runs until the test moves the clock. The moment is read from the page
 * first; on a loaded machine that moment can pass before the clock is reached, and Playwright
 * refuses to go back, so the margin grows until the pause takes.
 */
export async function pauseClock(page) {
  for (let margin = 1000; ; margin *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + margin);
      return;
    } catch (error) {
      if (margin >= 16_000 || !/fast-forward to the past/.test(String(error))) throw error;
    }
  }
}

/**
 * Shows the page in `theme` the way the header's button does, unless it shows it already: a
 * walk checks its second theme on the page it has, instead of loading the view again.
 */
export async function showTheme(page, theme) {
  const shown = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if ((await shown()) === theme) return;
  await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
  await page.waitForFunction((wanted) => document.documentElement.getAttribute('data-theme') === wanted, theme);
}

/**
 * Moves the page to `path` through the interface's own router, as a link inside it does,
 * without loading the page again: a load starts the whole interface afresh, about ten times
 * the processor time of a route change.
 */
export async function routeInPage(page, path) {
  await page.evaluate((to) => {
    window.history.pushState({}, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}
