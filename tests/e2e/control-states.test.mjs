// How shared controls show their state, in Chromium against the scripted fake bridge, in both
// themes: a pressed filter or order button looks unlike its unpressed neighbours and the look
// moves with the press; a disabled button looks unlike an enabled one of its kind and does not
// answer the pointer's hover. Read from computed styles, not from class names.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/control-states.test.mjs
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { launchChromium, guardLoopback, pauseClock, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';


assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
const THEMES = ['light', 'dark'];
let browser;

before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const CLIENT = { id: 'c1', name: 'Acme', domain: 'acme.example', status: 'healthy', sites_by_product: {} };
const REPORT_WORLD = {
  get_clients: [CLIENT],
  set_active_client: null,
  get_client_summary: {
    client: CLIENT,
    metrics: [
      { label: 'Form Submissions', value: 42, change: 12, period: 'last 7 days', product: 'forms' },
      { label: 'Organic Visits', value: 900, change: -8, period: 'last 7 days', product: 'seo' },
    ],
    alerts: [],
  },
  get_activity_feed: [],
  get_insights: [],
  site_connected_list: [],
  site_saved_active: null,
  site_set_active: null,
};

function world(name, commands) {
  const base = loadFixture(name);
  return { commands: { ...base.commands, take_notices: [], ...commands }, shell: base.shell };
}

async function withPage(name, commands, path, theme, walk) {
  const fake = await startFakeBridge({ dist, ...world(name, commands) });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
    const page = await context.newPage();
    const problems = watchProblems(page, [], [REFUSAL_NETWORK_LINE]);
    await guardLoopback(context, problems);
    await walk(page, async () => page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' }));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await fake.close();
  }
}

/** What a sighted user tells states apart by: the computed paint of the control. */
const LOOK = ['color', 'backgroundColor', 'borderColor', 'boxShadow', 'opacity', 'textDecorationLine', 'cursor'];
const lookOf = (locator) => locator.evaluate((node, keys) => Object.fromEntries(keys.map((key) => [key, getComputedStyle(node)[key]])), LOOK);

/** Moves the pointer away and reads the look once the control's transitions, if any, have ended. */
async function restingLookOf(page, locator) {
  await page.mouse.move(0, 0);
  await locator.evaluate((node) => Promise.all(node.getAnimations().map((animation) => animation.finished)));
  return lookOf(locator);
}

async function groupLooks(page, group) {
  const buttons = group.getByRole('button');
  const looks = [];
  for (let i = 0; i < (await buttons.count()); i++) {
    const button = buttons.nth(i);
    looks.push({ name: (await button.innerText()).trim(), pressed: (await button.getAttribute('aria-pressed')) === 'true', look: await restingLookOf(page, button) });
  }
  return looks;
}

/** Every pressed button of the group looks alike, every unpressed one alike, and the two differ. */
function assertPressedShows(looks, where) {
  const pressed = looks.filter((entry) => entry.pressed);
  const unpressed = looks.filter((entry) => !entry.pressed);
  assert.equal(pressed.length, 1, `${where}: one button is pressed`);
  assert.ok(unpressed.length > 0, `${where}: unpressed buttons are shown`);
  for (const other of unpressed) {
    assert.deepEqual(other.look, unpressed[0].look, `${where}: ${other.name} looks like the other unpressed buttons`);
    assert.notDeepEqual(pressed[0].look, other.look, `${where}: the pressed ${pressed[0].name} looks unlike the unpressed ${other.name}`);
  }
}

for (const theme of THEMES) {
  test(`the Reports product chips and sort buttons show which one is pressed (${theme})`, async () => {
    await withPage('signed-in', REPORT_WORLD, '/reports', theme, async (page, go) => {
      await go();
      const products = page.getByRole('group', { name: 'Products' });
      const sort = page.getByRole('group', { name: 'Sort metrics' });
      await products.getByRole('button', { name: 'Forms' }).waitFor();
      await page.getByTestId('report-metrics').getByText('Form Submissions').waitFor();
      const cases = [
        { group: products, where: 'product chips', press: 'Forms' },
        { group: sort, where: 'sort buttons', press: 'A-Z' },
      ];
      for (const { group, where, press } of cases) {
        const before = await groupLooks(page, group);
        assertPressedShows(before, `${where} at first`);
        await group.getByRole('button', { name: press }).click();
        await group.getByRole('button', { name: press, pressed: true }).waitFor();
        const after = await groupLooks(page, group);
        assertPressedShows(after, `${where} after pressing ${press}`);
        // The look went with the press: the newly pressed button now wears what the first pressed one wore.
        assert.deepEqual(after.find((entry) => entry.pressed).look, before.find((entry) => entry.pressed).look, `${where}: the pressed look moved to ${press}`);
      }
      await shot(page, artifacts, `control-states-reports-pressed-${theme}`);
    });
  });

  test(`disabled secondary and text buttons look disabled and ignore the hover (${theme})`, async () => {
    // The Space header's "Publish" is always disabled beside an enabled "Preview".
    await withPage('signed-in', {}, '/space', theme, async (page, go) => {
      await go();
      const header = page.getByRole('main').locator('header').first();
      const enabled = header.getByRole('button', { name: 'Preview' });
      const disabled = header.getByRole('button', { name: 'Publish' });
      await disabled.waitFor();
      assert.equal(await disabled.isDisabled(), true);
      await assertDisabledLook(page, enabled, disabled, 'the Space header buttons');
    });
    // The sign-in's "Resend code" is a text button, disabled while its countdown runs.
    const signIn = { take_notices: [], auth_login: { otp_required: true }, auth_resend_otp: null };
    await withPage('signed-out', signIn, '/login', theme, async (page, go) => {
      await page.clock.install();
      await go();
      await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password', { exact: true }).fill('pw');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByRole('heading', { name: 'Verify Your Identity' }).waitFor();
      await pauseClock(page);
      const resend = page.getByRole('button', { name: 'Resend code' });
      const enabledLook = await restingLookOf(page, resend);
      await resend.click();
      const countdown = page.getByRole('button', { name: /^Resend in/ });
      await countdown.waitFor();
      assert.equal(await countdown.isDisabled(), true);
      await assertDisabledLook(page, enabledLook, countdown, 'the sign-in resend button');
      await shot(page, artifacts, `control-states-resend-disabled-${theme}`);
    });
  });
}

/**
 * The disabled control is dimmed and shows the not-allowed pointer where the enabled one of its
 * kind (a locator, or its look read earlier) is neither, and hovering it changes nothing.
 */
async function assertDisabledLook(page, enabled, disabled, where) {
  const enabledLook = 'evaluate' in enabled ? await restingLookOf(page, enabled) : enabled;
  const disabledLook = await restingLookOf(page, disabled);
  assert.equal(enabledLook.cursor, 'pointer', `${where}: the enabled button shows the pointer`);
  assert.equal(disabledLook.cursor, 'not-allowed', `${where}: the disabled button shows the not-allowed pointer`);
  assert.equal(Number(enabledLook.opacity), 1, `${where}: the enabled button is not dimmed`);
  assert.ok(Number(disabledLook.opacity) < 0.75, `${where}: the disabled button is dimmed (opacity ${disabledLook.opacity})`);
  await disabled.hover({ force: true });
  const hovered = await lookOf(disabled);
  assert.deepEqual(hovered, disabledLook, `${where}: hovering the disabled button changes nothing`);
}
