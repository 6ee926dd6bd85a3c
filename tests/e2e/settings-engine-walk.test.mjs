// The AI Engine and Cloud LLM tabs against the real program, run by qir_chat_e2e in its
// "owner-check" mode: the owner check is the test stand-in, told how to answer at each restart,
// and its prompt log tells whether a change asked the owner. The Anthropic model list comes
// from a loopback stand-in of the provider's list; the command-line rows from the pinned real
// Claude Code and Codex CLI, with a recording terminal first on the program's PATH.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { callProgram } from './program-bridge.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, pauseClock, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

let browser;
let context;
let page;
const problems = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const call = (command, args) => callProgram(address, command, args);

async function restart(path, body = {}) {
  const answer = await control(path, body);
  assert.ok(answer.url, `the program started again: ${JSON.stringify(answer)}`);
  address = answer.url;
}

const ownerPrompts = () => control('/owner-check/calls');

async function openSettings(tab) {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/settings?tab=${tab}${url.hash}`, { waitUntil: 'load' });
  await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: 20000 });
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = () => page.locator('[data-toast-type]');
const card = (id) => page.getByTestId('cloud-provider').and(page.locator(`[data-provider="${id}"]`));
const row = (id) => page.getByTestId('cli-engine-row').and(page.locator(`[data-engine="${id}"]`));
const provider = async (id) => (await call('get_cloud_providers')).find((entry) => entry.id === id);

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
});

test('a provider saved with its address field empty sends the default address: no owner prompt', async () => {
  await openSettings('cloud');
  const openai = card('openai');
  await openai.getByLabel('OpenAI API key').fill('sk-openai-walk-0123456789');
  await openai.getByRole('button', { name: 'Save', exact: true }).click();
  await openai.getByRole('button', { name: 'Saved!' }).waitFor();
  assert.equal(await openai.getByLabel('OpenAI API key').inputValue(), '');
  assert.deepEqual(await ownerPrompts(), []);
  assert.equal((await provider('openai')).configured, true);
  assert.equal((await provider('openai')).model, 'gpt-4.1');
  assert.equal(await call('get_setting_value', { key: 'cloud_openai_base_url' }), (await provider('openai')).default_base_url);
});

test("the provider's model list: the saved key's models, and with the provider gone the list saved for that key behind the error", async () => {
  // The program comes back on the same port with a new key: the page of the old launch goes first.
  await page.goto('about:blank');
  await restart('/anthropic/models', [
    { id: 'claude-sonnet-a', display_name: 'Claude Sonnet A', created_at: '2025-05-01T00:00:00Z' },
    { id: 'claude-sonnet-b', display_name: 'Claude Sonnet B', created_at: '2026-01-10T00:00:00Z' },
    { id: 'claude-haiku-c', display_name: 'Claude Haiku C', created_at: '2026-02-01T00:00:00Z' },
  ]);
  await openSettings('cloud');
  const status = card('anthropic').getByTestId('anthropic-models-status');
  await status.getByText('3 models available to your API key. Saved when the model box is empty: claude-sonnet-b').waitFor();
  assert.equal(await card('anthropic').getByLabel('Claude (Anthropic) model').getAttribute('placeholder'), 'claude-sonnet-b');

  await control('/anthropic/stop', {});
  await card('anthropic').getByRole('button', { name: 'Refresh models' }).click();
  const saved = await page.evaluate(() => new Date(JSON.parse(localStorage.getItem('qir_anthropic_models_v1')).fetchedAt).toLocaleDateString());
  await status.getByText(new RegExp(`^Could not reach Anthropic: .+ Showing the list saved ${saved.replace(/[/.]/g, '\\$&')}\\. Saved when the model box is empty: claude-sonnet-b$`)).waitFor();
});

test('removing the keys says so; a declined custom address stops the save and stores no key; an approved one prompts once and saves', async () => {
  await openSettings('cloud');
  for (const [id, label] of [
    ['anthropic', 'Claude (Anthropic)'],
    ['openai', 'OpenAI'],
  ]) {
    await card(id).getByRole('button', { name: `Remove saved ${label} key` }).click();
    await toasts().getByText(`${label} key removed.`).waitFor();
  }
  assert.equal(await call('cloud_key_available'), false);

  const custom = 'http://127.0.0.1:9/v1/chat/completions';
  await restart('/restart', { ownerAnswer: 'no' });
  try {
    await openSettings('cloud');
    const before = (await ownerPrompts()).length;
    await card('custom').getByLabel('Custom (OpenAI-compatible) API key').fill('sk-custom-walk-0123456789');
    await card('custom').getByLabel('Custom (OpenAI-compatible) model').fill('llama-3.3');
    await card('custom').getByLabel('Custom (OpenAI-compatible) address').fill(custom);
    await card('custom').getByRole('button', { name: 'Save', exact: true }).click();
    const refusal = toasts().filter({ hasText: 'Custom (OpenAI-compatible) was not saved.' });
    await refusal.waitFor();
    assert.equal(await refusal.getAttribute('data-toast-type'), 'error');
    const prompts = await ownerPrompts();
    assert.equal(prompts.length, before + 1);
    assert.match(prompts.at(-1), /127\.0\.0\.1:9\/v1\/chat\/completions/);
    assert.equal(await call('cloud_key_available'), false);
    assert.equal((await provider('custom')).configured, false);
    assert.equal((await provider('custom')).base_url, null);
  } finally {
    await restart('/restart', { ownerAnswer: 'yes' });
  }

  await openSettings('cloud');
  const before = (await ownerPrompts()).length;
  await card('custom').getByLabel('Custom (OpenAI-compatible) API key').fill('sk-custom-walk-0123456789');
  await card('custom').getByLabel('Custom (OpenAI-compatible) address').fill(custom);
  await card('custom').getByRole('button', { name: 'Save', exact: true }).click();
  await card('custom').getByRole('button', { name: 'Saved!' }).waitFor();
  assert.equal((await ownerPrompts()).length, before + 1);
  assert.equal(await call('cloud_key_available'), true);
  assert.deepEqual(await provider('custom'), { id: 'custom', configured: true, model: null, default_base_url: null, base_url: custom });

  // The saved address fills the form again, so saving a new key alone keeps it.
  await openSettings('cloud');
  const field = card('custom').getByLabel('Custom (OpenAI-compatible) address');
  await until(async () => (await field.inputValue()) === custom, 'the saved address shown');
  await card('custom').getByLabel('Custom (OpenAI-compatible) API key').fill('sk-custom-walk-9876543210');
  await card('custom').getByRole('button', { name: 'Save', exact: true }).click();
  await card('custom').getByRole('button', { name: 'Saved!' }).waitFor();
  assert.equal((await provider('custom')).base_url, custom);
  assert.equal((await ownerPrompts()).length, before + 1, 'the same address asked again');
});

test('Kestrum Lite: a raised cap prompts and is saved on yes, a lowered one saves without a prompt', async () => {
  await openSettings('engine');
  const lite = page.getByTestId('kestrum-lite-settings');
  const cap = page.locator('#kestrum-lite-cap');
  await until(async () => (await cap.inputValue()) === '25', 'the cap loaded');
  const before = (await ownerPrompts()).length;
  await cap.fill('30');
  await lite.getByRole('button', { name: 'Save cap' }).click();
  await lite.getByTestId('kestrum-lite-result').getByText('Spend cap saved.').waitFor();
  assert.equal((await ownerPrompts()).length, before + 1);
  assert.equal((await call('kestrum_lite_settings')).cost_cap_usd, 30);
  await lite.getByTestId('kestrum-lite-cap-line').getByText(/^Now \$30 \(default \$25\)\./).waitFor();

  await cap.fill('12.5');
  await lite.getByRole('button', { name: 'Save cap' }).click();
  await until(async () => (await call('kestrum_lite_settings')).cost_cap_usd === 12.5, 'the lower cap saved').catch(async (error) => {
    // Seen once on a heavily loaded machine, cause unknown: say what the page showed then.
    const shown = await lite.getByTestId('kestrum-lite-result').textContent({ timeout: 1000 }).catch(() => 'no result line');
    error.message += ` (the page said "${shown}"; the field held "${await cap.inputValue({ timeout: 1000 }).catch(() => '?')}")`;
    throw error;
  });
  await lite.getByTestId('kestrum-lite-result').getByText('Spend cap saved.').waitFor();
  assert.equal((await ownerPrompts()).length, before + 1, 'lowering the cap asked the owner');
});

test('with the real Claude Code and Codex CLI on the PATH both read INSTALLED with their versions; "Connect" opens the terminal and the rows are read again', async () => {
  await restart('/cli/real', { on: true });
  try {
    await page.clock.install();
    await openSettings('engine');
    const claude = row('claude');
    const codex = row('codex');
    await claude.getByText('INSTALLED', { exact: true }).waitFor({ timeout: 30000 });
    await codex.getByText('INSTALLED', { exact: true }).waitFor();
    assert.match(await claude.locator('p.font-mono').textContent(), /^2\.1\.351 \(Claude Code\) — \/.+\/real-cli-bin\/claude$/);
    assert.match(await codex.locator('p.font-mono').textContent(), /^codex-cli 0\.169\.0 — \/.+\/real-cli-bin\/codex$/);
    await row('gemini').getByText('NOT FOUND', { exact: true }).waitFor();
    const engines = page.getByTestId('active-engine').getByTestId('engine-choice');
    await until(async () => (await engines.count()) === 3, 'claude and codex offered beside the built-in engine');

    const connect = claude.getByRole('button', { name: 'Connect' });
    await connect.waitFor();
    const reads = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/cli_status_all')) reads.push(request.url());
    });
    await pauseClock(page);
    await connect.click();
    assert.deepEqual(reads, [], 'read again before any timer ran');
    await claude.getByText(/^Complete sign-in in the terminal window\. If it didn't open, run: .+\/real-cli-bin\/claude (auth )?login$/).waitFor();
    const terminal = await control('/terminal');
    assert.equal(terminal.length, 1);
    assert.match(terminal[0], /^-e .+\/real-cli-bin\/claude (auth )?login$/);
    await page.clock.runFor(4_100);
    await until(() => reads.length === 1, 'the rows read again at 4 s');
    await claude.getByRole('button', { name: 'Connect' }).waitFor();
    await page.clock.runFor(8_000);
    await until(() => reads.length === 2, 'the rows read again at 12 s');
  } catch (error) {
    console.log('claude row:', await row('claude').textContent().catch(() => '(none)'));
    throw error;
  } finally {
    await page.clock.resume();
    // The page of this launch would keep asking with its key after the restart.
    await page.goto('about:blank');
    await restart('/cli/real', { on: false });
  }
});

test('both tabs in both themes against the real program: axe passes, screenshots kept, no console errors', async () => {
  for (const theme of ['light', 'dark']) {
    await openSettings('engine');
    // The theme is a preference the program keeps: switched with the frame's own button.
    if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== theme) {
      await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
      await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `the ${theme} theme`);
    }
    await page.getByTestId('kestrum-lite-cap-line').waitFor();
    await page.getByTestId('cli-engines').waitFor();
    await checkAccessibility(page, require, `engine, real back end (${theme})`);
    await shot(page, artifacts, `settings-engine-real-${theme}`);
    await page.getByRole('tab', { name: 'Cloud LLM', exact: true }).click();
    await page.getByTestId('anthropic-models-status').waitFor();
    await checkAccessibility(page, require, `cloud, real back end (${theme})`);
    await shot(page, artifacts, `settings-cloud-real-${theme}`);
  }
  assert.deepEqual(problems, []);
});
