// The Settings view (/settings) in Chromium against the scripted fake bridge: the frame (groups,
// tabs, keys, the address), every General and My Profile section loading, empty, populated,
// not built and refused; pairing offers and their confirmation; memory import and export; the
// clipboard refused; screenshots and axe in both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/settings.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
const VIEWPORT = { width: 1280, height: 1000 };
let browser;
let session;

before(async () => {
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: VIEWPORT });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const RULES = Array.from({ length: 12 }, (_, i) => ({ id: `rule-${i}`, label: `Rule ${i}`, description: 'A rule', enabled: i < 3 }));
const PHONE_A = { fingerprint: 'AAAA-1111', label: 'Ada’s iPhone', paired_at: '2026-01-02T10:00:00Z', e2e: { state: 'active', rotated_at: 1767500000 } };
const PHONE_B = { fingerprint: 'BBBB-2222', label: 'Work iPhone', paired_at: 'not a date', e2e: { state: 'none' } };
const NOT_CHANGED = 'Not changed: the device owner did not confirm the change.';

/**
 * A signed-in world. `state` holds what the section reads (granted folders, pairing state,
 * the phone-approval setting, memories); `overrides` replace single answers (undefined removes
 * one: it then answers "not available yet").
 */
function world(overrides = {}, { state: seed = {} } = {}) {
  const base = loadFixture('signed-in');
  const state = { roots: [], pairing: { offers: [], paired: [], readable: true }, approves: 'false', memories: 4, ...seed };
  const commands = {
    ...base.commands,
    load_qir_settings: JSON.stringify({ ...JSON.parse(base.commands.load_qir_settings), privacyRules: RULES, userProfile: { summary: '', skills: ['Rust'], experience: '', jobPreferences: '', location: '' } }),
    fs_workspace_root: '/home/ada/QIR',
    get_granted_file_roots: () => state.roots,
    set_granted_file_roots: (args) => {
      state.roots = args.roots;
      return null;
    },
    change_security_setting: (args) => {
      if (args.key === 'granted_file_roots') state.roots = JSON.parse(args.value);
      if (args.key === 'phone_approves_desktop') state.approves = args.value;
      return { key: args.key, direction: 'weaken' };
    },
    kestrum_mcp_reconcile: null,
    macos_permission_status: { platform: 'linux', accessibility: true, screen_recording: false, message: 'Screen capture is not available on this display.' },
    macos_open_screen_recording_settings: null,
    phone_pairing_state: () => state.pairing,
    phone_pair_confirm: () => null,
    phone_pair_dismiss: (args) => {
      state.pairing = { ...state.pairing, offers: state.pairing.offers.filter((offer) => offer.id !== args.offerId) };
      return null;
    },
    phone_unpair: (args) => {
      state.pairing = { ...state.pairing, readable: true, paired: args.fingerprint === '' ? [] : state.pairing.paired.filter((p) => p.fingerprint !== args.fingerprint) };
      return null;
    },
    e2e_rotate_now: null,
    get_setting_value: (args) => (args.key === 'phone_approves_desktop' ? state.approves : null),
    memory_list: () => Array.from({ length: state.memories }, (_, i) => ({ id: `m${i}` })),
    memory_import: (args) => ({ added: args.items.length - 1, skipped: 1 }),
    memory_export_to_path: 3,
    memory_read_import_file: '## Work and business\n- Runs a ceramics studio in Porto\n',
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  const shell = { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' }, 'dialog.open': '/home/ada/projects', 'dialog.save': '/home/ada/qir-memory.json' };
  return { state, options: { commands, shell } };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows `path` on the shared page, loaded afresh and without the clipboard a test granted: the
 * tabs keep what they read in the page's stores, which a route change would carry into the next
 * test. A fake of its own (a test with a script of its own in the page, which the shared page
 * would keep) gets a page of its own.
 */
async function open(fake, path = '/settings', { theme = 'light', allowed = [REFUSAL_NETWORK_LINE], init = null } = {}) {
  if (fake === session.fake) {
    assert.ok(!init, 'a test with a script of its own in the page has a fake of its own');
    await session.context.clearPermissions();
    const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true });
    staged = null;
    await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    return { page, problems };
  }
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = watchProblems(page, [], allowed);
  await guardLoopback(context, problems);
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return { page, context, problems };
}

/** `own`: the walk gets a fake of its own (for a page with a script of its own) instead of the shared page's. */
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

async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const tab = (page, name) => page.getByRole('tab', { name, exact: true });
const toasts = (page) => page.locator('[data-toast-type]');
const section = (page, id) => page.getByTestId(id);

describe('the frame', () => {
  test('groups, tabs and their ids; keys wrap within a group; the address is replaced, not pushed', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=nope');
      assert.equal(await tab(page, 'General').getAttribute('aria-selected'), 'true');
      assert.equal(await page.getByRole('tablist').getAttribute('aria-label'), 'General settings');
      assert.equal(await page.getByRole('tabpanel').getAttribute('id'), 'settings-panel-general');
      const groups = page.getByRole('navigation', { name: 'Settings groups' });
      assert.deepEqual(await groups.getByRole('button').allTextContents(), ['General', 'AI & capabilities', 'Connections', 'Privacy & support']);
      assert.equal(await groups.getByRole('button', { name: 'General' }).getAttribute('aria-pressed'), 'true');
      const length = await page.evaluate(() => history.length);

      await groups.getByRole('button', { name: 'AI & capabilities' }).click();
      await page.waitForURL(/\?tab=engine$/);
      // The address changes before the group's tabs are drawn.
      await tab(page, 'AI Engine').waitFor();
      assert.deepEqual(await page.getByRole('tab').allTextContents(), ['AI Engine', 'Cloud LLM', 'Features', 'QIR Packs']);
      assert.equal(await tab(page, 'AI Engine').getAttribute('id'), 'settings-tab-engine');
      assert.equal(await tab(page, 'Cloud LLM').getAttribute('aria-controls'), 'settings-panel-cloud');
      assert.equal(await tab(page, 'Cloud LLM').getAttribute('tabindex'), '-1');
      await page.getByRole('tabpanel').getByRole('heading', { name: 'Active AI Engine' }).waitFor();

      await tab(page, 'AI Engine').focus();
      for (const [key, expected] of [
        ['ArrowLeft', 'QIR Packs'],
        ['ArrowRight', 'AI Engine'],
        ['End', 'QIR Packs'],
        ['Home', 'AI Engine'],
        ['ArrowRight', 'Cloud LLM'],
      ]) {
        await page.keyboard.press(key);
        await until(async () => (await tab(page, expected).getAttribute('aria-selected')) === 'true', `${key} selects ${expected}`);
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), expected);
      }
      await page.keyboard.press('a');
      assert.equal(await tab(page, 'Cloud LLM').getAttribute('aria-selected'), 'true');
      assert.equal(await page.getByRole('tabpanel').getAttribute('aria-labelledby'), 'settings-tab-cloud');
      assert.equal(await page.evaluate(() => history.length), length, 'switching tabs added history entries');
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('?tab=mcp shows only its card, whose button opens the Connections servers tab; privacy counts 3 of 12', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page } = await open(fake, '/settings?tab=mcp');
      assert.equal(await tab(page, 'MCP Servers').getAttribute('aria-selected'), 'true');
      assert.equal(await page.getByRole('tablist').getAttribute('aria-label'), 'Connections settings');
      const card = page.getByTestId('settings-redirect');
      await card.getByText('MCP servers are managed in Connections').waitFor();
      assert.match(await card.textContent(), /One source of truth/);
      await card.getByRole('button', { name: 'Open Connections' }).click();
      await page.waitForURL(/\/connections\?tab=servers$/);

      await page.goto(`${fake.origin}/settings?tab=privacy#key=${fake.key}`);
      const privacy = page.getByTestId('settings-redirect');
      await privacy.getByText('3 of 12 redaction rules are active').waitFor();
      await privacy.getByRole('button', { name: 'Read privacy guide' }).click();
      await page.waitForURL(/\/help\?topic=privacy-security$/);
    });
  });
});

