// The Features tab against the real program, run by qir_chat_e2e in its "owner-check" mode:
// the owner check is the test stand-in, whose prompt log tells whether a change asked the
// owner. Protections, the lock, the cloud-job consents across a restart, monitoring, a radar
// source checked against a python3 http.server page, Kokoro without its model and the cloud
// voice key kept in the vault.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { callProgram } from './program-bridge.mjs';
import { launchChromium, guardLoopback, REFUSAL_NETWORK_LINE, watchProblems } from './view-checks.mjs';


let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

let browser;
let context;
let page;
const problems = [];
let pageServer = null;

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return ['/vault', '/settings-file'].includes(path) ? response.text() : response.json();
}

const call = (command, args) => callProgram(address, command, args);

async function restart(body = {}) {
  const { url } = await control('/restart', body);
  assert.ok(url, 'the program started again');
  address = url;
}

const ownerPrompts = async () => (await control('/owner-check/calls')).length;

async function openFeatures() {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/settings?tab=features${url.hash}`, { waitUntil: 'load' });
  await page.getByTestId('features-tab').waitFor({ timeout: 20000 });
}

async function until(check, what) {
  for (let i = 0; i < 800; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const section = (id) => page.getByTestId(id);
const toasts = () => page.locator('[data-toast-type]');
const SENSITIVE = 'Confirm sensitive approvals with your password';

/** A python3 http.server over a folder with one page; answers its address and its request log. */
async function startPageServer() {
  const folder = mkdtempSync(join(tmpdir(), 'qir-radar-'));
  writeFileSync(join(folder, 'index.html'), '<html><body><h1>Pricing</h1><p>The plan costs 10 dollars.</p></body></html>');
  const child = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '0'], { cwd: folder, stdio: ['ignore', 'pipe', 'pipe'] });
  const requests = [];
  createInterface({ input: child.stderr }).on('line', (line) => requests.push(line));
  const port = await new Promise((done, fail) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /port (\d+)/.exec(line);
      if (match) done(Number(match[1]));
    });
    child.on('exit', () => fail(new Error('http.server ended')));
  });
  return { child, url: `http://127.0.0.1:${port}/`, requests };
}

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // Besides a refusal's network line, restarts drop the page's event stream.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
});

after(async () => {
  await browser?.close();
  if (pageServer && pageServer.child.exitCode === null) pageServer.child.kill('SIGTERM');
});

test('sensitive approvals: shown on; off asks once and a decline keeps the setting; on never asks', async () => {
  await control('/owner-check/answer', { answer: 'no' });
  await openFeatures();
  const sensitive = section('sensitive-auth-section');
  const on = sensitive.getByRole('switch', { name: `Disable ${SENSITIVE}` });
  await on.waitFor();
  assert.equal(await call('get_setting_value', { key: 'sensitive_auth_enabled' }), null);
  const before = await ownerPrompts();
  await on.click();
  await toasts().filter({ hasText: `${SENSITIVE} was not changed.` }).waitFor({ timeout: 20000 });
  assert.equal(await ownerPrompts(), before + 1);
  assert.equal(await on.getAttribute('aria-checked'), 'true');
  assert.equal(await call('get_setting_value', { key: 'sensitive_auth_enabled' }), null);
  const [prompt] = (await control('/owner-check/calls')).slice(-1);
  assert.match(prompt, /turn off the password check for sensitive approvals/);
  assert.doesNotMatch(prompt, /Touch ID/);

  await control('/owner-check/answer', { answer: 'yes' });
  await on.click();
  await sensitive.getByRole('switch', { name: `Enable ${SENSITIVE}` }).waitFor({ timeout: 20000 });
  assert.equal(await call('get_setting_value', { key: 'sensitive_auth_enabled' }), 'false');
  const afterOff = await ownerPrompts();
  assert.equal(afterOff, before + 2);
  await sensitive.getByRole('switch', { name: `Enable ${SENSITIVE}` }).click();
  await sensitive.getByRole('switch', { name: `Disable ${SENSITIVE}` }).waitFor();
  await until(async () => (await call('get_setting_value', { key: 'sensitive_auth_enabled' })) === 'true', 'turned on');
  assert.equal(await ownerPrompts(), afterOff, 'turning it on asked the owner');
});

test('the idle lock: Never to 5 and 15 to 1 do not ask, 5 to 15 does; "Lock now" shows the lock screen', async () => {
  const lock = section('idle-lock-section');
  const list = lock.getByRole('combobox', { name: 'Lock when idle' });
  await lock.getByText('Unlock with your password').waitFor();
  for (const [value, asks] of [
    ['5', false],
    ['15', true],
    ['1', false],
  ]) {
    const before = await ownerPrompts();
    await list.selectOption(value);
    await until(async () => (await call('get_setting_value', { key: 'auto_lock_minutes' })) === value, `${value} stored`);
    await until(async () => list.isEnabled(), 'the list free again');
    assert.equal(await ownerPrompts(), before + (asks ? 1 : 0), `${value} asked the owner: ${asks}`);
  }
  await lock.getByRole('button', { name: 'Lock now' }).click();
  const screen = page.getByTestId('app-lock');
  await screen.getByRole('heading', { name: 'QIR is locked' }).waitFor({ timeout: 20000 });
  await screen.getByRole('button').click();
  await screen.waitFor({ state: 'detached', timeout: 20000 });
  // Back to Never, which relaxes the lock and asks once more.
  await list.selectOption('0');
  await until(async () => (await call('get_setting_value', { key: 'auto_lock_minutes' })) === '0', 'lock off');
});

