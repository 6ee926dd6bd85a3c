// A new user's first hour in Chromium against the real program, started by chat_harness.cpp in
// its "fresh" world: nobody signed in, no key stored, no local engine and no command-line
// engine, a loopback account service and a loopback stand-in for the Anthropic messages API.
// Sign-in, onboarding with an Anthropic key, a formatted answer; then failures that each name
// their cause (the provider's 529, an unreachable provider, the back end stopped mid-turn);
// then five quiet minutes on the chat route.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { openStream, textStream } from './model-stream.mjs';
import { launchChromium, checkAccessibility, shot as saveShot } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) with "fresh"');

let browser;
let context;
let page;
const failureTitles = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

async function shot(name) {
  await saveShot(page, artifacts, name);
}

async function send(text) {
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await box.fill(text);
  await box.press('Enter');
}

const lastAnswer = () => page.getByTestId('assistant-message').last();

// Each theme in turn: through the header's theme button, or where a view has none (sign-in)
// through the stored theme and a reload, as a user's earlier choice would apply it.
async function inBothThemes(where, each, ready = null) {
  for (const theme of ['light', 'dark']) {
    const shown = await page.evaluate(() => document.documentElement.dataset.theme);
    if (shown !== theme && ready) {
      await page.evaluate((t) => localStorage.setItem('qir_theme', t), theme);
      await page.reload({ waitUntil: 'load' });
      await ready();
    } else if (shown !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
    await page.evaluate(() => document.fonts.ready);
    await each(theme);
    await checkAccessibility(page, require, `${where} (${theme})`);
  }
}

const failureCards = () => page.getByTestId('failure-card');

/** The failure card of the last answer once a new one appeared (`before` were there): its title and summary. */
async function lastFailure(before) {
  await page.waitForFunction((count) => document.querySelectorAll('[data-testid="failure-card"]').length > count, before, { timeout: 30000 });
  const card = lastAnswer().getByTestId('failure-card');
  const title = (await card.locator('p').first().textContent()) ?? '';
  const summary = (await card.locator('p').nth(1).textContent()) ?? '';
  failureTitles.push(title);
  return { card, title, summary };
}

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  await page.goto(address, { waitUntil: 'load' });
});

after(async () => {
  await browser?.close();
});

