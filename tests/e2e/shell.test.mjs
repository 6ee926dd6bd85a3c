// Drives the built interface in Chromium against the scripted fake bridge (fake-bridge.mjs):
// the gates, the sign-in with a one-time code, the in-page path picker, theme switching,
// notices, the owner-check banner, and the page opened without its key.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/shell.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { launchChromium, checkAccessibility, pauseClock, shot as saveShot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, 'QIR_UI_DIST is not set: point it at the built interface (the build folder\'s ui-dist)');
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;

const work = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'qir-shell-e2e-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** A fixture with some answers replaced. */
async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

function scenario(name, overrides = {}) {
  const base = loadFixture(name);
  return {
    commands: { ...base.commands, ...(overrides.commands ?? {}) },
    shell: { ...base.shell, ...(overrides.shell ?? {}) },
    events: overrides.events ?? base.events,
  };
}

/** Opens a fresh page on a fake bridge; every script error fails the test that made it. */
async function open(fake, path = '/') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = watchProblems(page, []);
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  return { page, context, problems };
}

async function shot(page, name) {
  await saveShot(page, artifacts, name);
}

describe('the in-page path picker', () => {
  let fake;
  let root;
  before(async () => {
    root = realpathSync(mkdtempSync(join(work, 'home-')));
    mkdirSync(join(root, 'projects', 'deep'), { recursive: true });
    writeFileSync(join(root, 'projects', 'notes.txt'), 'twelve bytes');
    writeFileSync(join(root, 'readme.md'), '# hi\n');
    fake = await startFakeBridge({ dist, root, ...scenario('signed-in') });
  });
  after(() => fake.close());

  test('the path picker returns a path', async () => {
    const { page, context, problems } = await open(fake, '/developer');
    await page.getByRole('button', { name: 'Choose a file…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose a file' });
    await dialog.waitFor();
    // The folder's path shows once its listing has come back; until then the line holds a stand-in.
    await dialog.getByTestId('picker-folder').getByText(root, { exact: true }).waitFor();
    // Nothing chosen yet: the dialog cannot answer.
    assert.equal(await dialog.getByRole('button', { name: 'Open', exact: true }).isDisabled(), true);
    await dialog.getByRole('button', { name: 'projects' }).click();
    await dialog.getByTestId('picker-folder').getByText(join(root, 'projects')).waitFor();
    await dialog.getByRole('button', { name: /notes\.txt/ }).click();
    await dialog.getByRole('button', { name: 'Open', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('dialog-answer').textContent(), join(root, 'projects', 'notes.txt'));
    assert.deepEqual(fake.argsOf('fs.list'), [{}, { path: join(root, 'projects') }]);
    // Headless mode is known from app.info: the window's dialog was never asked.
    await fake.settled(page);
    assert.deepEqual(fake.argsOf('dialog.open'), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a folder can be chosen, going up stops at the top, and cancelling answers nothing', async () => {
    const { page, context, problems } = await open(fake, '/developer');
    await page.getByRole('button', { name: 'Choose a folder…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose a folder' });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Up one folder' }).isDisabled(), true);
    // Files are not offered when a folder is wanted.
    assert.equal(await dialog.getByRole('button', { name: /readme\.md/ }).count(), 0);
    await dialog.getByRole('button', { name: 'projects' }).click();
    await dialog.getByRole('button', { name: 'Choose folder' }).click();
    await page.getByTestId('dialog-answer').getByText(join(root, 'projects')).waitFor();

    await page.getByRole('button', { name: 'Save as…' }).click();
    const save = page.getByRole('dialog', { name: 'Save as' });
    await save.getByLabel('File name').fill('a/b');
    assert.equal(await save.getByRole('button', { name: 'Save', exact: true }).isDisabled(), true);
    await save.getByRole('button', { name: 'Cancel' }).click();
    await page.getByTestId('dialog-answer').getByText('Cancelled.').waitFor();
    // The focus is back on the button that opened the picker.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Save as…');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a folder outside the browsable tree is refused in the picker', async () => {
    const refusing = await startFakeBridge({
      dist,
      ...scenario('signed-in', { shell: { 'fs.list': () => { throw new Error('That folder is outside your home folder.'); } } }),
    });
    try {
      const { page, context } = await open(refusing, '/developer');
      await page.getByRole('button', { name: 'Choose a file…' }).click();
      await page.getByRole('dialog').getByRole('alert').getByText('That folder is outside your home folder.').waitFor();
      await context.close();
    } finally {
      await refusing.close();
    }
  });
});

describe('gates and sign-in', () => {
  test('the page opened without #key= says what is needed', async () => {
    const fake = await startFakeBridge({ dist, ...scenario('signed-in') });
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${fake.origin}/dashboard`, { waitUntil: 'load' });
      const notice = page.getByTestId('missing-key');
      await notice.waitFor();
      assert.match(await notice.textContent(), /printed when it started.*#key=/s);
      // Nothing reached a command: there was no key to send.
      await fake.settled(page);
      assert.deepEqual(fake.calls, []);
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('signing in with a one-time code pasted into the fourth box leads through onboarding to the dashboard', async () => {
    let signedIn = false;
    const fake = await startFakeBridge({
      dist,
      ...scenario('signed-out', {
        commands: {
          validate_auth: () => ({ authenticated: signedIn, user: signedIn ? { id: 7, email: 'ada@example.com' } : null, base_url: '' }),
          auth_login: (args) => (args.password === 'right horse' ? { otp_required: true } : { reject: 'Wrong e-mail or password.' }),
          auth_verify_otp: (args) => {
            if (args.otp !== '123456') throw new Error('That code is not right.');
            signedIn = true;
            return { authenticated: true, user: { id: 7, email: 'ada@example.com' }, base_url: '' };
          },
        },
      }),
    });
    try {
      const { page, context, problems } = await open(fake, '/reports');
      await page.waitForURL(`${fake.origin}/login`);
      await page.getByRole('heading', { name: 'Sign in to QIR' }).waitFor();
      await shot(page, 'sign-in-light');
      const submit = page.getByRole('button', { name: 'Sign In' });
      assert.equal(await submit.isDisabled(), true);
      await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password', { exact: true }).fill('wrong');
      await submit.click();
      await page.getByRole('alert').getByText('Wrong e-mail or password.').waitFor();

      await page.getByLabel('Password', { exact: true }).fill('right horse');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByRole('heading', { name: 'Verify Your Identity' }).waitFor();
      await page.getByText('We sent a 6-digit code to ada@example.com').waitFor();

      // A letter is ignored; a paste of digits broken by a space and a dash fills every box.
      await page.getByLabel('Digit 1').pressSequentially('x');
      assert.equal(await page.getByLabel('Digit 1').inputValue(), '');
      await page.getByLabel('Digit 4').evaluate((box) => {
        const data = new DataTransfer();
        data.setData('text', '12 3-456');
        box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      });
      await page.getByRole('heading', { name: 'Welcome to Torvan Digital Intelligence' }).waitFor();
      assert.deepEqual(fake.argsOf('auth_verify_otp'), [{ otp: '123456' }]);
      // The wizard: on-device thinking, the local engine already running, voice, tips.
      await page.getByRole('button', { name: 'Get Started' }).click();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByRole('heading', { name: 'Ollama is already installed and running' }).waitFor();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByRole('heading', { name: 'Voice Control' }).waitFor();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByRole('button', { name: 'Open QIR' }).click();
      // A first run ends on the day's overview.
      await page.waitForURL(`${fake.origin}/dashboard`);
      await page.getByTestId('dashboard-header').waitFor();
      // Finishing onboarding was saved with the rest of the preferences; the dashboard shows as
      // that is written, not once it has been.
      const saved = () => fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson));
      await until(() => saved().some((record) => record.onboardingComplete === true), 'the finished onboarding saved');
      // The refused password is logged by the browser as a failed request; nothing else may be.
      assert.deepEqual(problems.filter((problem) => !problem.includes('status of 400')), []);
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('a resent code starts a sixty-second countdown; a failed resend starts none', async () => {
    let resends = 0;
    const fake = await startFakeBridge({
      dist,
      ...scenario('signed-out', {
        commands: {
          take_notices: [],
          auth_login: { otp_required: true },
          auth_resend_otp: () => {
            resends += 1;
            if (resends === 1) throw new Error('Too many codes were sent. Wait a minute.');
            return null;
          },
        },
      }),
    });
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.clock.install();
      await page.goto(`${fake.origin}/login#key=${fake.key}`, { waitUntil: 'load' });
      await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password', { exact: true }).fill('pw');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByRole('heading', { name: 'Verify Your Identity' }).waitFor();
      // From here on only the test moves the page's time: on a loaded machine a second of
      // real time between two steps would otherwise tick the countdown past the one awaited.
      await pauseClock(page);
      await page.getByRole('button', { name: 'Resend code' }).click();
      await page.getByText('Too many codes were sent. Wait a minute.').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Resend code' }).isEnabled(), true);

      await page.getByRole('button', { name: 'Resend code' }).click();
      const countdown = page.getByRole('button', { name: /^Resend in/ });
      await countdown.getByText('Resend in 60s').waitFor();
      assert.equal(await countdown.isDisabled(), true);
      await page.clock.runFor(1000);
      await countdown.getByText('Resend in 59s').waitFor();
      // One second at a time: each tick is scheduled after the page has shown the last one.
      for (let left = 59; left > 0; left--) {
        await countdown.getByText(`Resend in ${left}s`).waitFor();
        await page.clock.runFor(1000);
      }
      await page.getByRole('button', { name: 'Resend code' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Resend code' }).isEnabled(), true);
      assert.equal(resends, 2);
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('"Forgot password?" opens the reset page through the shell, and a refusal shows as a toast', async () => {
    let refuse = false;
    const fake = await startFakeBridge({
      dist,
      ...scenario('signed-out', {
        commands: { take_notices: [] },
        shell: {
          'opener.open_url': () => {
            if (refuse) throw new Error('No application can open https addresses here.');
            return null;
          },
        },
      }),
    });
    try {
      const { page, context } = await open(fake, '/login');
      await page.getByRole('button', { name: 'Forgot password?' }).click();
      while (fake.argsOf('opener.open_url').length < 1) await new Promise((done) => setTimeout(done, 20));
      refuse = true;
      await page.getByRole('button', { name: 'Forgot password?' }).click();
      await page.getByRole('alert').filter({ hasText: 'No application can open https addresses here.' }).waitFor();
      assert.deepEqual(fake.argsOf('opener.open_url'), [{ url: 'https://torvan.ai/forgot-password' }, { url: 'https://torvan.ai/forgot-password' }]);
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('a first run shows the set-up screen until it is completed', async () => {
    const fake = await startFakeBridge({
      dist,
      ...scenario('signed-in', {
        commands: {
          load_qir_settings: '{}',
          check_models_status: [{ id: 'whisper', ready: false }],
          download_models: null,
        },
      }),
    });
    try {
      const { page, context, problems } = await open(fake, '/dashboard');
      await page.getByTestId('first-run').waitFor();
      await page.getByRole('button', { name: 'Skip for now — set up voice later in Settings' }).click();
      // A first-run record has no onboarding yet either.
      await page.getByTestId('onboarding').waitFor();
      // The next screen shows as the finished setup is written, not once it has been.
      const saved = () => fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson));
      await until(() => saved().some((record) => record.setupComplete === true), 'the finished setup saved');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('the first screen\'s reads go out before any other call, once each, and the rest still comes after', async () => {
    const saved = JSON.stringify({
      conversations: [{ id: 'c1', title: 'Kept', createdAt: '2026-01-05T09:00:00Z', workspaceId: null, messages: [{ id: 'm1', role: 'assistant', content: '## Kept answer', createdAt: '2026-01-05T09:00:00Z', engine: 'anthropic', llmTier: 'cloud' }] }],
      activeConversationId: 'c1',
    });
    const fake = await startFakeBridge({ dist, ...scenario('signed-in', { commands: { load_chats: { status: 'loaded', data: saved } } }) });
    try {
      const { page, context, problems } = await open(fake, '/');
      await page.getByTestId('assistant-message').getByRole('heading', { name: 'Kept answer' }).waitFor();
      // What the first screen does not show is asked for once it has painted.
      const later = ['app_update_policy', 'db_temporary_status', 'local_auth_available', 'load_workspaces', 'mcp_get_status', 'take_notices', 'get_clients'];
      const commands = () => fake.calls.filter((call) => call.kind === 'ipc').map((call) => call.name);
      for (let frame = 0; frame < 600 && !later.every((name) => commands().includes(name)); frame++) {
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
      }
      for (const name of later) assert.ok(commands().includes(name), `${name} was never asked`);
      await fake.settled(page);
      assert.deepEqual(commands().slice(0, 4).sort(), ['app_lock_status', 'load_chats', 'load_qir_settings', 'validate_auth']);
      for (const name of ['validate_auth', 'load_qir_settings', 'load_chats', 'app_lock_status']) assert.equal(commands().filter((c) => c === name).length, 1, `${name} asked more than once`);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('an unknown path lands on the dashboard when signed in', async () => {
    const fake = await startFakeBridge({ dist, ...scenario('signed-in') });
    try {
      const { page, context } = await open(fake, '/no/such/view');
      await page.waitForURL(`${fake.origin}/dashboard`);
      await page.getByTestId('dashboard-header').waitFor();
      await context.close();
    } finally {
      await fake.close();
    }
  });
});

describe('the error boundary', () => {
  test('a view that fails to render shows the error panel in the main region only, reports it, and a new path clears it', async () => {
    const fake = await startFakeBridge({
      dist,
      // A malformed answer that the view cannot render.
      ...scenario('signed-in', { shell: { 'app.info': { name: 'QIR Desktop', version: { major: 1 }, identifier: 'x', mode: 'headless' } } }),
    });
    try {
      const { page, context } = await open(fake, '/developer');
      const panel = page.getByRole('alert').filter({ hasText: 'Something went wrong on this page.' });
      await panel.waitFor();
      // The frame around the view stays.
      await page.getByRole('button', { name: 'Switch to dark theme' }).waitFor();
      const shown = await panel.textContent(); assert.ok(shown.includes('Minified React error #31'), shown);
      while (fake.argsOf('send_frontend_error').length < 1) await new Promise((done) => setTimeout(done, 20));
      const report = fake.argsOf('send_frontend_error')[0];
      assert.match(report.message, /React error #31/);
      assert.ok(report.component.length > 0 && report.component.length <= 400);
      await page.keyboard.press('Control+2');
      await page.waitForURL(`${fake.origin}/dashboard`);
      await page.getByTestId('dashboard-header').waitFor();
      assert.equal(await panel.count(), 0);
      await context.close();
    } finally {
      await fake.close();
    }
  });
});

describe('theme, notices and the owner-check banner', () => {
  test('the theme button switches every token at once and the choice survives a reload', async () => {
    const fake = await startFakeBridge({ dist, ...scenario('signed-in') });
    try {
      const { page, context, problems } = await open(fake, '/help');
      await page.getByRole('heading', { name: 'Help', level: 1 }).waitFor();
      const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await page.getByRole('button', { name: 'Switch to dark theme' }).click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await background(), 'rgb(17, 16, 14)');
      assert.equal(await page.evaluate(() => localStorage.getItem('qir_theme')), 'dark');
      await shot(page, 'shell-help-dark');
      await page.reload({ waitUntil: 'load' });
      await page.getByRole('button', { name: 'Switch to light theme' }).click();
      assert.equal(await background(), 'rgb(250, 249, 246)');
      // Inside the desktop shell the theme is also saved with the preferences, after the press
      // has changed the page.
      const saved = () => fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson).theme);
      await until(() => saved().at(-1) === 'light', 'the light theme saved');
      assert.deepEqual(saved().slice(-2), ['dark', 'light']);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('notices become toasts at start and again when the back end says there are more', async () => {
    let round = 0;
    const fake = await startFakeBridge({
      dist,
      ...scenario('signed-out', {
        commands: {
          take_notices: () => {
            round += 1;
            return round === 1
              ? [{ level: 'warning', message: 'The keyring is locked.' }, { level: 'info' }]
              : [{ level: 'error', message: 'The database could not be opened.' }];
          },
        },
      }),
    });
    try {
      const { page, context } = await open(fake, '/login');
      const toasts = page.getByRole('status').filter({ has: page.locator('li') });
      await page.getByText('The keyring is locked.').waitFor();
      await page.waitForFunction(() => true);
      fake.emit('qir-notice', null);
      const error = page.getByRole('alert').filter({ hasText: 'The database could not be opened.' });
      await error.waitFor();
      assert.equal(await toasts.locator('li').count(), 2);
      await error.getByRole('button', { name: 'Dismiss notification' }).click();
      await error.waitFor({ state: 'detached' });
      await context.close();
    } finally {
      await fake.close();
    }
  });

  test('the owner-check banner names the password and the action while the change waits, and goes when it ends', async () => {
    let release;
    const held = new Promise((done) => (release = done));
    const fake = await startFakeBridge({
      dist,
      ...scenario('signed-out', {
        commands: {
          change_security_setting: async () => {
            await held;
            throw new Error('The owner did not confirm.');
          },
        },
      }),
    });
    try {
      const { page, context } = await open(fake, '/login');
      await page.getByLabel('Email').fill('dev@torvan.ai');
      await page.getByLabel('Password', { exact: true }).fill('secret');
      await page.getByRole('button', { name: 'Advanced options' }).click();
      await page.getByLabel('API Base URL (dev only)').fill('  https://staging.example.com ');
      await page.getByRole('button', { name: 'Sign In' }).click();
      const banner = page.getByTestId('device-check-banner');
      await banner.waitFor();
      assert.equal(await banner.textContent(), 'Waiting for your password to use https://staging.example.com as the Torvan server.');
      release();
      await banner.waitFor({ state: 'detached' });
      await page.getByRole('alert').getByText('The server address was not changed. The owner did not confirm.').waitFor();
      assert.deepEqual(fake.argsOf('change_security_setting'), [{ key: 'api_base_url', value: 'https://staging.example.com' }]);
      // The sign-in stopped there.
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('auth_login'), []);
      await context.close();
    } finally {
      await fake.close();
    }
  });
});

describe('accessibility and both themes', () => {
  for (const theme of ['light', 'dark']) {
    test(`the sign-in view and the shell with the dashboard pass axe in the ${theme} theme`, async () => {
      const signedOut = await startFakeBridge({ dist, ...scenario('signed-out', { commands: { take_notices: [] } }) });
      const signedIn = await startFakeBridge({ dist, ...scenario('signed-in') });
      try {
        for (const [fake, path, name] of [
          [signedOut, '/login', 'sign-in'],
          [signedIn, '/dashboard', 'shell-dashboard'],
        ]) {
          const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
          await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
          const page = await context.newPage();
          await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
          if (name === 'sign-in') await page.getByRole('heading', { name: 'Sign in to QIR' }).waitFor();
          else await page.getByTestId('dashboard-header').waitFor();
          assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
          await page.evaluate(() => document.fonts.ready);
          await shot(page, `${name}-${theme}`);
          await checkAccessibility(page, require, `${path} (${theme})`);
          await context.close();
        }
      } finally {
        await signedOut.close();
        await signedIn.close();
      }
    });
  }
});

function freePort() {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

describe('the browser preview', () => {
  let preview;
  let origin;
  before(async () => {
    const port = await freePort();
    const ui = new URL('../../ui/', import.meta.url).pathname;
    preview = spawn(process.execPath, [join(ui, 'node_modules/vite/bin/vite.js'), 'preview', '--outDir', dist, '--host', '127.0.0.1', '--port', String(port), '--strictPort', '--bypass-lock'], {
      cwd: ui,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    origin = `http://127.0.0.1:${port}`;
    let output = '';
    preview.stdout.resume();
    preview.stderr.on('data', (chunk) => (output += chunk));
    let exited = null;
    preview.on('exit', (code) => (exited = code));
    // Vite can take many seconds to start on a loaded machine: wait for it to listen (the
    // test's own time limit bounds the wait), unless it has ended. Copies of this walk run
    // side by side to find flakes, and each has its own port, so Vite's one-preview-per-project
    // lock is bypassed.
    for (;;) {
      try {
        if ((await fetch(`${origin}/`)).ok) return;
      } catch {
        // Not listening yet.
      }
      if (exited !== null) throw new Error(`vite preview ended (${exited}) before listening: ${output}`);
      await new Promise((done) => setTimeout(done, 100));
    }
  });
  after(() => preview?.kill('SIGTERM'));

  test('without a back end the page offers sign-in and answers every action with the preview text', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${origin}/reports`, { waitUntil: 'load' });
    await page.waitForURL(`${origin}/login`);
    assert.equal(await page.getByTestId('missing-key').count(), 0);
    await page.getByLabel('Email').fill('ada@example.com');
    await page.getByLabel('Password', { exact: true }).fill('secret');
    await page.getByRole('button', { name: 'Sign In' }).click();
    const preview = 'Not available in the browser preview. This needs the installed QIR desktop app.';
    await page.getByRole('alert').filter({ hasText: preview }).first().waitFor();
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByRole('status').getByText(preview).waitFor();
    await context.close();
  });
});

test('at 800x600 the composer, the quick-ask bar and the rail hold together, and action texts are at least 12 px', async () => {
  const fake = await startFakeBridge({ dist, ...scenario('signed-in', { commands: { load_chats: { status: 'missing' }, save_chats: null } }) });
  try {
    const { page, context } = await open(fake, '/');
    await page.setViewportSize({ width: 800, height: 600 });
    const inside = (inner, outer) => inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 && inner.y + inner.height <= outer.y + outer.height + 1;
    const screen = { x: 0, y: 0, width: 800, height: 600 };

    const box = page.getByRole('textbox', { name: 'Message QIR' });
    await box.fill('a message');
    const composer = await box.locator('xpath=ancestor::div[contains(@class, "rounded-2xl")][1]').boundingBox();
    const send = await page.getByRole('button', { name: 'Send message' }).boundingBox();
    assert.ok(inside(send, composer), `Send ${JSON.stringify(send)} sticks out of the composer ${JSON.stringify(composer)}`);
    assert.ok(inside(composer, screen), `the composer ${JSON.stringify(composer)} is off the screen`);
    // A window this narrow shows the compact rail.
    assert.ok(inside(await page.getByTestId('compact-rail').boundingBox(), screen), 'the rail is off the screen');

    // The quick-ask bar under a view other than the chat.
    await page.getByTestId('compact-rail').getByRole('link', { name: 'Dashboard' }).click();
    const bar = page.getByRole('form', { name: 'Quick ask' });
    const ask = await bar.getByRole('textbox', { name: 'Ask QIR' }).boundingBox();
    assert.ok(ask.width >= 150, `the quick-ask input is ${ask.width} px wide`);
    assert.ok(inside(await bar.getByRole('button', { name: 'Send', exact: true }).boundingBox(), screen), 'the quick-ask Send is off the screen');

    const small = await page.evaluate(() =>
      [...document.querySelectorAll('.qir-text-button, .qir-chip, button, a')]
        .filter((el) => el.getClientRects().length > 0 && (el.textContent ?? '').trim() !== '')
        .filter((el) => parseFloat(getComputedStyle(el).fontSize) < 12)
        .map((el) => `${(el.textContent ?? '').trim().slice(0, 30)} (${getComputedStyle(el).fontSize})`),
    );
    assert.deepEqual(small, [], 'action texts under 12 px');
    await context.close();
  } finally {
    await fake.close();
  }
});

test('without a keyring the sign-in view shows one short banner that points to --password-store=basic, and nothing covers the form', async () => {
  const cause = 'Keystore error: Cannot autolaunch D-Bus without X11 $DISPLAY';
  const fake = await startFakeBridge({
    dist,
    ...scenario('signed-out', {
      commands: {
        db_temporary_status: { temporary: true, store: 'keyring', reason: cause },
        take_notices: [
          { level: 'warning', message: `QIR couldn't read your saved sign-ins and keys from the system keyring (${cause}), so it won't ask again this session.` },
          { level: 'error', message: `Chats could not be saved: ${cause}` },
        ],
      },
    }),
  });
  try {
    const { page, context, problems } = await open(fake, '/login');
    const banner = page.getByTestId('temporary-database');
    await banner.getByText('--password-store=basic').waitFor();
    assert.equal(await banner.count(), 1);
    const signIn = page.getByRole('button', { name: 'Sign In' });
    await signIn.waitFor();
    // The notices have been taken: the ones that only repeat the keyring's error are not shown.
    while (fake.argsOf('take_notices').length < 1) await new Promise((done) => setTimeout(done, 20));
    assert.equal(await page.getByText(cause).count(), 0, 'the raw keyring error is on the page');
    assert.equal(await page.getByText('Chats could not be saved').count(), 0);
    for (const size of [{ width: 1280, height: 900 }, { width: 800, height: 600 }]) {
      await page.setViewportSize(size);
      for (const control of [signIn, page.getByLabel('Email'), page.getByLabel('Password', { exact: true })]) {
        await control.scrollIntoViewIfNeeded();
        const box = await control.boundingBox();
        const covered = await control.evaluate((element, point) => {
          const top = document.elementFromPoint(point.x, point.y);
          return top !== null && top !== element && !element.contains(top);
        }, { x: box.x + box.width / 2, y: box.y + box.height / 2 });
        assert.equal(covered, false, `something covers a sign-in control at ${size.width}x${size.height}`);
      }
    }
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});