test('both cloud-job consents read back after a restart; monitoring off stores enabled false', async () => {
  const consent = section('cloud-jobs-consent');
  await consent.getByRole('switch', { name: 'Enable Relationship tracking' }).click();
  await consent.getByRole('switch', { name: 'Enable Pattern mining' }).click();
  await until(async () => (await call('get_setting_value', { key: 'pattern_mining_enabled' })) === 'true', 'pattern mining saved');

  const monitoring = section('monitoring-section');
  await monitoring.getByRole('switch', { name: 'Enable Business Monitoring' }).click();
  await monitoring.getByRole('button', { name: 'Meta Ads' }).click();
  await monitoring.getByRole('button', { name: 'Save Monitoring Config' }).click();
  await until(async () => (await call('get_monitor_config')).enabled === true, 'monitoring saved on');
  // Stored is not yet taken in: the section switches off from the configuration it holds, and
  // it holds the saved one once its button is back from "Saving...".
  await until(async () => monitoring.getByRole('button', { name: 'Save Monitoring Config' }).isEnabled(), 'the save taken in');
  await monitoring.getByRole('switch', { name: 'Disable Business Monitoring' }).click();
  await until(async () => (await call('get_monitor_config')).enabled === false, 'monitoring stored off');
  assert.deepEqual((await call('get_monitor_config')).platforms, ['meta-ads']);

  await restart();
  await openFeatures();
  await section('cloud-jobs-consent').getByRole('switch', { name: 'Disable Relationship tracking' }).waitFor({ timeout: 20000 });
  await section('cloud-jobs-consent').getByRole('switch', { name: 'Disable Pattern mining' }).waitFor();
  await section('monitoring-section').getByRole('switch', { name: 'Enable Business Monitoring' }).waitFor();
});

test('a radar source is added, checked against a local page and removed', async () => {
  pageServer = await startPageServer();
  const radar = section('radar-section');
  await radar.getByRole('switch', { name: 'Enable Business Radar' }).click();
  await until(async () => (await call('get_setting_value', { key: 'radar_enabled' })) === 'true', 'radar on');
  await radar.getByRole('button', { name: '+ Add radar source' }).click();
  const form = radar.getByTestId('radar-add-form');
  await form.getByLabel('Source name').fill('  Local pricing  ');
  await form.getByPlaceholder('URL').fill(pageServer.url);
  await form.getByRole('button', { name: 'Add Source' }).click();
  const row = radar.getByTestId('radar-source').filter({ hasText: 'Local pricing' });
  await row.getByText(`${pageServer.url} · every 24h`).waitFor();
  const [stored] = await call('radar_list_sources');
  assert.equal(stored.name, 'Local pricing');
  assert.equal(stored.last_checked ?? null, null);

  await row.getByRole('button', { name: 'Check Local pricing' }).click();
  await until(() => pageServer.requests.some((line) => line.includes('"GET / HTTP')), 'the page fetched');
  await until(async () => Boolean((await call('radar_list_sources'))[0]?.last_checked), 'the check recorded');
  await row.getByText(/ · last: /).waitFor({ timeout: 20000 });

  await row.getByRole('button', { name: 'Remove Local pricing' }).click();
  await until(async () => (await call('radar_list_sources')).length === 0, 'the source removed');
  // The page drops the row when the removal answers, which may come after the back end's list is empty.
  await until(async () => (await radar.getByTestId('radar-source').count()) === 0, 'the row gone from the page');
});

test("Kokoro without its model shows the back end's sentence; the cloud key lives in the vault only", async () => {
  const talk = section('talk-mode-section');
  await talk.getByRole('switch', { name: 'Enable Talk Mode' }).click();
  const output = section('kokoro-output');
  await output.getByRole('button', { name: 'Test' }).first().click();
  await output.getByTestId('speech-output-message').getByText(/^Kokoro model not downloaded\. /).waitFor({ timeout: 20000 });

  const key = 'sk_walk_0123456789abcdef';
  const speech = section('speech-output');
  await speech.getByRole('button', { name: 'ElevenLabs' }).click();
  const field = speech.getByLabel('API Key');
  await field.fill(key);
  await field.press('Enter');
  await speech.getByTestId('elevenlabs-key-stored').waitFor({ timeout: 20000 });
  assert.equal(await field.inputValue(), '');
  await until(async () => JSON.parse(await control('/vault'))['elevenlabs.api_key'] === key, 'the key in the vault item');
  assert.doesNotMatch(await control('/settings-file'), new RegExp(key));

  await restart();
  await openFeatures();
  await section('speech-output').getByTestId('elevenlabs-key-stored').waitFor({ timeout: 20000 });
  assert.equal(await section('speech-output').getByLabel('API Key').inputValue(), '');
  assert.doesNotMatch(await control('/settings-file'), new RegExp(key));
  assert.deepEqual(problems, []);
});
