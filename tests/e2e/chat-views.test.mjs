// Chat-side views in Chromium against the scripted fake bridge (fake-bridge.mjs), for what the
// real back end cannot stage: a first run with missing models, approval requests played from a
// recorded event script (a mail request, one meant for the phone), and a connector that failed.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/chat-views.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

assert.ok(process.env.QIR_UI_DIST, 'QIR_UI_DIST is not set: point it at the built interface (the build folder\'s ui-dist)');
const dist = resolve(process.env.QIR_UI_DIST);
let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
});

function scenario(commands = {}, events = []) {
  const base = loadFixture('signed-in');
  return { commands: { ...base.commands, load_chats: { status: 'missing' }, save_chats: null, ...commands }, shell: base.shell, events };
}

async function open(fake, path = '/') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  return { page, context, problems };
}

test('a first run with missing models starts the downloads and can be skipped', async () => {
  const fake = await startFakeBridge({
    dist,
    ...scenario({
      load_qir_settings: '{}',
      check_models_status: [
        { id: 'whisper-stt', name: 'Whisper', ready: false },
        { id: 'kokoro-tts', name: 'Kokoro', ready: true },
      ],
      get_ollama_status: { installed: false, running: false, models: [] },
      download_models: null,
      setup_ollama: null,
    }),
  });
  try {
    const { page, context, problems } = await open(fake, '/');
    const screen = page.getByTestId('first-run');
    await screen.getByText('Setting up QIR Desktop…').waitFor();
    await screen.getByText('Kokoro TTS').waitFor();
    assert.match(await screen.getByRole('listitem').filter({ hasText: 'Whisper' }).textContent(), /Pending/);
    assert.match(await screen.getByRole('listitem').filter({ hasText: 'Kokoro TTS' }).textContent(), /Ready/);
    await page.waitForFunction(() => true);
    assert.equal(fake.argsOf('download_models').length, 1);
    assert.equal(fake.argsOf('setup_ollama').length, 1);
    await page.getByRole('button', { name: 'Skip for now — set up voice later in Settings' }).click();
    await page.getByTestId('onboarding').waitFor();
    const saved = fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson));
    assert.ok(saved.some((record) => record.setupComplete === true));
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('approval requests from an event script: a mail card shows its message, a phone request is approved on the phone', async () => {
  const fake = await startFakeBridge({ dist, ...scenario({ reject_action: null }) });
  try {
    const { page, context, problems } = await open(fake, '/');
    await page.getByTestId('chat-view').waitFor();
    fake.emit('approval-requested', {
      id: 'a1',
      conversation_id: 'c1',
      tool_name: 'send_email',
      server_id: 'gmail',
      server_name: 'Gmail',
      input: { to: ['ann@example.com'], subject: 'Invoice 42', body: 'Hello Ann,\nthe invoice is attached.' },
    });
    fake.emit('approval-requested', { id: 'a2', conversation_id: 'c1', tool_name: 'qir_remote_job', input: { prompt: 'Deploy the site' }, approve_on_phone: true });
    const cards = page.getByTestId('approval-card');
    await cards.nth(1).waitFor();
    const mail = page.getByRole('listitem', { name: 'Approval: Email ann@example.com: Invoice 42' });
    assert.match(await mail.textContent(), /send_email on Gmail/);
    await mail.getByText('the invoice is attached.', { exact: false }).waitFor();
    await mail.getByRole('button', { name: 'Hide email' }).waitFor();
    const phone = page.getByRole('listitem', { name: 'Approval: Phone job: Deploy the site' });
    await phone.getByText('Approve on your phone').waitFor();
    assert.equal(await phone.getByRole('button', { name: 'Approve' }).count(), 0);
    assert.match(await phone.textContent(), /Change 2 in this chat/);
    assert.match(await phone.textContent(), /Earlier in this chat.*Email ann@example\.com: Invoice 42 — waiting/);
    await page.getByRole('button', { name: 'Reject All' }).click();
    await page.getByTestId('approval-card').first().waitFor({ state: 'detached' });
    assert.deepEqual(fake.argsOf('reject_action').map((a) => a.actionId).sort(), ['a1', 'a2']);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('a connector the back end reports as failed shows as unavailable, not enabled, and offers no web research', async () => {
  const fake = await startFakeBridge({
    dist,
    ...scenario({
      // The stored list keeps both connectors enabled, as a first start leaves them.
      load_qir_settings: JSON.stringify({
        ...JSON.parse(loadFixture('signed-in').commands.load_qir_settings),
        mcpServers: [
          { id: 'web-search', builtin: true, enabled: true },
          { id: 'system-automation', builtin: true, enabled: true },
        ],
      }),
      mcp_get_status: [
        {
          server_id: 'web-search',
          name: 'Web Search',
          status: 'error',
          tool_count: 0,
          error: "Refusing connector 'web-search.mjs': this build does not ship it",
          code: 'broken_install',
        },
        { server_id: 'system-automation', name: 'System Automation', status: 'running', tool_count: 4, error: null, code: null },
      ],
    }),
  });
  try {
    const { page, context, problems } = await open(fake, '/');
    await page.getByTestId('chat-view').waitFor();
    const panel = page.getByTestId('live-context');
    const webSearch = panel.getByRole('button', { name: 'Web Search · Research · Unavailable' });
    await webSearch.waitFor();
    assert.equal(await webSearch.getAttribute('title'), "Refusing connector 'web-search.mjs': this build does not ship it");
    await panel.getByRole('button', { name: 'System Automation · System & Apps · Enabled' }).waitFor();
    await page.getByRole('button', { name: 'Add context or use an QIR capability' }).click();
    await page.getByRole('menuitem', { name: /Set up web research/ }).waitFor();
    assert.equal(await page.getByRole('menuitem', { name: /^Web research/ }).count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('skipping the cloud key still completes onboarding, with the engine left as it was', async () => {
  const fake = await startFakeBridge({
    dist,
    ...scenario({ load_qir_settings: '{"setupComplete":true,"onboardingComplete":false,"activeEngine":"gemini","modelDefaults":153}', save_setting: null }),
  });
  try {
    const { page, context, problems } = await open(fake, '/dashboard');
    await page.getByRole('heading', { name: 'Welcome to Torvan Digital Intelligence' }).waitFor();
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.getByRole('radio', { name: /Cloud API/ }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Connect your AI provider' }).waitFor();
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Open QIR' }).click();
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    assert.deepEqual(fake.argsOf('save_cloud_provider'), []);
    assert.deepEqual(fake.argsOf('save_setting'), [{ key: 'ambient_processing', value: 'cloud' }]);
    const saved = fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson)).at(-1);
    assert.equal(saved.onboardingComplete, true);
    assert.equal(saved.activeEngine, 'gemini');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('a saved conversation opens with its map and pinned snapshot, and a table in a code block stays code', async () => {
  const conversation = {
    id: 'c-saved',
    title: 'Quarterly numbers',
    createdAt: '2026-01-05T09:00:00.000Z',
    workspaceId: null,
    messages: [
      { id: 'm1', role: 'user', content: 'Show me the quarterly numbers', createdAt: '2026-01-05T09:00:00.000Z', engine: 'anthropic' },
      { id: 'm2', role: 'assistant', content: '| Q | Revenue |\n|---|--:|\n| Q1 | 10 |\n\n```\n| not | a table |\n|---|---|\n```', createdAt: '2026-01-05T09:00:05.000Z', engine: 'anthropic' },
      { id: 'm3', role: 'user', content: 'Thanks', createdAt: '2026-01-05T09:01:00.000Z', engine: 'anthropic' },
    ],
  };
  const fake = await startFakeBridge({
    dist,
    ...scenario({ load_chats: { status: 'loaded', data: JSON.stringify({ conversations: [conversation], activeConversationId: 'c-saved' }) } }),
  });
  try {
    const { page, context, problems } = await open(fake, '/');
    await page.getByTestId('conversation-title').filter({ hasText: 'Quarterly numbers' }).waitFor();
    const answer = page.getByTestId('assistant-message');
    assert.equal(await answer.getByRole('table').count(), 1);
    assert.match(await answer.locator('pre').textContent(), /\| not \| a table \|/);
    await page.getByRole('button', { name: 'Snapshot' }).click();
    const snapshot = page.getByRole('region', { name: 'Thread snapshot' });
    await snapshot.getByText('Show me the quarterly numbers').waitFor();
    await page.getByRole('button', { name: 'Jump to', exact: true }).click();
    const map = page.getByRole('dialog', { name: 'Conversation map' });
    await map.getByText('Arrow keys navigate · 3 messages').waitFor();
    assert.equal(await map.getByRole('listitem').count(), 3);
    await page.keyboard.press('Escape');
    assert.equal(await map.count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('a suggestion card hands its question to the composer', async () => {
  const fake = await startFakeBridge({ dist, ...scenario() });
  try {
    const { page, context, problems } = await open(fake, '/dashboard');
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    fake.emit('qir-suggestion', { type: 'tip', suggestion: 'Export this sheet as CSV', app_name: 'Numbers', pattern_description: '' });
    const card = page.getByRole('complementary', { name: 'QIR noticed' });
    await card.getByText('Export this sheet as CSV').waitFor();
    await card.getByRole('button', { name: 'Tell me more' }).click();
    await page.waitForURL(/\/$/);
    const box = page.getByRole('textbox', { name: 'Message QIR' });
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="Message QIR"]')?.value !== '');
    assert.equal(await box.inputValue(), 'I was in Numbers and you noticed: "Export this sheet as CSV". Can you help me with this?');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('files dropped on the composer become attachments; an unsupported one is reported', async () => {
  const fake = await startFakeBridge({ dist, ...scenario() });
  try {
    const { page, context, problems } = await open(fake, '/');
    const box = page.getByRole('textbox', { name: 'Message QIR' });
    await box.waitFor();
    const drop = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['# notes'], 'notes.md', { type: '' }));
      data.items.add(new File(['x'], 'clip.mov', { type: 'video/quicktime' }));
      return data;
    });
    await box.dispatchEvent('drop', { dataTransfer: drop });
    const chips = page.getByRole('list', { name: 'Attachments' });
    await chips.getByText('Document · notes.md').waitFor();
    await page.getByText("Couldn't attach: clip.mov — unsupported type").waitFor();
    await page.getByRole('button', { name: 'Remove attachment notes.md' }).click();
    assert.equal(await chips.count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});