test('a first sign-in is greeted as a first run and says it runs on Linux', async () => {
  // No speech model and no local engine: the set-up screen comes first, and voice can wait.
  const firstRun = page.getByTestId('first-run');
  await firstRun.waitFor({ timeout: 20000 });
  // This build pins no model digest: each row says so and where its model goes by hand, and
  // the bar stops at the download's refusal instead of "Preparing..." for ever.
  for (const [row, name, file] of [
    ['Kokoro TTS', 'Kokoro TTS', 'kokoro-multi-lang-v1_0.tar.gz'],
    ['Whisper', 'Whisper STT', 'whisper.tar.gz'],
    ['STT Engine', 'STT Models', 'stt.tar.gz'],
    ['Speaker ID', 'Speaker ID', 'speaker-embedding.onnx'],
  ]) {
    const item = firstRun.getByRole('listitem').filter({ hasText: row });
    await item.getByText('Not available', { exact: true }).waitFor();
    const text = await item.textContent();
    assert.ok(text.includes(`${name} is not available in this build: no SHA-256 digest is pinned for ${file}. `), text);
    assert.match(text, /(Unpack it by hand so that|Place it by hand at) \/\S+\/models\//);
  }
  await firstRun.getByText('Download stopped').waitFor();
  assert.equal(await firstRun.getByText('Preparing...').count(), 0);
  await shot('first-run-refused-models');
  await page.getByRole('button', { name: 'Skip for now — set up voice later in Settings' }).click();
  await page.getByRole('heading', { name: 'Welcome to Torvan Digital Intelligence' }).waitFor({ timeout: 20000 });
  assert.equal(await page.getByText('Welcome back').count(), 0);
  await page.getByText('QIR Desktop for Linux').waitFor();
  await inBothThemes(
    'the first sign-in',
    (theme) => shot(`first-run-sign-in-${theme}`),
    () => page.getByRole('heading', { name: 'Welcome to Torvan Digital Intelligence' }).waitFor({ timeout: 20000 }),
  );
});

test('sign-in and onboarding with an Anthropic key end on a working chat', async () => {
  const { email, password } = await control('/world');
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign In' }).click();


  const wizard = page.getByTestId('onboarding');
  const welcome = () => wizard.getByRole('button', { name: 'Get Started' }).waitFor({ timeout: 20000 });
  await welcome();
  await inBothThemes('the onboarding wizard', (theme) => shot(`first-run-onboarding-${theme}`), welcome);
  await wizard.getByRole('button', { name: 'Get Started' }).click();
  await wizard.getByRole('radio', { name: /Cloud API/ }).click();
  await wizard.getByRole('button', { name: 'Continue' }).click();
  await wizard.getByLabel('API key').fill('sk-ant-first-run-0123456789');
  await wizard.getByRole('button', { name: 'Save & Continue' }).click();
  await wizard.getByRole('heading', { name: 'Voice Control' }).waitFor();
  await wizard.getByRole('button', { name: 'Continue' }).click();
  await wizard.getByRole('button', { name: 'Open QIR' }).click();

  // Signed in, a new user lands on the day's overview. Its panels whose back ends this version
  // lacks say so, each in its place; none toasts, and none keeps spinning.
  await page.getByTestId('dashboard-header').waitFor({ timeout: 20000 });
  assert.equal(new URL(page.url()).pathname, '/dashboard');
  await page.waitForFunction(() => {
    const panel = document.querySelector('[data-testid="panel-rewind"]');
    return !!panel && (!!panel.querySelector('[data-testid="rewind-summary"]') || /No snapshots recorded/.test(panel.textContent ?? ''));
  }, null, { timeout: 20000 });
  await page.getByTestId('panel-queued').getByText('No pending actions').waitFor();
  await page.getByTestId('panel-radar').getByText('No radar sources configured').waitFor({ timeout: 20000 });
  await page.getByTestId('panel-composer').getByRole('textbox', { name: 'Skill name' }).waitFor();
  await page.waitForFunction(() => ['ready', 'unavailable', 'failed'].includes(document.querySelector('[data-testid="dashboard-activity"]')?.dataset.state ?? ''), null, { timeout: 20000 });
  await page.getByTestId('metric-mcp').waitFor();
  assert.equal(await page.locator('[data-state="loading"]').count(), 0, 'a panel is still loading');
  assert.equal(await page.getByRole('status').filter({ hasText: 'Loading' }).count(), 0);
  // The wizard may confirm its own choices; nothing on the dashboard warns or fails.
  assert.deepEqual(await page.locator('[data-toast-type="error"], [data-toast-type="warning"]').allTextContents(), []);
  await inBothThemes('the dashboard of a new user', (theme) => shot(`first-run-dashboard-${theme}`));
  await page.getByTestId('nav-rail').getByRole('link', { name: /^Chat/ }).click();
  await page.getByTestId('chat-view').waitFor({ timeout: 20000 });
  // Choosing the cloud raised no failure for screen awareness, which this version does not have.
  assert.equal(await page.getByText('Failed to toggle screen awareness').count(), 0);
  // No Claude CLI here: the built-in engine takes the messages and sends what needs it to the key.
  await page.getByTestId('nav-rail').getByText('Built-in (on this computer)').waitFor();
});

test('"Hello" gets a streamed answer with a heading, a list, a quote, a link, a table and code with Copy', async () => {
  const reply = [
    '## Getting started\n\nHere is what I can do:\n\n',
    '- answer questions\n- draft text\n\n',
    '> Every answer stays in this chat.\n\n',
    'Read [the guide](https://example.com/guide).\n\n',
    '| Engine | Where |\n|---|---|\n| Built-in | this computer |\n| Cloud | Anthropic |\n\n',
    '```js\nconsole.log("hello");\n```',
  ];
  await control('/llm/push', { chunks: textStream(reply.flatMap((part) => [part.slice(0, 7), part.slice(7)])) });
  await send('Hello');
  const answer = lastAnswer();
  await answer.getByRole('heading', { name: 'Getting started' }).waitFor({ timeout: 30000 });
  assert.equal(await answer.getByRole('listitem').count(), 2);
  assert.match((await answer.locator('blockquote').textContent()) ?? '', /Every answer stays in this chat/);
  assert.equal(await answer.getByRole('link', { name: 'the guide' }).getAttribute('href'), 'https://example.com/guide');
  assert.equal(await answer.getByRole('table').getByRole('row').count(), 3);
  await answer.getByText('console.log("hello");').waitFor();
  await answer.getByText('js', { exact: true }).waitFor();
  await answer.getByRole('button', { name: 'Copy js' }).click();
  await answer.getByRole('button', { name: 'Code copied' }).waitFor();
  // The hosted engine answered (the local one does not run here), and the badge says so.
  assert.equal(await answer.getByTestId('engine-tag').textContent(), 'cloud');
  const requests = await control('/llm/requests');
  assert.match(JSON.stringify(requests.at(-1).messages.at(-1)), /Hello/);
  await inBothThemes('the chat with a formatted answer', (theme) => shot(`first-run-answer-${theme}`));
});

test('the provider answering 529 is reported as the provider\'s overload, in its own words', async () => {
  await control('/llm/push', {
    status: 529,
    content_type: 'application/json',
    chunks: [JSON.stringify({ type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } })],
  });
  const before = await failureCards().count();
  await send('Are you there?');
  const { card, title, summary } = await lastFailure(before);
  assert.match(title, /HTTP 529/);
  assert.match(summary, /Overloaded/);
  assert.match(summary, /overloaded right now/);
  await card.getByRole('button', { name: 'Retry' }).waitFor();
  await inBothThemes('a provider failure', (theme) => shot(`failure-529-${theme}`));
});