describe('General', () => {
  test('empty: the workspace only, no phone, the version, the permissions on Linux', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake);
      const files = section(page, 'file-access-section');
      await files.getByText('No extra folders granted. QIR can only touch the workspace.').waitFor();
      await files.getByTestId('workspace-root').getByText('/home/ada/QIR').waitFor();
      const phone = section(page, 'phone-approvals-section');
      await phone.getByText('No phone is paired. Actions that need your password can only be approved on this computer.').waitFor();
      assert.match(await phone.textContent(), /can approve actions that need your password here/);
      assert.equal(await phone.getByTestId('phone-approves-desktop').count(), 0);
      await page.getByTestId('app-version').getByText('Version 1.1.46').waitFor();
      const operator = section(page, 'operator-permissions');
      await operator.getByRole('heading', { name: 'Operator Permissions', exact: true }).waitFor();
      await operator.getByText('Screen capture is not available on this display.').waitFor();
      assert.deepEqual(await operator.getByTestId('operator-permission').evaluateAll((rows) => rows.map((r) => r.querySelector('span')?.textContent)), ['GRANTED', 'NOT GRANTED']);
      // X11 has no screen permission to open: the row says what is missing instead of offering a button that does nothing.
      const screen = operator.getByTestId('operator-permission').filter({ hasText: 'Screen Recording' });
      await screen.getByText('There is no setting to turn on here: QIR sees the screen only on an X display it may read, and none could be read. Start QIR from an X11 desktop session.').waitFor();
      assert.equal(await operator.getByRole('button', { name: 'Enable…' }).count(), 0);
      // Returning to the window checks again without a click.
      const before = fake.argsOf('macos_permission_status').length;
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await until(() => fake.argsOf('macos_permission_status').length === before + 1, 'a re-check on focus');
      await page.getByText('Torvan Account').waitFor();
      await page.getByText('ada@example.com').waitFor();
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('loading: the permission check says so and keeps its button off until the answers are in', async () => {
    let release = () => {};
    const held = new Promise((done) => (release = done));
    const later = (value) => async () => (await held, value);
    const status = { platform: 'linux', accessibility: true, screen_recording: true, message: 'Both are available on this display.' };
    await withWorld({ macos_permission_status: later(status), get_granted_file_roots: later(['/home/ada/projects']), memory_list: later([{ id: 'm1' }, { id: 'm2' }]) }, {}, async (fake) => {
      const { page, problems } = await open(fake);
      const operator = section(page, 'operator-permissions');
      const recheck = operator.getByRole('button', { name: 'Checking…' });
      await recheck.waitFor();
      assert.equal(await recheck.isDisabled(), true);
      release();
      await operator.getByRole('button', { name: 'Re-check' }).waitFor();
      await operator.getByText('Both are available on this display.').waitFor();
      assert.equal(await operator.getByRole('button', { name: 'Enable…' }).count(), 0);
      await section(page, 'file-access-section').getByTestId('granted-root').getByText('/home/ada/projects').waitFor();
      await tab(page, 'My Profile').click();
      await page.getByTestId('memory-portability').getByText('2 saved').waitFor();
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('not built: the permissions say so without a toast, a failed check shows NOT GRANTED', async () => {
    await withWorld({ macos_permission_status: undefined }, {}, async (fake) => {
      const { page } = await open(fake);
      const block = page.getByTestId('not-available').filter({ hasText: 'Operator Permissions' });
      await block.getByText('macos_permission_status is not available yet.').waitFor();
      await block.getByText('Not available in this build yet.').waitFor();
      assert.equal(await toasts(page).count(), 0);
    });
    await withWorld({ macos_permission_status: { reject: 'The desktop bus did not answer.' } }, {}, async (fake) => {
      const { page } = await open(fake);
      const operator = section(page, 'operator-permissions');
      await until(async () => (await operator.getByText('NOT GRANTED', { exact: true }).count()) === 2, 'both rows not granted');
    });
  });

  test('adding a folder goes through the owner check; revoking is a plain write; a refusal keeps the list', async () => {
    await withWorld({}, { state: { roots: ['/home/ada/zeta'] } }, async (fake, state) => {
      const { page } = await open(fake);
      const files = section(page, 'file-access-section');
      await files.getByTestId('granted-root').first().waitFor();
      await files.getByRole('button', { name: 'Add folder…' }).click();
      await until(() => state.roots.length === 2, 'the folder granted');
      assert.deepEqual(fake.argsOf('change_security_setting'), [{ key: 'granted_file_roots', value: JSON.stringify(['/home/ada/projects', '/home/ada/zeta']) }]);
      // The list is drawn once the answer is in, a moment after the fake took the change.
      await until(async () => (await files.getByTestId('granted-root').count()) === 2, 'two folders listed');
      assert.deepEqual(await files.getByTestId('granted-root').allTextContents(), ['/home/ada/projectsRevoke', '/home/ada/zetaRevoke']);
      await until(() => fake.argsOf('kestrum_mcp_reconcile').length === 1, 'a reconcile after the grant');
      // The same folder again changes nothing and calls nothing.
      // Looked at once the page has the dialog's answer and has handled it: a change it made then
      // would be on its way before the page's next request.
      const chosen = page.waitForResponse((response) => response.url().endsWith('/shell/dialog.open'));
      await files.getByRole('button', { name: 'Add folder…' }).click();
      await (await chosen).finished();
      await fake.settled(page);
      assert.equal(fake.argsOf('dialog.open').length, 2);
      assert.equal(fake.argsOf('change_security_setting').length, 1);

      await files.getByRole('button', { name: 'Revoke /home/ada/zeta' }).click();
      await until(() => state.roots.length === 1, 'the folder revoked');
      assert.deepEqual(fake.argsOf('set_granted_file_roots'), [{ roots: ['/home/ada/projects'] }]);
      await fake.settled(page);
      assert.equal(fake.argsOf('change_security_setting').length, 1, 'revoking asked the owner');
      await until(() => fake.argsOf('kestrum_mcp_reconcile').length === 2, 'a reconcile after the revoke');

      // A grant made elsewhere (the chat's folder prompt, say) is announced and read again.
      state.roots = ['/home/ada/projects', '/home/ada/shared'];
      fake.emit('granted-roots-updated', {});
      await files.getByTestId('granted-root').getByText('/home/ada/shared').waitFor();
    });

    await withWorld({ change_security_setting: { reject: 'Not changed: add one folder at a time.' } }, {}, async (fake) => {
      const { page } = await open(fake);
      const files = section(page, 'file-access-section');
      await files.getByRole('button', { name: 'Add folder…' }).click();
      await files.getByRole('alert').getByText('Folder not added. Not changed: add one folder at a time.').waitFor();
      await files.getByText('No extra folders granted. QIR can only touch the workspace.').waitFor();
    });
  });

  test('the owner-check notice shows while a grant waits for the prompt, with the remembered method', async () => {
    let release = () => {};
    const held = new Promise((done) => (release = done));
    await withWorld({ change_security_setting: async () => (await held, { key: 'granted_file_roots' }) }, {}, async (fake) => {
      const { page } = await open(fake);
      const files = section(page, 'file-access-section');
      assert.equal(await page.getByTestId('device-check-notice').count(), 0);
      await files.getByRole('button', { name: 'Add folder…' }).click();
      await files.getByTestId('device-check-notice').getByText('Waiting for your password to grant access to the folder.').waitFor();
      assert.equal(await files.getByRole('button', { name: 'Add folder…' }).isDisabled(), true);
      release();
      await until(async () => (await page.getByTestId('device-check-notice').count()) === 0, 'the notice gone');
    });
  });

  test('paired phones, their encryption, rotation, unpairing, and the approval switch', async () => {
    await withWorld({}, { state: { pairing: { offers: [], paired: [PHONE_A, PHONE_B], readable: true } } }, async (fake, state) => {
      const { page } = await open(fake);
      const phone = section(page, 'phone-approvals-section');
      await until(async () => (await phone.getByTestId('phone-paired').count()) === 2, 'two phones');
      const [first, second] = await phone.getByTestId('phone-paired').all();
      assert.match(await first.textContent(), /AAAA-1111 · Paired /);
      assert.match(await first.getByTestId('phone-e2e').textContent(), /^End-to-end encryption: Active · keys rotated /);
      assert.doesNotMatch(await second.textContent(), /Paired/);
      assert.equal(await second.getByTestId('phone-e2e').textContent(), 'Not end-to-end encrypted yet. Pair again from QIR Mobile to turn it on.');

      await first.getByRole('button', { name: 'Rotate keys now' }).click();
      await phone.getByText('New keys requested. The rotation completes when your phone answers.').waitFor();
      assert.deepEqual(fake.argsOf('e2e_rotate_now'), [{ fingerprint: 'AAAA-1111' }]);

      const approves = phone.getByTestId('phone-approves-desktop');
      // The box follows the back end's answer, not the click: click, then wait for it.
      await approves.click();
      await until(async () => state.approves === 'true' && (await approves.isChecked()), 'approvals on');
      await approves.click();
      await until(async () => state.approves === 'false' && !(await approves.isChecked()), 'approvals off');

      await second.getByRole('button', { name: 'Unpair' }).click();
      await until(async () => (await phone.getByTestId('phone-paired').count()) === 1, 'one phone left');
      assert.deepEqual(fake.argsOf('phone_unpair'), [{ fingerprint: 'BBBB-2222' }]);
    });
  });

  test('an unreadable phone list offers "Reset it", which unpairs with an empty fingerprint', async () => {
    await withWorld({}, { state: { pairing: { offers: [], paired: [], readable: false } } }, async (fake) => {
      const { page } = await open(fake);
      const phone = section(page, 'phone-approvals-section');
      await phone.getByText('The paired-phone list could not be read, so no phone is trusted.').waitFor();
      await phone.getByRole('button', { name: 'Reset it' }).click();
      await phone.getByText('The paired-phone list could not be read, so no phone is trusted.').waitFor({ state: 'detached' });
      await phone.getByText(/^No phone is paired\./).waitFor();
      assert.deepEqual(fake.argsOf('phone_unpair'), [{ fingerprint: '' }]);
    });
  });

  test('an offer waits for the phone to confirm; "Replaces" is ticked; trust sends it; an upgrade offers only Dismiss', async () => {
    const offer = { id: 'offer-1', fingerprint: 'CCCC-3333', label: 'New iPhone', pairing_code: '12AB 34CD 56EF', upgrade: false, confirmed: false };
    const upgrade = { id: 'offer-2', fingerprint: 'AAAA-1111', label: 'Ada’s iPhone', pairing_code: '99ZZ 88YY', upgrade: true, confirmed: false };
    await withWorld({}, { state: { pairing: { offers: [offer, upgrade], paired: [PHONE_A], readable: true } } }, async (fake, state) => {
      const { page, problems } = await open(fake);
      const phone = section(page, 'phone-approvals-section');
      const offers = phone.getByTestId('phone-pair-offer');
      await until(async () => (await offers.count()) === 2, 'two offers');
      const fresh = offers.nth(0);
      await fresh.getByTestId('phone-pairing-code').getByText('12AB 34CD 56EF').waitFor();
      assert.equal(await fresh.getByTestId('phone-offer-e2e').getAttribute('data-state'), 'waiting');
      const trust = fresh.getByRole('button', { name: 'Trust this phone…' });
      assert.equal(await trust.isDisabled(), true);
      assert.equal(await fresh.getByTestId('phone-replaces').getByRole('checkbox').isChecked(), true);
      assert.match(await fresh.getByTestId('phone-replaces').textContent(), /Replaces Ada’s iPhone/);

      const second = offers.nth(1);
      assert.deepEqual(await second.getByRole('button').allTextContents(), ['Dismiss']);
      assert.equal(await second.getByTestId('phone-replaces').count(), 0);

      // The phone confirms; the event brings the new state.
      state.pairing = { ...state.pairing, offers: [{ ...offer, confirmed: true }, upgrade] };
      fake.emit('phone-pair-offer', { id: 'offer-1' });
      await fresh.getByText('The phone confirmed this code. Trust it here to finish pairing.').waitFor();
      await until(async () => !(await trust.isDisabled()), 'trust enabled');
      await trust.click();
      await until(() => fake.argsOf('phone_pair_confirm').length === 1, 'the confirm');
      assert.deepEqual(fake.argsOf('phone_pair_confirm'), [{ offerId: 'offer-1', replaces: 'AAAA-1111' }]);

      await second.getByRole('button', { name: 'Dismiss' }).click();
      await until(() => fake.argsOf('phone_pair_dismiss').length === 1, 'the dismissal');
      assert.deepEqual(problems, []);
    });
  });

  test('refusals: trust and the approval switch show the sentence after their prefix, once', async () => {
    const offer = { id: 'offer-1', fingerprint: 'CCCC-3333', label: 'New iPhone', confirmed: true };
    await withWorld(
      { phone_pair_confirm: { reject: 'That pairing request expired. Start pairing again on the phone.' }, change_security_setting: { reject: NOT_CHANGED } },
      { state: { pairing: { offers: [offer], paired: [PHONE_A], readable: true } } },
      async (fake) => {
        const { page } = await open(fake);
        const phone = section(page, 'phone-approvals-section');
        // A legacy offer: the fingerprint instead of a code, trusted at once.
        await phone.getByText('A phone wants to pair. Fingerprint:').waitFor();
        await phone.getByRole('button', { name: 'Trust this phone…' }).click();
        await phone.getByRole('alert').getByText('The phone was not paired. That pairing request expired. Start pairing again on the phone.').waitFor();

        const approves = phone.getByTestId('phone-approves-desktop');
        await approves.click();
        await phone.getByRole('alert').getByText(NOT_CHANGED, { exact: true }).waitFor();
        assert.equal(await approves.isChecked(), false);
      },
    );
  });

  test('"Check for Updates" shows the check\'s refusal; "Sign Out" reaches the sign-in page', async () => {
    await withWorld({ app_update_check: { reject: 'the update endpoint is not configured in this build' }, auth_logout: null }, {}, async (fake) => {
      const { page } = await open(fake);
      await page.getByRole('button', { name: 'Check for Updates' }).click();
      await toasts(page).getByText('Update failed at check: the update endpoint is not configured in this build').waitFor();
      await page.getByRole('button', { name: 'Sign Out' }).click();
      await page.waitForURL(/\/login$/);
      assert.equal(fake.argsOf('auth_logout').length, 1);
    });
  });
});

describe('My Profile', () => {
  test('fields are saved as typed; skills are added and removed', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page } = await open(fake, '/settings?tab=profile');
      await page.getByLabel('Location').fill('Porto, Portugal');
      await until(() => fake.argsOf('save_qir_settings').some((args) => JSON.parse(args.settingsJson).userProfile?.location === 'Porto, Portugal'), 'the location saved');
      const skill = page.getByPlaceholder('Type a skill and press Enter...');
      await skill.press('Enter');
      assert.equal(await page.getByTestId('skill-chip').count(), 1, 'an empty skill was added');
      await skill.fill('  Pottery ');
      await skill.press('Enter');
      await until(async () => (await page.getByTestId('skill-chip').count()) === 2, 'the skill added');
      assert.equal(await skill.inputValue(), '');
      await page.getByRole('button', { name: 'Remove Rust' }).click();
      await until(async () => (await page.getByTestId('skill-chip').count()) === 1, 'the skill removed');
      assert.deepEqual(await page.getByTestId('skill-chip').allTextContents(), ['Pottery']);
    });
  });

  test('memory: paste, review, untick, import; open a file; export; the prompt copied and refused', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=profile');
      await session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fake.origin });
      const memory = page.getByTestId('memory-portability');
      await memory.getByText('4 saved').waitFor();

      await memory.getByRole('button', { name: 'Copy migration prompt' }).click();
      await toasts(page).getByText('Migration prompt copied. Paste it into your current assistant.').waitFor();
      assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^Create a portable memory summary for QIR Desktop/);

      await memory.getByRole('button', { name: 'Import memory' }).click();
      await memory.getByRole('radio', { name: 'Claude' }).check();
      const review = memory.getByRole('button', { name: 'Review memories' });
      assert.equal(await review.isDisabled(), true);
      await memory.getByLabel('Memory summary').fill('## Preferences and communication style\n- Prefers short answers\n- api_key = sk-proj-abcdefghijklmnop\n- Works mostly in the mornings\n- Tea');
      await review.click();
      const list = memory.getByRole('list', { name: 'Memories ready to import' });
      await until(async () => (await list.getByRole('checkbox').count()) === 2, 'two items');
      await memory.getByText('Items that looked like credentials were excluded.').waitFor();
      await memory.getByTestId('memory-selected').getByText('2').waitFor();
      await list.getByRole('checkbox').nth(1).uncheck();
      await memory.getByTestId('memory-selected').getByText('1').waitFor();
      await list.getByRole('checkbox').nth(0).uncheck();
      assert.equal(await memory.getByRole('button', { name: 'Import selected' }).isDisabled(), true);
      await list.getByRole('checkbox').nth(0).check();
      await list.getByRole('checkbox').nth(1).check();
      await memory.getByRole('button', { name: 'Import selected' }).click();
      await toasts(page).getByText('QIR learned 1 memory; 1 duplicate or invalid item was skipped.').waitFor();
      assert.deepEqual(fake.argsOf('memory_import'), [
        { source: 'claude', items: [{ kind: 'preference', content: 'Prefers short answers' }, { kind: 'preference', content: 'Works mostly in the mornings' }] },
      ]);
      await memory.getByText('5 saved').waitFor();

      await memory.getByRole('button', { name: 'Import memory' }).click();
      await memory.getByRole('button', { name: 'Open file' }).click();
      await memory.getByText('Runs a ceramics studio in Porto').waitFor();
      assert.deepEqual(fake.argsOf('memory_read_import_file'), [{ path: '/home/ada/projects' }]);
      await memory.getByRole('button', { name: 'Close memory import' }).click();

      await memory.getByRole('button', { name: 'Export QIR memory' }).click();
      await toasts(page).getByText('Exported your profile and 3 memories.').waitFor();
      const [exported] = fake.argsOf('memory_export_to_path');
      assert.equal(exported.path, '/home/ada/qir-memory.json');
      assert.deepEqual(exported.profile.skills, ['Rust']);
      const [saveArgs] = fake.argsOf('dialog.save');
      assert.match(saveArgs.defaultPath, /^qir-memory-\d{4}-\d{2}-\d{2}\.json$/);
      assert.deepEqual(problems, []);
    });

    await withWorld({ memory_export_to_path: { reject: 'Could not save the memory export: the disk is full' } }, {}, async (fake) => {
      const init = () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
      };
      const { page, context } = await open(fake, '/settings?tab=profile', { init });
      const memory = page.getByTestId('memory-portability');
      await memory.getByRole('button', { name: 'Copy migration prompt' }).click();
      const warning = toasts(page).filter({ hasText: 'Clipboard access was blocked. Open the import flow and copy the prompt manually.' });
      await warning.waitFor();
      assert.equal(await warning.getAttribute('data-toast-type'), 'warning');
      await memory.getByRole('button', { name: 'Export QIR memory' }).click();
      await toasts(page).getByText('Export failed: Could not save the memory export: the disk is full').waitFor();
      await context.close();
    }, { own: true });
  });

  test('a bundle with a profile offers to update My Profile', async () => {
    const bundle = JSON.stringify({
      schema: 'qir.memory-portability/v1',
      exported_at: '2026-01-01T00:00:00Z',
      source: 'qir',
      profile: { location: 'Lisbon', summary: 'password: hunter2' },
      memories: [{ kind: 'business', content: 'Sells handmade bowls online' }],
    });
    await withWorld({ memory_import: { added: 1, skipped: 0 } }, {}, async (fake) => {
      const { page } = await open(fake, '/settings?tab=profile');
      const memory = page.getByTestId('memory-portability');
      await memory.getByRole('button', { name: 'Import memory' }).click();
      await memory.getByLabel('Memory summary').fill(bundle);
      await memory.getByRole('button', { name: 'Review memories' }).click();
      const profileBox = memory.getByRole('checkbox', { name: 'Update “My Profile” fields included in this bundle' });
      assert.equal(await profileBox.isChecked(), true);
      await memory.getByText("The profile's summary looked like a credential, so it was left out.").waitFor();
      await memory.getByRole('button', { name: 'Import selected' }).click();
      await toasts(page).getByText('QIR learned 1 memory.').waitFor();
      assert.equal(await page.getByLabel('Location').inputValue(), 'Lisbon');
      assert.equal(await page.getByLabel('Professional Summary').inputValue(), '');
    });
  });
});

