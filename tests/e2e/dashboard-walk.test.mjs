// The dashboard against the real program, tried as a user would (run by qir_chat_e2e in its
// "owner-check" mode: signed in, a hosted key, the model stand-in, and the device-owner check's
// test stand-in beside the program, answering yes). A tool call waiting for approval shows under
// Queued Actions; a delegated session started with the owner's token shows its time left and
// "Revoke" ends it; rewind shows the day's snapshots and quick typing the cognitive chip;
// panels whose back ends this version lacks say so without a toast.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { textStream, toolStream } from './model-stream.mjs';
import { CHROMIUM_ARGS, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const address = process.env.QIR_INTERFACE_URL;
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

/** One command of the running program, as the page calls it. */
async function call(command, args = {}) {
  const url = new URL(address);
  const key = url.hash.replace(/^#key=/, '');
  const response = await fetch(`${url.origin}/ipc/${command}`, { method: 'POST', headers: { 'X-QIR-Key': key, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  const value = await response.json();
  if (response.status !== 200) throw new Error(`${command}: ${value}`);
  return value;
}

async function openDashboard() {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/dashboard${url.hash}`, { waitUntil: 'load' });
  await page.getByTestId('dashboard-header').waitFor({ timeout: 20000 });
}

before(async () => {
  browser = await chromium.launch({ executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  page = await context.newPage();
  // The commands this version lacks are refused by the page itself, without a request; a
  // refusal the walk provokes is the browser's network line.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE]);
  await guardLoopback(context, problems);
});

after(async () => {
  await browser?.close();
});

test('a signed-in home: each panel answers, or says its command is not available yet, with no toast', async () => {
  await openDashboard();
  await page.getByTestId('panel-queued').getByText('No pending actions').waitFor();
  // Rewind answers from the back end: the day so far, or none yet when QIR started just now.
  await page.waitForFunction(() => {
    const panel = document.querySelector('[data-testid="panel-rewind"]');
    return !!panel && (!!panel.querySelector('[data-testid="rewind-summary"]') || /No snapshots recorded/.test(panel.textContent ?? ''));
  }, null, { timeout: 20000 });
  await page.getByTestId('panel-radar').getByText('No radar sources configured').waitFor({ timeout: 20000 });
  await page.waitForFunction(() => ['ready', 'unavailable', 'failed'].includes(document.querySelector('[data-testid="dashboard-activity"]')?.dataset.state ?? ''), null, { timeout: 20000 });
  assert.equal(await page.locator('[data-state="loading"]').count(), 0, 'a panel is still loading');
  // The wizard may confirm its own choices; nothing on the dashboard warns or fails.
  assert.deepEqual(await page.locator('[data-toast-type="error"], [data-toast-type="warning"]').allTextContents(), []);
  await checkAccessibility(page, require, 'the dashboard of a signed-in home');
  assert.deepEqual(problems, []);
});

test("rewind records today's snapshots and a bar opens one; quick typing shows the cognitive chip", async () => {
  // Quick, even keystrokes in the composer read as flow at the engine's next tick.
  const url = new URL(address);
  await page.goto(`${url.origin}/${url.hash}`, { waitUntil: 'load' });
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await box.pressSequentially('a steady sentence typed quickly', { delay: 40 });
  await openDashboard();
  await page.getByTestId('cognitive-chip').getByText('Flow 80%').waitFor({ timeout: 20000 });

  // The first snapshot comes 15 s after the start, then one a minute while something changed;
  // each new one reads the day again while today is shown.
  const rewind = page.getByTestId('panel-rewind');
  await rewind.getByTestId('rewind-strip').waitFor({ timeout: 60000 });
  await rewind.getByTestId('rewind-summary').waitFor();
  await rewind.getByTestId('rewind-strip').click({ position: { x: 2, y: 10 } });
  // Headless and without a display, the frontmost probe names no application.
  await rewind.getByTestId('rewind-snapshot').getByText(/Unknown/).waitFor({ timeout: 20000 });
  const day = await call('rewind_get_timeline', { date: new Date().toISOString().slice(0, 10) });
  assert.ok(day.length >= 1);
  assert.deepEqual(Object.keys(day[0]), ['id', 'timestamp', 'cognitive_state', 'active_app', 'task_count', 'approval_count']);
  const snapshot = await call('rewind_get_snapshot', { id: day[0].id });
  assert.equal(snapshot.id, day[0].id);
  assert.equal(snapshot.active_app, 'Unknown');
  await box.clear().catch(() => undefined);
  assert.deepEqual(problems, []);
});

test('a tool call waiting for approval shows under Queued Actions, and "View all actions →" reaches the chat', async () => {
  const { work } = await control('/world');
  const target = join(work, 'queued.md');
  await control('/llm/push', { chunks: toolStream('Saving the notes.', 'toolu_q1', 'qir_write_file', { path: target, content: '# Notes' }) });
  await control('/llm/push', { chunks: textStream([' Saved.']) });
  const url = new URL(address);
  await page.goto(`${url.origin}/${url.hash}`, { waitUntil: 'load' });
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await box.fill('Save my notes');
  await box.press('Enter');
  await page.getByTestId('approval-card').waitFor({ timeout: 20000 });

  await page.getByTestId('nav-rail').getByRole('link', { name: /^Dashboard/ }).click();
  const queued = page.getByTestId('panel-queued');
  await queued.getByTestId('queued-action').first().waitFor({ timeout: 20000 });
  assert.match(await queued.getByTestId('queued-action').first().textContent(), /qir write file/i);
  await page.getByTestId('qir-today').getByText('1 action is waiting for approval').waitFor();
  for (const theme of ['light', 'dark']) {
    if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
    await shot(page, artifacts, `dashboard-real-queued-${theme}`);
    await checkAccessibility(page, require, `the dashboard with a queued action (${theme})`);
  }
  await queued.getByRole('button', { name: 'View all actions →' }).click();
  await page.waitForURL(`${url.origin}/`);
  await page.getByTestId('approval-card').getByRole('button', { name: 'Reject' }).click();
  await page.getByTestId('approval-card').waitFor({ state: 'detached', timeout: 20000 });
  assert.deepEqual(problems, []);
});

test('a delegated session started with the owner token shows its time left, and "Revoke" ends it', async () => {
  const token = await call('local_auth_verify', { reason: 'Start a delegation', tool: 'delegation_start' });
  const boundary = { allowed_tools: ['qir_read_file', 'qir_list_files', 'web_search', 'qir_write_file'], allowed_servers: [], blocked_patterns: [], max_actions: 20, require_classification: false };
  await call('delegation_start', { title: 'Tidy the notes', durationHours: 2, boundaryJson: JSON.stringify(boundary), authToken: token });
  await openDashboard();
  const active = page.getByTestId('delegation-active');
  await active.getByText('Tidy the notes').waitFor({ timeout: 20000 });
  assert.match(await active.textContent(), /0 actions · 1h 5\dm left/);
  await active.getByText('+1 more').waitFor();
  await active.getByRole('button', { name: 'Revoke' }).click();
  await page.getByTestId('panel-delegation').getByText('No active delegation').waitFor({ timeout: 20000 });
  const sessions = await call('delegation_get_sessions');
  assert.equal(sessions.find((s) => s.title === 'Tidy the notes')?.status, 'revoked');
  assert.deepEqual(problems, []);
});
