// The chat in Chromium against the real program (started, signed in and restarted by
// chat_harness.cpp) and the loopback stand-in for the Anthropic messages API, whose replies
// each test scripts through the harness's control server.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openStream, textStream, toolStream } from './model-stream.mjs';
import { launchChromium, checkAccessibility as checkPageAccessibility, shot as saveShot } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp)');

let browser;
let context;
let page;
let problems = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

async function until(check, what) {
  for (let i = 0; i < 1200; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Every save of the chats the page sent, in order, and whether the back end has answered it.
const saves = [];
const answeredSaves = (from = 0) => saves.slice(from).filter((save) => save.answered);

async function openPage(url) {
  problems = [];
  await page.goto(url, { waitUntil: 'load' });
}

async function newChat() {
  await page.getByTestId('nav-rail').getByRole('button', { name: /^New Chat/ }).click();
  await page.getByTestId('conversation-title').filter({ hasText: 'New conversation' }).waitFor();
}

async function send(text) {
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await box.fill(text);
  await box.press('Enter');
}

const lastAnswer = () => page.getByTestId('assistant-message').last();

async function shot(name) {
  await saveShot(page, artifacts, name);
}

async function checkAccessibility(where) {
  await checkPageAccessibility(page, require, where);
}

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/ipc/save_chats') saves.push({ request, body: request.postData() ?? '', answered: false });
  });
  page.on('requestfinished', (request) => {
    const save = saves.find((each) => each.request === request);
    if (save) save.answered = true;
  });
  await openPage(address);
});

after(async () => {
  await browser?.close();
});

test('signed in, the chat route shows an empty conversation', async () => {
  await page.getByTestId('chat-view').waitFor({ timeout: 20000 });
  await page.getByText('Ask me anything about your business, clients, leads, or products.').waitFor();
  assert.equal(await page.getByTestId('nav-rail').count(), 1);
});

test('a message streams into one answer', async () => {
  await control('/llm/push', { chunks: textStream(['The sky ', 'is blue ', 'today.']) });
  await send('What colour is the sky?');
  await page.getByTestId('user-message').filter({ hasText: 'What colour is the sky?' }).waitFor();
  await lastAnswer().filter({ hasText: 'The sky is blue today.' }).waitFor({ timeout: 20000 });
  assert.equal(await page.getByTestId('conversation-title').textContent(), 'What colour is the sky?');
  const requests = await control('/llm/requests');
  assert.match(JSON.stringify(requests.at(-1).messages.at(-1)), /What colour is the sky\?/);
  assert.deepEqual(problems, []);
});

test('a tool call raises an approval card; approving runs it and the turn finishes', async () => {
  const { work } = await control('/world');
  const target = join(work, 'notes', 'plan.md');
  await control('/llm/push', { chunks: toolStream('Saving the plan.', 'toolu_1', 'qir_write_file', { path: target, content: '# Plan' }) });
  await control('/llm/push', { chunks: textStream([' The plan is saved.']) });
  await newChat();
  await send('Save a plan file');
  const card = page.getByTestId('approval-card');
  await card.waitFor({ timeout: 20000 });
  assert.match(await card.textContent(), /qir_write_file/);
  // What it touches, without expanding anything: the path and the start of the content.
  await card.getByText(target, { exact: false }).first().waitFor();
  await card.getByText('# Plan', { exact: false }).first().waitFor();
  // The card took the focus from the composer (the card itself, not its Approve button).
  await page.waitForFunction(() => document.activeElement?.closest('[data-testid="approval-card"]') !== null);
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'LI');
  await page.getByTestId('running-turn').getByText('waiting for your approval').waitFor();
  await page.getByTestId('live-context').getByText('1 waiting').waitFor();
  await shot('chat-approval-card');
  await card.getByRole('button', { name: 'Approve' }).click();
  await lastAnswer().filter({ hasText: 'The plan is saved.' }).waitFor({ timeout: 20000 });
  assert.equal(await page.getByTestId('approval-card').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message QIR', 'the focus went back to the composer');
  assert.equal(readFileSync(target, 'utf8'), '# Plan');
  await lastAnswer().getByRole('button', { name: '1 tool used' }).click();
  await lastAnswer().getByText('qir_write_file').waitFor();
});