describe('both themes', () => {
  for (const theme of ['light', 'dark']) {
    test(`${theme}: screenshots of both tabs (the review open on My Profile), axe passes`, async () => {
      await withWorld({}, { state: { roots: ['/home/ada/projects'], pairing: { offers: [{ id: 'o', fingerprint: 'CCCC-3333', label: 'New iPhone', pairing_code: '12AB 34CD', confirmed: true }], paired: [PHONE_A], readable: true } } }, async (fake) => {
        const { page, problems } = await open(fake, '/settings', { theme });
        await section(page, 'phone-approvals-section').getByTestId('phone-paired').waitFor();
        await section(page, 'file-access-section').getByTestId('granted-root').waitFor();
        await checkAccessibility(page, require, `general (${theme})`);
        await shot(page, artifacts, `settings-general-${theme}`);
        await tab(page, 'My Profile').click();
        const memory = page.getByTestId('memory-portability');
        await memory.getByRole('button', { name: 'Import memory' }).click();
        await memory.getByLabel('Memory summary').fill('## Work and business\n- Runs a ceramics studio in Porto\n- Teaches evening classes twice a week');
        await memory.getByRole('button', { name: 'Review memories' }).click();
        await memory.getByTestId('memory-review').waitFor();
        await checkAccessibility(page, require, `profile (${theme})`);
        await memory.scrollIntoViewIfNeeded();
        await shot(page, artifacts, `settings-profile-${theme}`);
        assert.deepEqual(problems, []);
      });
    });
  }
});