test('an unreachable provider address is reported as the connection, not the answer', async () => {
  ({ url: address } = await control('/llm/address', { url: 'http://127.0.0.1:1/v1/messages' }));
  await page.goto(address, { waitUntil: 'load' });
  await page.getByTestId('chat-view').waitFor({ timeout: 20000 });
  const before = await failureCards().count();
  await send('Still there?');
  const { title, summary } = await lastFailure(before);
  assert.equal(title, 'QIR could not reach the AI provider');
  assert.match(summary, /did not accept a connection/);
  await shot('failure-unreachable');
});

test('the back end stopping mid-turn is reported as the back end, and the page says so until it is back', async () => {
  ({ url: address } = await control('/llm/address', {}));
  await page.goto(address, { waitUntil: 'load' });
  await page.getByTestId('chat-view').waitFor({ timeout: 20000 });
  await control('/llm/push', { chunks: openStream(['## Working on it\n\n- step one\n']), hold: true });
  const before = await failureCards().count();
  await send('Take your time');
  // Formatted while it streams, not only at the end.
  await page.getByTestId('streaming-text').getByRole('heading', { name: 'Working on it' }).waitFor({ timeout: 20000 });
  await control('/stop', {});
  const { title, summary } = await lastFailure(before);
  assert.equal(title, "QIR's back end is not reachable");
  assert.match(summary, /not the AI service/);
  await page.getByTestId('backend-unreachable').waitFor({ timeout: 20000 });
  await shot('failure-back-end-stopped');
  await control('/llm/release', {});

  ({ url: address } = await control('/start', {}));
  // Back again (a new launch, with a new key): the state clears by itself.
  await page.getByTestId('backend-unreachable').waitFor({ state: 'detached', timeout: 20000 });
  assert.equal(new Set(failureTitles).size, 3, `three different failure texts: ${failureTitles.join(' | ')}`);
});

test('five minutes on the chat route: no console error and no call to a command this version has not built', async () => {
  const quiet = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const tab = await quiet.newPage();
  await tab.clock.install();
  const errors = [];
  const calls = new Map();
  tab.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  tab.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  tab.on('response', (response) => response.status() >= 400 && errors.push(`${response.status()} from ${new URL(response.url()).pathname}`));
  // The page's requests not yet answered, so that the end waits for every answer.
  const unanswered = new Set();
  tab.on('request', (request) => {
    unanswered.add(request);
    const match = /\/ipc\/([a-z0-9_]+)$/.exec(new URL(request.url()).pathname);
    if (match) calls.set(match[1], (calls.get(match[1]) ?? 0) + 1);
  });
  tab.on('requestfinished', (request) => unanswered.delete(request));
  tab.on('requestfailed', (request) => unanswered.delete(request));
  await tab.goto(address, { waitUntil: 'load' });
  await tab.getByTestId('chat-view').waitFor({ timeout: 20000 });
  const built = new Set((await tab.locator('meta[name="qir-built-commands"]').getAttribute('content')).split(' '));
  // The page lists the built commands only, not every command the interface knows.
  const known = JSON.parse(readFileSync(new URL('../../src/commands.json', import.meta.url), 'utf8'));
  assert.ok(built.has('chat_cloud') && built.size < known.length, `${built.size} of ${known.length} commands listed as built`);
  await tab.getByRole('textbox', { name: 'Message QIR' }).pressSequentially('typing without sending', { delay: 5 });
  await tab.clock.runFor(5 * 60 * 1000);
  // The requests begun in those minutes are seen before one the page begins after them; the
  // event stream stays open, and every other request is waited for until it is answered.
  const settled = tab.waitForEvent('requestfinished', (request) => new URL(request.url()).search === '?settled');
  await tab.evaluate(() => fetch('/?settled').then(() => undefined));
  await settled;
  for (let i = 0; [...unanswered].some((request) => new URL(request.url()).pathname !== '/events'); i++) {
    assert.ok(i < 1200, `requests never answered: ${[...unanswered].map((request) => request.url()).join(' ')}`);
    await new Promise((done) => setTimeout(done, 25));
  }
  const unbuilt = [...calls.keys()].filter((name) => !built.has(name));
  assert.deepEqual(unbuilt, [], 'commands this version has not built were called');
  assert.deepEqual(errors, []);
  await quiet.close();
});
