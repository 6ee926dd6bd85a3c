// Drives the embedded interface in Chromium against a running qir-desktop (started by
// run.sh, which passes the printed address in QIR_INTERFACE_URL).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { ACCOUNT, startFakePlatform } from './fake-platform.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const address = process.env.QIR_INTERFACE_URL;
assert.ok(address, 'QIR_INTERFACE_URL is not set: run this through tests/e2e/run.sh');
const key = new URL(address).hash.replace(/^#key=/, '');
const origin = new URL(address).origin;

let context;
let page;
let platform;
const problems = [];

// Every file under `folder` whose name matches.
function filesNamed(folder, pattern) {
  return readdirSync(folder, { recursive: true }).filter((path) => pattern.test(path.split('/').at(-1)));
}

before(async () => {
  platform = await startFakePlatform(Number(process.env.QIR_FAKE_PLATFORM_PORT));
  const profile = mkdtempSync(join(process.env.QIR_E2E_WORK ?? '/tmp', 'chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium-headless-shell',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
  // Any script error or policy violation in the page fails the run.
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
});

after(async () => {
  await context?.close();
  await platform?.close();
});

test('the page loads under its policy, drops the key from the address and gates on sign-in', async () => {
  const response = await page.goto(address, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  const policy = response.headers()['content-security-policy'] ?? '';
  assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]+={0,2}')+/);

  // Nobody is signed in on a fresh home: every path leads to the sign-in route.
  await page.waitForURL(`${origin}/login`, { timeout: 10000 });
  assert.ok(!page.url().includes(key));
  // A fresh home has not finished its first-run set-up either (no local engine, no
  // speech models): the set-up screen comes before the sign-in view.
  const firstRun = page.getByTestId('first-run');
  const signIn = page.getByRole('heading', { name: 'Sign in to QIR' });
  await firstRun.or(signIn).first().waitFor({ timeout: 10000 });
  if (await firstRun.isVisible()) await page.getByRole('button', { name: 'Skip for now — set up voice later in Settings' }).click();
  await signIn.waitFor();
});

test('a reload keeps working without the key in the address', async () => {
  await page.reload({ waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Sign in to QIR' }).waitFor({ timeout: 10000 });
  assert.equal(await page.getByTestId('missing-key').count(), 0);
  // The key the page kept for this tab still opens the bridge.
  const stored = await page.evaluate(async () => {
    const response = await fetch('/ipc/load_qir_settings', {
      method: 'POST',
      headers: { 'X-QIR-Key': sessionStorage.getItem('qir-bridge-key') ?? '', 'Content-Type': 'application/json' },
      body: '{}',
    });
    return { status: response.status, body: await response.json() };
  });
  assert.equal(stored.status, 200);
  assert.equal(typeof stored.body, 'string');
});

test('signing in with a one-time code through the real back end reaches the shell', async () => {
  await page.getByLabel('Email').fill(ACCOUNT.email);
  await page.getByLabel('Password', { exact: true }).fill('wrong horse');
  await page.getByRole('button', { name: 'Sign In' }).click();
  await page.getByRole('alert').getByText('Invalid email or password.').waitFor({ timeout: 10000 });

  await page.getByLabel('Password', { exact: true }).fill(ACCOUNT.password);
  await page.getByRole('button', { name: 'Sign In' }).click();
  await page.getByRole('heading', { name: 'Verify Your Identity' }).waitFor({ timeout: 10000 });
  // A wrong code is the service's own words, and the digits stay for correcting.
  await page.getByLabel('Digit 1').fill('999999');
  await page.getByText('Invalid or expired code.').waitFor({ timeout: 10000 });
  assert.equal(await page.getByLabel('Digit 6').inputValue(), '9');

  await page.getByRole('button', { name: 'Resend code' }).click();
  await page.getByRole('button', { name: /^Resend in \d+s$/ }).waitFor();
  assert.equal(platform.count('/api/users/resend-otp/'), 1);

  await page.getByLabel('Digit 1').fill(ACCOUNT.otp);
  // Signed in: past the gate (a fresh home still owes its onboarding) and into the shell.
  const onboarding = page.getByTestId('onboarding');
  await onboarding.waitFor({ timeout: 10000 });
  await onboarding.getByRole('button', { name: 'Get Started' }).click();
  // A new user first tries the local engine. Ollama is not installed here and this build pins
  // no install script: the wizard says how to install it by hand, and nothing was downloaded.
  await onboarding.getByRole('radio', { name: /On-Device/ }).click();
  await onboarding.getByRole('button', { name: 'Continue' }).click();
  await onboarding.getByRole('button', { name: 'Install & Set Up Ollama' }).click();
  const refusal = onboarding.getByRole('alert');
  await refusal.waitFor({ timeout: 10000 });
  assert.match(
    await refusal.innerText(),
    /^Ollama isn't installed, and this copy of QIR has no checked install script to run for you\. Install Ollama yourself from https:\/\/ollama\.com\/download/,
  );
  assert.doesNotMatch(await refusal.innerText(), /not available yet/);
  const output = readFileSync(join(process.env.QIR_E2E_WORK, 'stdout'), 'utf8');
  assert.match(output, /\[ollama\] not installing: this build pins no install script/);
  assert.deepEqual(filesNamed(process.env.QIR_E2E_WORK, /^ollama-install-/), []);
  // So the wizard goes the cloud way and skips the key.
  await onboarding.getByRole('button', { name: 'Use cloud instead' }).click();
  await onboarding.getByRole('button', { name: 'Skip for now' }).click();
  await onboarding.getByRole('button', { name: 'Continue' }).click();
  await onboarding.getByRole('button', { name: 'Open QIR' }).click();
  await page.waitForURL(`${origin}/dashboard`);
  await page.getByTestId('dashboard-header').waitFor();
  assert.equal(platform.count('/api/users/verify-otp/'), 2);
});

test('the theme chosen in the shell is saved by the back end', async () => {
  await page.getByRole('button', { name: 'Switch to dark theme' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.waitForFunction(async () => {
    const response = await fetch('/ipc/load_qir_settings', {
      method: 'POST',
      headers: { 'X-QIR-Key': sessionStorage.getItem('qir-bridge-key') ?? '', 'Content-Type': 'application/json' },
      body: '{}',
    });
    const record = JSON.parse(await response.json());
    return record.theme === 'dark' && record.onboardingComplete === true;
  }, null, { timeout: 10000 });
});

test('the in-page path picker lists the home folder through the back end and returns a path', async () => {
  const home = join(process.env.QIR_E2E_WORK, 'home');
  mkdirSync(join(home, 'docs'), { recursive: true });
  writeFileSync(join(home, 'docs', 'report.txt'), 'quarterly\n');
  await page.goto(`${origin}/developer`, { waitUntil: 'load' });
  await page.getByTestId('shell-facts').getByText('headless').waitFor({ timeout: 10000 });
  await page.getByRole('button', { name: 'Choose a file…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Choose a file' });
  await dialog.getByTestId('picker-folder').getByText(home, { exact: true }).waitFor({ timeout: 10000 });
  assert.equal(await dialog.getByRole('button', { name: 'Up one folder' }).isDisabled(), true);
  await dialog.getByRole('button', { name: 'docs' }).click();
  await dialog.getByRole('button', { name: /report\.txt/ }).click();
  await dialog.getByRole('button', { name: 'Open', exact: true }).click();
  await page.getByTestId('dialog-answer').getByText(join(home, 'docs', 'report.txt'), { exact: true }).waitFor();
});

test('a page opened without its key says that the printed address is needed', async () => {
  // A new tab has no session storage: only the address could have brought the key.
  const keyless = await context.newPage();
  await keyless.goto(`${origin}/settings`, { waitUntil: 'load' });
  const notice = keyless.getByTestId('missing-key');
  await notice.waitFor({ timeout: 10000 });
  assert.match(await notice.textContent(), /printed when it started.*#key=/s);
  assert.equal(await keyless.getByRole('heading', { name: 'Sign in to QIR' }).count(), 0);
  await keyless.close();
});

test('the bridge refuses a request without the key', async () => {
  const status = await page.evaluate(async () => {
    const response = await fetch('/ipc/take_notices', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    return response.status;
  });
  assert.ok(status >= 400, `answered ${status}`);
  // The keyless probes, that refusal and the commands this build does not have yet (400,
  // "… is not available yet.") are the only failed requests the page may have logged.
  const unexpected = problems.filter(
    (p) => !p.includes('401') && !p.includes('403') && !p.includes('status of 400') && !p.includes('is not available yet.'),
  );
  assert.deepEqual(unexpected, []);
  if (process.env.QIR_E2E_SCREENSHOT) await page.screenshot({ path: process.env.QIR_E2E_SCREENSHOT });
});
