// Voice in Chromium against the real program (started by chat_harness.cpp) with a private
// sound server as the microphone: turning voice on reaches the listening-for-the-wake-phrase
// state, and a sound server that goes away shows as a voice error, not as silence.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchChromium, shot } from './view-checks.mjs';


const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(process.env.QIR_INTERFACE_URL && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp)');

let browser;
let page;

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, { method: 'POST', body: JSON.stringify(body ?? {}) });
  return response.json();
}

const wakeToggle = () => page.locator('button[data-voice-state]');
const voiceState = () => wakeToggle().getAttribute('data-voice-state');

async function waitForVoiceState(wanted) {
  await page.waitForFunction((state) => document.querySelector('button[data-voice-state]')?.dataset.voiceState === state, wanted, { timeout: 60000 });
}

before(async () => {
  const started = await control('/sound/start');
  assert.ok(started.url, `the program did not start with the sound server: ${JSON.stringify(started)}`);
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  await page.goto(started.url, { waitUntil: 'load' });
  // The voice switch sits in the quick-ask bar, which every view but the chat has.
  await page.getByTestId('nav-rail').getByRole('link', { name: /^Help/ }).click({ timeout: 60000 });
});

after(async () => {
  await browser?.close();
});

test('turning voice on with a microphone leaves "unavailable" for listening to the wake phrase', async () => {
  await wakeToggle().waitFor();
  assert.notEqual(await voiceState(), 'unavailable', 'the speech commands answer, so voice is offered');
  assert.equal(await wakeToggle().isEnabled(), true);
  await page.getByRole('button', { name: 'Turn on voice input' }).click();
  await waitForVoiceState('ambient');
  assert.equal(await wakeToggle().getAttribute('aria-label'), 'Turn off voice input');
  assert.equal(await wakeToggle().getAttribute('title'), 'Turn off voice input');
  await shot(page, artifacts, 'voice-on');
});

test('the sound server going away shows as a voice error, and so does turning voice on without one', async () => {
  await control('/sound/stop');
  await waitForVoiceState('error');
  assert.match((await wakeToggle().getAttribute('title')) ?? '', /^Voice error: \S/);
  await shot(page, artifacts, 'voice-error');

  await page.getByRole('button', { name: 'Turn off voice input' }).click();
  await waitForVoiceState('idle');
  await page.getByRole('button', { name: 'Turn on voice input' }).click();
  await waitForVoiceState('error');
  const title = (await wakeToggle().getAttribute('title')) ?? '';
  assert.match(title, /^Voice error: \S/);
  assert.doesNotMatch(title, /Microphone unavailable/, 'the error names its cause');
});
