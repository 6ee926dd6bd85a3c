// Chat-side views in Chromium against the scripted fake bridge (fake-bridge.mjs), for what the
// real back end cannot stage: a first run with missing models, approval requests played from a
// recorded event script (a mail request, one meant for the phone), and a connector that failed.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/chat-views.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { launchChromium, checkAccessibility } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, 'QIR_UI_DIST is not set: point it at the built interface (the build folder\'s ui-dist)');
const dist = resolve(process.env.QIR_UI_DIST);
let browser;

before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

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
    // Both are started once the rows are drawn, and answer nothing the screen waits for.
    await until(() => fake.argsOf('download_models').length > 0 && fake.argsOf('setup_ollama').length > 0, 'the downloads started');
    await fake.settled(page);
    assert.equal(fake.argsOf('download_models').length, 1);
    assert.equal(fake.argsOf('setup_ollama').length, 1);
    await page.getByRole('button', { name: 'Skip for now — set up voice later in Settings' }).click();
    await page.getByTestId('onboarding').waitFor();
    // The next screen shows as the setting is written, not once it has been.
    const saved = () => fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson));
    await until(() => saved().some((record) => record.setupComplete === true), 'the finished setup saved');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('a first run whose download fails part-way stops its bar, says why once and keeps the skip', async () => {
  const refusal = 'Failed to download Whisper STT: HTTP 404 Not Found for https://content.example/qir-desktop/models/whisper.tar.gz';
  const fake = await startFakeBridge({
    dist,
    ...scenario({
      load_qir_settings: '{}',
      check_models_status: [
        { id: 'kokoro-tts', name: 'Kokoro TTS', ready: false },
        { id: 'whisper-stt', name: 'Whisper STT', ready: false },
        { id: 'stt', name: 'STT Models', ready: false, unavailable: 'STT Models is not available in this build: no SHA-256 digest is pinned for stt.tar.gz. Unpack it by hand so that /home/ada/models/stt/encoder.int8.onnx exists.' },
      ],
      get_ollama_status: { installed: true, running: true, models: [{ name: 'qwen3:8b' }] },
      // The first model arrives, the second fails: the run ends with its failure.
      download_models: async (_args, self) => {
        self.emit('model-download-progress', { model_id: 'kokoro-tts', model_name: 'Kokoro TTS', status: 'complete', overall_progress: 0.5, downloaded_bytes: 10, total_bytes: 20 });
        self.emit('model-download-progress', { model_id: 'whisper-stt', model_name: 'Whisper STT', status: 'downloading', overall_progress: 0.5, downloaded_bytes: 10, total_bytes: 20 });
        await new Promise((done) => setTimeout(done, 200));
        return { reject: refusal };
      },
    }),
  });
  try {
    const { page, context, problems } = await open(fake, '/');
    const screen = page.getByTestId('first-run');
    const row = (name) => screen.getByRole('listitem').filter({ hasText: name });
    await row('STT Engine').getByText('Not available', { exact: true }).waitFor();
    await row('STT Engine').getByText(/Unpack it by hand so that \/home\/ada\/models\/stt\/encoder\.int8\.onnx exists\.$/).waitFor();
    await screen.getByRole('alert').getByText(refusal).waitFor();
    await screen.getByText('Download stopped').waitFor();
    assert.match(await row('Kokoro TTS').textContent(), /Ready$/);
    assert.match(await row('Whisper Speech Recognition').textContent(), /Not downloaded$/);
    assert.equal(await screen.getByText(/Downloading…|Preparing\.\.\.|Ready to go/).count(), 0);
    await checkAccessibility(page, require, 'the first run with a refused download');
    await page.getByRole('button', { name: 'Skip for now — set up voice later in Settings' }).click();
    await page.getByTestId('onboarding').waitFor();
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
    // The first run ends on the view it was opened on.
    await page.waitForURL(`${fake.origin}/dashboard`);
    await page.getByTestId('dashboard-header').waitFor();
    // The dashboard shows as the finished onboarding is written, not once it has been.
    const last = () => fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson)).at(-1);
    await until(() => last()?.onboardingComplete === true && fake.argsOf('save_setting').length > 0, 'the onboarding saved');
    await fake.settled(page);
    assert.deepEqual(fake.argsOf('save_cloud_provider'), []);
    assert.deepEqual(fake.argsOf('save_setting'), [{ key: 'ambient_processing', value: 'cloud' }]);
    const saved = last();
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
    const { page, context, problems } = await open(fake, '/leads');
    await page.getByTestId('leads-view').getByRole('heading', { name: 'Leads', exact: true }).waitFor();
    fake.emit('qir-suggestion', { type: 'tip', suggestion: 'Export this sheet as CSV', app_name: 'Numbers', pattern_description: '' });
    const card = page.getByRole('complementary', { name: 'QIR noticed' });
    await card.getByText('Export this sheet as CSV').waitFor();
    await card.getByRole('button', { name: 'Tell me more' }).click();
    await page.waitForURL(/\/$/);
    const box = page.getByRole('textbox', { name: 'Message QIR' });
    // The chat view can still be on its way when the address changes, and its composer first
    // appears empty: the handed-over question arrives in the composer's effect a moment later.
    await page.waitForFunction(() => {
      const composer = document.querySelector('textarea[aria-label="Message QIR"]');
      return composer !== null && composer.value !== '';
    });
    assert.equal(await box.inputValue(), 'I was in Numbers and you noticed: "Export this sheet as CSV". Can you help me with this?');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('files dropped on the composer become attachments, an image through the crop dialog; an unsupported one is reported', async () => {
  const fake = await startFakeBridge({ dist, ...scenario() });
  try {
    const { page, context, problems } = await open(fake, '/');
    const box = page.getByRole('textbox', { name: 'Message QIR' });
    await box.waitFor();
    const drop = await page.evaluateHandle(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 200;
      canvas.height = 100;
      // Red on the left half, blue on the right: the crop's pixels show which region it took.
      const paint = canvas.getContext('2d');
      paint.fillStyle = '#ff0000';
      paint.fillRect(0, 0, 100, 100);
      paint.fillStyle = '#0000ff';
      paint.fillRect(100, 0, 100, 100);
      const png = await new Promise((done) => canvas.toBlob(done, 'image/png'));
      const data = new DataTransfer();
      data.items.add(new File(['# notes'], 'notes.md', { type: '' }));
      data.items.add(new File(['x'], 'clip.mov', { type: 'video/quicktime' }));
      data.items.add(new File([png], 'shot.png', { type: 'image/png' }));
      return data;
    });
    await box.dispatchEvent('drop', { dataTransfer: drop });
    const chips = page.getByRole('list', { name: 'Attachments' });
    await chips.getByText('notes.md').waitFor();
    await page.getByText("Couldn't attach: clip.mov — unsupported type").waitFor();

    // The image waits for its crop; sending is held until it is answered.
    const dialog = page.getByRole('dialog', { name: 'Crop image' });
    await dialog.getByText('shot.png — drag the box to move, corners to resize').waitFor();
    const cropBox = await dialog.getByTestId('crop-box').boundingBox();
    const picture = await dialog.getByRole('img', { name: 'shot.png' }).boundingBox();
    assert.ok(Math.abs(cropBox.x - picture.x - picture.width * 0.1) < 2, 'the box starts inset by a tenth');
    // The header's theme button is under the dialog's backdrop: the theme is set as it would apply it.
    for (const theme of ['light', 'dark']) {
      await page.evaluate((choice) => (document.documentElement.dataset.theme = choice), theme);
      await checkAccessibility(page, require, `the crop dialog (${theme})`);
    }
    // A corner pulled in by three tenths of the image leaves half of it; the body dragged
    // far past the lower right stops at the image's edge.
    const drag = async (fromX, fromY, toX, toY) => {
      await page.mouse.move(fromX, fromY);
      await page.mouse.down();
      await page.mouse.move(toX, toY, { steps: 4 });
      await page.mouse.up();
    };
    const corner = { x: cropBox.x + cropBox.width, y: cropBox.y + cropBox.height };
    await drag(corner.x, corner.y, corner.x - picture.width * 0.3, corner.y - picture.height * 0.3);
    const smaller = await dialog.getByTestId('crop-box').boundingBox();
    await drag(smaller.x + smaller.width / 2, smaller.y + smaller.height / 2, smaller.x + 2000, smaller.y + 2000);
    const moved = await dialog.getByTestId('crop-box').boundingBox();
    assert.ok(Math.abs(moved.x + moved.width - (picture.x + picture.width)) < 2, 'the box stops at the right edge');
    assert.ok(Math.abs(moved.y + moved.height - (picture.y + picture.height)) < 2, 'the box stops at the bottom edge');
    await dialog.getByRole('button', { name: 'Attach cropped' }).click();
    await chips.getByText('shot-crop.png').waitFor();
    assert.equal(await dialog.count(), 0);
    // The attached crop is the lower right quarter at the image's own resolution: all blue.
    const crop = await chips.locator('img').evaluate(async (img) => {
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const paint = canvas.getContext('2d');
      paint.drawImage(img, 0, 0);
      const corners = [[0, 0], [img.naturalWidth - 1, img.naturalHeight - 1]].map(([x, y]) => [...paint.getImageData(x, y, 1, 1).data.slice(0, 3)]);
      return { width: img.naturalWidth, height: img.naturalHeight, corners };
    });
    assert.ok(Math.abs(crop.width - 100) <= 2 && Math.abs(crop.height - 50) <= 2, `a 100×50 crop, not ${crop.width}×${crop.height}`);
    assert.deepEqual(crop.corners, [[0, 0, 255], [0, 0, 255]]);

    await page.getByRole('button', { name: 'Remove attachment notes.md' }).click();
    await page.getByRole('button', { name: 'Remove attachment shot-crop.png' }).click();
    assert.equal(await chips.count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('the demo player lists its scripts, runs one beat by beat with its control bar and keys, and passes axe in both themes', async () => {
  const script = ['# Tour', '## Start', 'note: Welcome to QIR', 'hold:', 'say: Hello there', 'note: That was the tour', 'hold:'].join('\n');
  const fake = await startFakeBridge({
    dist,
    ...scenario({
      list_demo_scripts: [{ id: 'tour', title: 'A short tour' }],
      demo_scripts_dir: '/home/me/QIR Demos',
      read_demo_script: script,
      analyze_request: { tier: 'cloud', difficulty: 'easy', delegate: false },
      chat_cloud: (args, bridge) => {
        bridge.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: 'Hi from QIR.' });
        return null;
      },
    }),
  });
  try {
    const { page, context, problems } = await open(fake, '/');
    const box = page.getByRole('textbox', { name: 'Message QIR' });
    const send = async (text) => {
      await box.fill(text);
      await box.press('Enter');
    };
    await send('/demo');
    await page.getByTestId('assistant-message').filter({ hasText: 'A short tour' }).getByText('/demo tour').waitFor();

    await send('/demo tour');
    const bar = page.getByTestId('demo-bar');
    await bar.getByText('Holding — press → to continue').waitFor();
    await page.getByRole('status').filter({ hasText: 'Welcome to QIR' }).waitFor();
    assert.deepEqual(fake.argsOf('read_demo_script'), [{ id: 'tour' }]);
    for (const theme of ['light', 'dark']) {
      const shown = await page.evaluate(() => document.documentElement.dataset.theme);
      if (shown !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
      await checkAccessibility(page, require, `the demo player (${theme})`);
    }

    // → lets the demo type its message and send it; the answer comes and the next hold waits.
    await page.keyboard.press('ArrowRight');
    await page.getByTestId('user-message').filter({ hasText: 'Hello there' }).waitFor({ timeout: 20000 });
    await page.getByTestId('assistant-message').filter({ hasText: 'Hi from QIR.' }).waitFor({ timeout: 20000 });
    await page.getByRole('status').filter({ hasText: 'That was the tour' }).waitFor({ timeout: 20000 });
    await bar.getByText('Holding — press → to continue').waitFor();

    await page.keyboard.press('h');
    await bar.waitFor({ state: 'detached' });
    await page.keyboard.press('h');
    await bar.waitFor();
    await page.keyboard.press('Escape');
    await bar.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('status').filter({ hasText: 'That was the tour' }).count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('the workflow recorder: started from the palette or a suggestion, its actions live, a procedure made of it saved as a QIR pack', async () => {
  const session = {
    id: 'rec-1',
    name: 'Workflow',
    started_at: '2026-01-05T09:00:00Z',
    ended_at: '2026-01-05T09:01:00Z',
    actions: [
      { timestamp: 't1', action_type: 'app_switch', app_name: 'Firefox', window_title: 'Billing', details: { from: '', to: 'Firefox' } },
      { timestamp: 't2', action_type: 'clipboard_change', app_name: 'Firefox', window_title: 'Billing', details: { content_length: 12 } },
    ],
  };
  const fake = await startFakeBridge({
    dist,
    ...scenario({
      recorder_start: (args, bridge) => {
        bridge.emit('recorder-status', { recording: true, session_id: 'rec-1' });
        return 'rec-1';
      },
      recorder_stop: (args, bridge) => {
        bridge.emit('recorder-status', { recording: false, session_id: 'rec-1', action_count: 2 });
        return session;
      },
      recorder_generate_procedure: { name: 'Copy the billing totals', description: 'From the billing page to the sheet', steps: [{ tool: 'system_automation', description: 'Open the billing page' }, { tool: 'system_automation' }] },
      recorder_save_as_skill: 'copy-the-billing-totals',
    }),
  });
  try {
    const { page, context, problems } = await open(fake, '/');
    await page.getByRole('textbox', { name: 'Message QIR' }).waitFor();
    await page.keyboard.press('Control+k');
    await page.getByRole('textbox', { name: 'Search commands, pages, chats' }).fill('record');
    await page.getByRole('option', { name: /Start Recording Workflow/ }).click();
    const panel = page.getByTestId('recorder-panel');
    await panel.getByRole('heading', { name: 'Recording...' }).waitFor();
    await panel.getByText('Waiting for actions...').waitFor();
    assert.match(String(fake.argsOf('recorder_start')[0]?.name), /^Workflow \d/);

    for (const action of session.actions) fake.emit('recorder-action', { action });
    await panel.getByText('Clipboard changed in Firefox').waitFor();
    await panel.getByText('Switched to Firefox').waitFor();
    await panel.getByText('2 actions').waitFor();
    for (const theme of ['light', 'dark']) {
      const shown = await page.evaluate(() => document.documentElement.dataset.theme);
      if (shown !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
      await checkAccessibility(page, require, `the workflow recorder (${theme})`);
    }

    // While it records, the palette offers to stop it.
    await page.keyboard.press('Control+k');
    await page.getByRole('textbox', { name: 'Search commands, pages, chats' }).fill('record');
    await page.getByRole('option', { name: /Stop Recording/ }).click();
    await panel.getByRole('heading', { name: 'Recording Complete' }).waitFor();
    await panel.getByText('Recorded 2 actions. Generate a replayable procedure?').waitFor();
    await panel.getByRole('button', { name: 'Generate Procedure' }).click();
    await panel.getByText('Copy the billing totals').waitFor();
    await panel.getByText('1. Open the billing page').waitFor();
    await panel.getByText('2. Step').waitFor();
    assert.deepEqual(JSON.parse(fake.argsOf('recorder_generate_procedure')[0].sessionJson), session);
    await checkAccessibility(page, require, 'the recorded procedure');

    const save = panel.getByRole('button', { name: 'Save as QIR Pack' });
    assert.equal(await save.isDisabled(), true);
    await panel.getByRole('textbox', { name: 'QIR pack name' }).fill('Billing totals');
    await save.click();
    await panel.waitFor({ state: 'detached' });
    const saved = fake.argsOf('recorder_save_as_skill')[0];
    assert.equal(saved.packName, 'Billing totals');
    assert.equal(JSON.parse(saved.procedureJson).name, 'Copy the billing totals');

    // A noticed pattern records under its own description.
    fake.emit('qir-suggestion', { type: 'pattern', suggestion: 'You copy totals every morning', app_name: 'Firefox', pattern_description: 'Morning totals' });
    await page.getByRole('complementary', { name: 'QIR noticed' }).getByRole('button', { name: 'Record it' }).click();
    await panel.getByRole('heading', { name: 'Recording...' }).waitFor();
    assert.equal(fake.argsOf('recorder_start')[1]?.name, 'Morning totals');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('the thread follows a send to the bottom, and content arriving below the fold offers "Jump to latest" instead of pulling the reader down', async () => {
  const start = Date.parse('2026-01-05T09:00:00Z');
  const messages = Array.from({ length: 80 }, (_, i) => ({
    id: `m${i}`,
    role: i % 2 === 0 ? 'user' : 'assistant',
    content: i % 2 === 0 ? `Question ${i}` : `Answer ${i}\n\n- one point\n- another point`,
    createdAt: new Date(start + i * 60000).toISOString(),
    engine: 'anthropic',
    llmTier: 'cloud',
  }));
  const saved = JSON.stringify({ conversations: [{ id: 'long', title: 'Long', createdAt: new Date(start).toISOString(), workspaceId: null, messages }], activeConversationId: 'long' });
  let finishTurn = () => undefined;
  const fake = await startFakeBridge({
    dist,
    ...scenario({
      load_chats: { status: 'loaded', data: saved },
      analyze_request: { tier: 'cloud', difficulty: 'easy', delegate: false },
      chat_cloud: () => new Promise((done) => (finishTurn = () => done(null))),
    }),
  });
  try {
    const { page, context, problems } = await open(fake, '/');
    // The reader scrolls up in the very task the thread first appears, before any scroll event
    // has reported the jump to the end: the cards measured next must not pull the view back down.
    await page.evaluate(
      () =>
        new Promise((done) => {
          const upOnceShown = () => {
            const el = document.querySelector('[data-testid="message-list"]');
            if (!el?.textContent.includes('Answer 79')) return false;
            el.scrollTop = 0;
            done();
            return true;
          };
          if (!upOnceShown()) new MutationObserver((_, seen) => upOnceShown() && seen.disconnect()).observe(document.body, { childList: true, subtree: true, characterData: true });
        }),
    );
    const list = page.getByTestId('message-list');
    const gap = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    const toTop = () => list.evaluate((el) => (el.scrollTop = 0));
    const settled = async (test) => {
      for (let i = 0; i < 100 && !(await test()); i++) await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
      return test();
    };

    assert.ok(await settled(async () => (await gap()) > 1000), 'scrolled up');
    const box = page.getByRole('textbox', { name: 'Message QIR' });
    await box.fill('One more');
    await box.press('Enter');
    await page.getByTestId('running-turn').waitFor();
    assert.ok(await settled(async () => (await gap()) < 80), `a send brings the thread to the bottom (${await gap()} px left)`);
    // The send also asked for the bottom at the next frame; a reader scrolls up only after it.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));

    // Scrolled up again while the reply streams: the view stays, and says there is more.
    await toTop();
    await settled(async () => (await list.evaluate((el) => el.scrollTop)) === 0);
    for (let i = 0; i < 12; i++) fake.emit('chat-stream', { conversation_id: 'long', content: `Paragraph ${i} of the reply.\n\n` });
    const jump = page.getByRole('button', { name: 'Jump to latest' });
    await jump.waitFor();
    assert.equal(await list.evaluate((el) => el.scrollTop), 0, 'new content pulled the reader down');
    await jump.click();
    assert.ok(await settled(async () => (await gap()) < 80), 'Jump to latest goes to the bottom');
    await jump.waitFor({ state: 'detached' });

    fake.emit('chat-stream-done', { conversation_id: 'long', full_content: 'Paragraph 11 of the reply.' });
    finishTurn();
    await page.getByTestId('running-turn').waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});

test('a conversation opened again is laid out at once from the heights its cards had, with no correction after the first frame', async () => {
  const start = Date.parse('2026-01-05T09:00:00Z');
  // Tables and code are where an estimate from the text's length is furthest from the card.
  const reply = (i) => [`Figures for week ${i}:`, '', '| Channel | Spend | Clicks |', '|---|--:|--:|', ...Array.from({ length: 5 }, (_, row) => `| Channel ${row} | $${100 + i + row} | ${20 * row + i} |`), '', '```', `total = ${i}`, 'print(total)', '```'].join('\n');
  const messages = Array.from({ length: 40 }, (_, i) => ({
    id: `t${i}`,
    role: i % 2 === 0 ? 'user' : 'assistant',
    content: i % 2 === 0 ? `Week ${i}?` : reply(i),
    createdAt: new Date(start + i * 60000).toISOString(),
    engine: 'anthropic',
    llmTier: 'cloud',
  }));
  const conversations = [
    { id: 'tables', title: 'Weekly tables', createdAt: new Date(start).toISOString(), workspaceId: null, messages },
    { id: 'short', title: 'Short one', createdAt: new Date(start).toISOString(), workspaceId: null, messages: [{ id: 's0', role: 'user', content: 'Only this', createdAt: new Date(start).toISOString(), engine: 'anthropic' }] },
  ];
  const fake = await startFakeBridge({ dist, ...scenario({ load_chats: { status: 'loaded', data: JSON.stringify({ conversations, activeConversationId: 'tables' }) } }) });
  try {
    const { page, context, problems } = await open(fake, '/');
    const height = () => page.evaluate(() => document.querySelector('[data-testid="message-list"] > div')?.style.height ?? '');
    // The list's height stops changing once every card in and near the view has been measured.
    const settledHeight = async () => {
      let last = '';
      for (let same = 0, i = 0; same < 5 && i < 400; i++) {
        const now = await height();
        same = now !== '' && now === last ? same + 1 : 0;
        last = now;
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
      }
      return last;
    };
    await page.getByTestId('assistant-message').filter({ hasText: 'week 39' }).waitFor();
    const measured = await settledHeight();

    const row = (title) => page.getByTestId('conversation-row').getByRole('button', { name: title, exact: true });
    await row('Short one').click();
    await page.getByTestId('user-message').filter({ hasText: 'Only this' }).waitFor();
    // The height the thread is first put in the page with, before the page has measured a card.
    await page.evaluate(
      () =>
        new Promise((done) => {
          new MutationObserver((_, seen) => {
            const list = document.querySelector('[data-testid="message-list"]');
            if (!list?.textContent.includes('week 39')) return;
            seen.disconnect();
            window.__firstHeight = list.firstElementChild.style.height;
          }).observe(document.body, { childList: true, subtree: true, characterData: true });
          done();
        }),
    );
    await row('Weekly tables').click();
    await page.getByTestId('assistant-message').filter({ hasText: 'week 39' }).waitFor();
    const first = await page.evaluate(() => window.__firstHeight);
    assert.equal(first, measured, 'the reopened thread was first laid out at another height than its cards had');
    assert.equal(await settledHeight(), measured);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await fake.close();
  }
});