test('a call too large to show is shown cut, and approving it runs it whole', async () => {
  const { work } = await control('/world');
  const target = join(work, 'large.txt');
  const content = `# Start\n${'a'.repeat(8 * 1024 * 1024)}`;
  await control('/llm/push', { chunks: toolStream('Writing the large file.', 'toolu_large', 'qir_write_file', { path: target, content }) });
  await control('/llm/push', { chunks: textStream([' The large file is written.']) });
  await newChat();
  await send('Write a large file');
  const card = page.getByTestId('approval-card');
  await card.waitFor({ timeout: 30000 });
  await card.getByText(target, { exact: false }).first().waitFor();
  await card.getByTestId('approval-preview').getByText('# Start', { exact: false }).waitFor();
  await card.getByTestId('approval-input-cut').waitFor();
  await card.getByRole('button', { name: 'Approve' }).click();
  await lastAnswer().filter({ hasText: 'The large file is written.' }).waitFor({ timeout: 30000 });
  assert.equal(readFileSync(target, 'utf8'), content);
});

test('rejecting the card refuses the call and ends the turn with its sentence', async () => {
  const { work } = await control('/world');
  const target = join(work, 'refused.md');
  await control('/llm/push', { chunks: toolStream('Writing it.', 'toolu_2', 'qir_write_file', { path: target, content: 'no' }) });
  const before = (await control('/llm/requests')).length;
  await newChat();
  await send('Write refused.md');
  const card = page.getByTestId('approval-card');
  await card.waitFor({ timeout: 20000 });
  await card.getByRole('button', { name: 'Reject' }).click();
  const answer = lastAnswer().filter({ hasText: 'was not performed because you declined it' });
  await answer.waitFor({ timeout: 20000 });
  assert.match(await answer.textContent(), /Writing it\./);
  assert.equal(await page.getByTestId('approval-card').count(), 0);
  // The refusal ends the reply here: the model is not asked again.
  assert.equal((await control('/llm/requests')).length, before + 1);
  assert.throws(() => readFileSync(target));
});

test('stop keeps the streamed text with its stopped mark', async () => {
  await control('/llm/push', { chunks: openStream(['Counting slowly: one, two']), hold: true });
  await newChat();
  await send('Count to a thousand');
  await page.getByTestId('streaming-text').filter({ hasText: 'Counting slowly: one, two' }).waitFor({ timeout: 20000 });
  await page.getByRole('button', { name: 'Stop generating' }).click();
  const stopped = lastAnswer().filter({ hasText: 'Counting slowly: one, two' });
  await stopped.waitFor({ timeout: 20000 });
  assert.match(await stopped.textContent(), /— stopped/);
  await control('/llm/release', {});
  assert.equal(await page.getByTestId('running-turn').count(), 0);
});

test('a failure offers retry, and retry answers the same request', async () => {
  await control('/llm/push', {
    status: 400,
    content_type: 'application/json',
    chunks: [JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: 'the request was malformed' } })],
  });
  await newChat();
  await send('Tell me a fact');
  const card = page.getByTestId('failure-card');
  await card.waitFor({ timeout: 20000 });
  await shot('chat-failure');
  await control('/llm/push', { chunks: textStream(['Octopuses have three hearts.']) });
  await card.getByRole('button', { name: 'Retry' }).click();
  await lastAnswer().filter({ hasText: 'Octopuses have three hearts.' }).waitFor({ timeout: 20000 });
  assert.equal(await page.getByTestId('failure-card').count(), 0);
  assert.equal(await page.getByTestId('user-message').filter({ hasText: 'Tell me a fact' }).count(), 1);
});

