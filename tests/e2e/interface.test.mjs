// Drives the embedded interface in Chromium against a running qir-desktop (started by
// run.sh, which passes the printed address in QIR_INTERFACE_URL).
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const address = process.env.QIR_INTERFACE_URL;
assert.ok(address, 'QIR_INTERFACE_URL is not set: run this through tests/e2e/run.sh');
const key = new URL(address).hash.replace(/^#key=/, '');
const origin = new URL(address).origin;

let context;
let page;
const problems = [];

before(async () => {
  const profile = mkdtempSync(join(process.env.QIR_E2E_WORK ?? '/tmp', 'chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium',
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
});

test('the page loads under its policy and drops the key from the address', async () => {
  const response = await page.goto(address, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  const policy = response.headers()['content-security-policy'] ?? '';
  assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]+={0,2}')+/);

  await page.getByRole('heading', { name: 'QIR Desktop' }).waitFor();
  assert.equal(await page.getByTestId('app-version').textContent(), '1.1.46');
  await page.waitForFunction(() => !window.location.hash, null, { timeout: 5000 });
  assert.equal(page.url(), `${origin}/`);
  assert.ok(!page.url().includes(key));
  await page.getByText('Events: connected').waitFor({ timeout: 10000 });
});

test('a setting saved through the bridge comes back and its change event is shown', async () => {
  const value = `chromium ${Date.now()}`;
  await page.getByLabel('Setting key').fill('e2e_probe');
  await page.getByLabel('Setting value').fill(value);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByTestId('setting-answer').getByText('Saved “e2e_probe”.').waitFor();

  const change = page.getByTestId('event-log').locator('li', { hasText: 'store://change' }).filter({ hasText: 'e2e_probe' });
  await change.first().waitFor({ timeout: 10000 });
  assert.ok((await change.first().textContent()).includes(JSON.stringify(value).slice(1, -1)));

  await page.getByLabel('Setting value').fill('');
  await page.getByRole('button', { name: 'Load' }).click();
  await page.getByTestId('setting-answer').getByText(value).waitFor();

  await page.getByLabel('Setting key').fill('e2e_never_saved');
  await page.getByRole('button', { name: 'Load' }).click();
  await page.getByTestId('setting-answer').getByText('not set').waitFor();
});

test('notices are drained through the bridge', async () => {
  await page.getByRole('button', { name: 'Take notices' }).click();
  const notices = page.getByTestId('notices');
  // A fresh home may or may not have queued notices; either way the answer is shown as
  // a list or as "No notices.", never as an error.
  await notices.locator('li').or(notices.getByText('No notices.')).first().waitFor();
  assert.equal(await notices.locator('.text-qir-danger').count(), 0);
  const shown = await notices.locator('li').count();
  if (shown > 0) assert.match(await notices.locator('li').first().textContent(), /^(info|warn|warning|error) \S/);
});

test('a reload keeps working without the key in the address', async () => {
  await page.reload({ waitUntil: 'load' });
  await page.getByText('Events: connected').waitFor({ timeout: 10000 });
  await page.getByLabel('Setting key').fill('e2e_probe');
  await page.getByRole('button', { name: 'Load' }).click();
  await page.getByTestId('setting-answer').getByText('chromium').waitFor();
});

test('a page opened without its key says that the printed address is needed', async () => {
  // A new tab has no session storage: only the address could have brought the key.
  const keyless = await context.newPage();
  await keyless.goto(`${origin}/`, { waitUntil: 'load' });
  const notice = keyless.getByTestId('missing-key');
  await notice.waitFor({ timeout: 10000 });
  assert.match(await notice.textContent(), /printed when it started.*#key=/s);
  assert.equal(await keyless.getByText('Events: reconnecting…').count(), 0);
  await keyless.getByText('Events: no launch key').waitFor();
  await keyless.close();
});

test('the bridge refuses a request without the key', async () => {
  const status = await page.evaluate(async () => {
    const response = await fetch('/ipc/take_notices', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    return response.status;
  });
  assert.ok(status >= 400, `answered ${status}`);
  // That refusal is the only error the page may have logged.
  const unexpected = problems.filter((p) => !p.includes('401') && !p.includes('403'));
  assert.deepEqual(unexpected, []);
  if (process.env.QIR_E2E_SCREENSHOT) await page.screenshot({ path: process.env.QIR_E2E_SCREENSHOT });
});