test('the chat view in both themes: screenshots and axe', async () => {
  for (const theme of ['light', 'dark']) {
    const shown = await page.evaluate(() => document.documentElement.dataset.theme);
    if (shown !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    await page.evaluate(() => document.fonts.ready);
    await shot(`chat-view-${theme}`);
    await checkAccessibility(`the chat route (${theme})`);
  }
});

test('chats are saved and come back after the back end restarts', async () => {
  // Saves follow changes after a short wait: the restart waits for one holding every chat to land.
  const kept = ['What colour is the sky?', 'Save a plan file', 'Tell me a fact', 'The sky is blue today.'];
  await until(() => answeredSaves().some((save) => kept.every((text) => save.body.includes(text))), 'the chats saved');
  const { url } = await control('/restart', {});
  assert.ok(url);
  address = url;
  await openPage(url);
  const rail = page.getByTestId('nav-rail');
  for (const title of ['What colour is the sky?', 'Save a plan file', 'Tell me a fact']) {
    await rail.getByRole('button', { name: title, exact: true }).waitFor({ timeout: 20000 });
  }
  await rail.getByRole('button', { name: 'What colour is the sky?', exact: true }).click();
  await lastAnswer().filter({ hasText: 'The sky is blue today.' }).waitFor();
});

test('a deleted conversation can be restored with Undo; without it, it is gone for good', async () => {
  const rail = page.getByTestId('nav-rail');
  const row = (title) => rail.getByTestId('conversation-row').filter({ hasText: title });
  await row('Tell me a fact').getByRole('button', { name: 'Actions for Tell me a fact' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  assert.equal(await row('Tell me a fact').count(), 0);
  await page.getByRole('button', { name: 'Undo' }).click();
  await row('Tell me a fact').waitFor();

  const from = saves.length;
  await row('Count to a thousand').getByRole('button', { name: 'Actions for Count to a thousand' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  // This deletion is made once its Undo has lapsed, and then saved. The undone one was asked
  // for earlier: had it been made after all, it would be missing from that save too.
  await until(() => answeredSaves(from).some((save) => !save.body.includes('Count to a thousand')), 'the deletion saved');
  const deleted = answeredSaves(from).find((save) => !save.body.includes('Count to a thousand'));
  assert.ok(deleted.body.includes('Tell me a fact'), 'the undone deletion never happens');
  assert.equal(await row('Tell me a fact').count(), 1, 'the undone deletion never happens');
  const { url } = await control('/restart', {});
  address = url;
  await openPage(url);
  await row('Tell me a fact').waitFor({ timeout: 20000 });
  assert.equal(await row('Count to a thousand').count(), 0);
});

test('asking to create a QIR pack creates it without asking the model', async () => {
  const { data } = await control('/world');
  const asked = (await control('/llm/requests')).length;
  await newChat();
  await send('create QIR pack for invoices');
  await lastAnswer()
    .filter({ hasText: 'Created the QIR pack "invoices". It is empty (no procedures yet).' })
    .waitFor({ timeout: 20000 });
  const manifest = JSON.parse(readFileSync(join(data, 'skill-packs', 'invoices', 'manifest.json'), 'utf8'));
  assert.equal(manifest.name, 'invoices');
  assert.equal(manifest.procedure_count, 0);
  assert.equal((await control('/llm/requests')).length, asked, 'the phrase never reaches the model');
  // The same phrase again is refused by the back end, and the chat says why.
  await send('create QIR pack for invoices');
  await lastAnswer().filter({ hasText: "Not created: Skill pack 'invoices' already exists. Choose a different name." }).waitFor({ timeout: 20000 });
  assert.deepEqual(problems, []);
});

test('a pinned pack reaches the model: its procedures are in the system prompt', async () => {
  const { data } = await control('/world');
  // The pack made above gets a procedure, as the pack editor would write it.
  writeFileSync(
    join(data, 'skill-packs', 'invoices', 'procedures', 'send.json'),
    JSON.stringify({
      id: 'send',
      name: 'Send invoices',
      description: 'Sends the month\'s invoices',
      trigger: 'send invoices',
      steps: [{ action: 'notify', description: 'Tell the team the invoices went out' }],
    }),
  );
  await newChat();
  await send('pin the invoices qir pack');
  await lastAnswer().filter({ hasText: 'Pinned invoices QIR pack.' }).waitFor({ timeout: 20000 });
  await control('/llm/push', { chunks: textStream(['They are on their way.']) });
  await send('What is left to do this month?');
  await lastAnswer().filter({ hasText: 'They are on their way.' }).waitFor({ timeout: 20000 });
  const requests = await control('/llm/requests');
  const system = requests[requests.length - 1].system;
  assert.match(system, /\n## Skill Pack: invoices\n/);
  assert.match(system, /#### Send invoices \(trigger: `send invoices`\)\nSends the month's invoices\n1\. notify: Tell the team the invoices went out\n/);
});

test('the command palette finds engines, says when nothing matches, and navigates', async () => {
  await page.keyboard.press('Control+k');
  const search = page.getByRole('textbox', { name: 'Search commands, pages, chats' });
  await search.waitFor();
  await search.fill('engine');
  assert.equal(await page.getByRole('option').count(), 4);
  await search.fill('no such command anywhere');
  await page.getByText('No results found').waitFor();
  await search.fill('Go to Dashboard');
  await search.press('Enter');
  await page.waitForURL(/\/dashboard$/);
  // Under every other view the quick-ask bar sends to the chat.
  await control('/llm/push', { chunks: textStream(['Quick answer.']) });
  await page.getByRole('textbox', { name: 'Ask QIR' }).fill('Quick question');
  await page.getByRole('textbox', { name: 'Ask QIR' }).press('Enter');
  await page.waitForURL(/\/$/);
  await lastAnswer().filter({ hasText: 'Quick answer.' }).waitFor({ timeout: 20000 });
});

test('an unreadable chat file turns saving off and says so', async () => {
  const { url } = await control('/break-chats', {});
  address = url;
  await openPage(url);
  await page.getByText("QIR couldn't read your saved chats", { exact: false }).waitFor({ timeout: 20000 });
  await page.getByText('until then new chats are not saved', { exact: false }).waitFor();
  await newChat();
  await control('/llm/push', { chunks: textStream(['Not saved.']) });
  await send('This one stays in memory');
  await lastAnswer().filter({ hasText: 'Not saved.' }).waitFor({ timeout: 20000 });
  assert.deepEqual(await control('/chats-file'), { exists: true, folder: true });

  const mended = await control('/mend-chats', {});
  address = mended.url;
  await openPage(mended.url);
  await page.getByTestId('nav-rail').getByRole('button', { name: 'What colour is the sky?', exact: true }).waitFor({ timeout: 20000 });
  // A change waiting to be saved is sent as the page goes, so once the next page has read the
  // chats the unsaved one has had every chance to be sent.
  assert.equal(saves.filter((save) => save.body.includes('This one stays in memory')).length, 0, 'a chat was sent while saving was off');
  assert.equal(await page.getByTestId('nav-rail').getByRole('button', { name: 'This one stays in memory', exact: true }).count(), 0);
});

/** Claude Code's stream-json events, as the real tool writes them. */
const claudeSession = '5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b';
const claudeInit = { type: 'system', subtype: 'init', session_id: claudeSession, tools: ['Glob', 'Grep', 'Read'], permissionMode: 'dontAsk', claude_code_version: '2.1.351' };
const claudeText = (text) => ({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] }, session_id: claudeSession });
const claudeResult = (result) => ({ type: 'result', subtype: 'success', is_error: false, result, session_id: claudeSession });

async function switchEngine(label) {
  await page.keyboard.press('Control+k');
  const search = page.getByRole('textbox', { name: 'Search commands, pages, chats' });
  await search.fill(label);
  await page.getByRole('option', { name: new RegExp(label) }).click();
}

test('on Claude CLI a message streams the tool\'s answer, and Stop ends the tool with no process left', async () => {
  await control('/claude/script', [
    [{ emit: claudeInit }, { emit: claudeText('Hello from Claude Code, reading your folder.') }, { emit: claudeResult('') }],
    [{ emit: claudeInit }, { emit: { type: 'content_block_delta', delta: { type: 'text_delta', text: 'Reading every file, one by one' } } }, { grandchild: true }, { hold: true }],
  ]);
  await switchEngine('Switch to Claude CLI');
  await newChat();
  await send('Hello Claude');
  await lastAnswer().filter({ hasText: 'Hello from Claude Code, reading your folder.' }).waitFor({ timeout: 30000 });
  let launches = await control('/claude/launches');
  assert.equal(launches.length, 1);
  assert.equal(launches[0].stdin, 'Hello Claude');

  await newChat();
  await send('Read everything');
  await page.getByTestId('streaming-text').filter({ hasText: 'Reading every file, one by one' }).waitFor({ timeout: 30000 });
  launches = await control('/claude/launches');
  assert.ok(launches[1].alive >= 2, 'the tool and its child run');
  await shot('chat-claude-cli-streaming');
  await page.getByRole('button', { name: 'Stop generating' }).click();
  const stopped = lastAnswer().filter({ hasText: 'Reading every file, one by one' });
  await stopped.waitFor({ timeout: 20000 });
  assert.match(await stopped.textContent(), /— stopped/);
  for (let tries = 0; (await control('/claude/launches'))[1].alive > 0; tries++) {
    assert.ok(tries < 200, 'the tool\'s process group is gone');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(await page.getByTestId('running-turn').count(), 0);
  await switchEngine('Switch to the built-in engine');
  assert.deepEqual(problems, []);
});

test('on Codex CLI an answer mixing accents, CJK and emoji streams without a replacement character', async () => {
  await newChat();
  await page.locator('.qir-model-switcher > button').click();
  await page.getByRole('dialog', { name: 'Choose AI engine and model' }).getByRole('menuitemradio', { name: 'Codex CLI' }).click();
  await page.keyboard.press('Escape');
  await send('Say hello in three scripts');
  // The stand-in writes its answer in pieces that split every multi-byte character.
  const answer = lastAnswer().filter({ hasText: 'Café · 中文 · 😀 · done' });
  await answer.waitFor({ timeout: 30000 });
  assert.ok(!(await answer.textContent()).includes('\uFFFD'), 'no replacement character');
  const launches = await control('/codex/launches');
  assert.ok(launches.at(-1).endsWith('Say hello in three scripts'), launches.at(-1));
  await shot('chat-codex-cli-answer');
  await switchEngine('Switch to the built-in engine');
  assert.deepEqual(problems, []);
});

async function waitGroupGone(n) {
  for (let tries = 0; (await control('/claude/launches'))[n].alive > 0; tries++) {
    assert.ok(tries < 200, 'the tool\'s process group is gone');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function chooseSendMode(title) {
  await page.getByRole('button', { name: /^Send mode:/ }).click();
  await page.getByRole('menuitemradio', { name: new RegExp(`^${title}`) }).click();
}

async function composerReady() {
  assert.equal(await page.getByTestId('running-turn').count(), 0);
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  assert.equal(await box.isEditable(), true);
  await box.fill('next');
  assert.equal(await page.getByRole('button', { name: 'Send message' }).isEnabled(), true);
  await box.fill('');
}

test('a chat bound to a workspace shows its project on the chip, and Stop in a command-line and in a council turn leaves the composer ready', async () => {
  const { url, path } = await control('/workspace', { name: 'Harbor Shop' });
  assert.ok(url && path);
  address = url;
  await openPage(url);
  await page.getByRole('textbox', { name: 'Message QIR' }).waitFor({ timeout: 20000 });
  await switchEngine('Switch to Claude CLI');
  await newChat();
  const chip = page.getByTestId('working-folder-chip');
  await chip.filter({ hasText: 'Harbor Shop' }).waitFor({ timeout: 20000 });
  assert.equal(await chip.getAttribute('title'), `This turn runs in ${path}`);
  await shot('chat-working-folder-chip');

  await control('/claude/script', [[
    { emit: claudeInit },
    { emit: { type: 'content_block_delta', delta: { type: 'text_delta', text: 'Looking through Harbor Shop' } } },
    { grandchild: true },
    { hold: true },
  ]]);
  const first = (await control('/claude/launches')).length;
  await send('Look around the project');
  await page.getByTestId('streaming-text').filter({ hasText: 'Looking through Harbor Shop' }).waitFor({ timeout: 30000 });
  assert.equal((await control('/claude/launches'))[first].cwd, path, 'the turn runs in the project');
  await page.getByRole('button', { name: 'Stop generating' }).click();
  const stopped = lastAnswer().filter({ hasText: 'Looking through Harbor Shop' });
  await stopped.waitFor({ timeout: 20000 });
  assert.match(await stopped.textContent(), /— stopped/);
  await waitGroupGone(first);
  await composerReady();

  // A council of the hosted stand-in and Claude Code, stopped while both draft.
  await chooseSendMode('Council');
  assert.equal(await chip.count(), 0, 'no chip for a council turn');
  await control('/llm/push', { chunks: [], hold: true });
  const drafting = (await control('/claude/launches')).length;
  await send('Which database fits the shop?');
  for (let tries = 0; ; tries++) {
    const launches = await control('/claude/launches');
    if (launches.length > drafting && launches[drafting].alive >= 2) break;
    assert.ok(tries < 400, 'Claude Code drafts for the council');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await page.getByRole('button', { name: 'Stop generating' }).click();
  await lastAnswer().filter({ hasText: '— stopped' }).waitFor({ timeout: 20000 });
  await waitGroupGone(drafting);
  await control('/llm/release', {});
  await composerReady();
  await shot('chat-council-stopped');

  await chooseSendMode('Normal');
  await switchEngine('Switch to the built-in engine');
  assert.deepEqual(problems, []);
});

test('the app-lock screen covers the page and reports a refused owner check', async () => {
  await page.evaluate(async () => {
    const key = sessionStorage.getItem('qir-bridge-key');
    await fetch('/ipc/app_lock_now', { method: 'POST', headers: { 'X-QIR-Key': key, 'Content-Type': 'application/json' }, body: '{}' });
  });
  const lock = page.getByTestId('app-lock');
  await lock.getByRole('heading', { name: 'QIR is locked' }).waitFor({ timeout: 20000 });
  await shot('app-lock');
  // No display here: the device-owner check cannot be shown, so it fails closed.
  await lock.getByRole('button').click();
  await lock.getByRole('alert').waitFor({ timeout: 20000 });
  assert.equal(await lock.count(), 1, 'still locked');
});


test('with screen awareness switched on over a display, a stuck screen brings the suggestion card', async () => {
  // A display of its own for the program, which restarts on it; screen awareness starts off.
  const { url } = await control('/display', {});
  assert.ok(url, 'the program restarted with a display');
  address = url;
  await openPage(url);
  await page.getByTestId('chat-view').waitFor({ timeout: 20000 });
  await control('/llm/push', {
    chunks: textStream(['Looking at the screen: {"activity": "editing a spreadsheet", "stuck": true, ', '"suggestion": "Click Retry in the sync error banner"}']),
  });
  // The user switches it on (the Settings switch calls the same command).
  const toggled = await page.evaluate(async () => {
    const key = sessionStorage.getItem('qir-bridge-key');
    const response = await fetch('/ipc/screen_awareness_toggle', { method: 'POST', headers: { 'X-QIR-Key': key, 'Content-Type': 'application/json' }, body: '{"enabled":true}' });
    return response.status;
  });
  assert.equal(toggled, 200);
  const card = page.getByRole('complementary', { name: 'QIR noticed' });
  await card.getByText('Click Retry in the sync error banner').waitFor({ timeout: 30000 });
  await shot('chat-suggestion-card');
  await checkAccessibility('the suggestion card');
  // The screenshot went to the model with the screen-awareness instructions.
  const requests = await control('/llm/requests');
  const asked = requests.map((r) => (typeof r === 'string' ? JSON.parse(r) : r)).find((r) => String(r.system ?? '').startsWith("You are QIR's screen awareness module"));
  assert.ok(asked, 'a screen analysis reached the model');
  assert.equal(asked.messages[0].content[0].type, 'image');
  assert.equal(asked.messages[0].content[0].source.media_type, 'image/png');
  // "Tell me more" hands the suggestion to the composer as a question.
  await card.getByRole('button', { name: 'Tell me more' }).click();
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await page.waitForFunction(() => /you noticed: "Click Retry in the sync error banner"/.test(document.querySelector('textarea')?.value ?? ''), null, { timeout: 20000 });
  assert.match(await box.inputValue(), /^I was in .* and you noticed: "Click Retry in the sync error banner"\. Can you help me with this\?$/);
  assert.deepEqual(problems, []);
});
