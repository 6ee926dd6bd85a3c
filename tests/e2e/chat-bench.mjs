// A benchmark of the chat route with a long conversation (1,000 messages, about 280 KB), in
// headless Chromium against the scripted fake bridge: cold load to painted, frames while
// scrolling and frames while a reply streams into it. It prints its figures; it sets no
// threshold (the figures depend on the machine), but it fails when the page does not show
// the conversation at all.
//   QIR_UI_DIST=<built interface> node tests/e2e/chat-bench.mjs [--runs N] [--paint-only] [--compare <older build> ...]
// --paint-only stops each run at the paint (no scrolling or streaming), for many repetitions.
// The peer is a static page holding the same 1,000 messages, already written out as HTML with
// the interface's own style sheet and fonts: what a browser needs to show them with no code at
// all. Each repetition loads the static page and then every build, so a busy machine weighs on
// each alike; "painted_ratio" is the median of the per-repetition ratios to the static page,
// with their spread. With --compare the same page before a change sits beside it.
//
// "painted_ms" is the page's own clock at the first frame after the thread's last message is in
// the page (navigation starts the clock). The test waits for the page to say so on its console,
// so nothing of the test runs in the page while it loads.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { CHROMIUM_ARGS } from './view-checks.mjs';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const MarkdownIt = require('markdown-it');

assert.ok(process.env.QIR_UI_DIST, 'QIR_UI_DIST is not set: point it at a built interface');
const argument = (name) => process.argv.flatMap((value, index) => (process.argv[index - 1] === name ? [value] : []));
const builds = [resolve(process.env.QIR_UI_DIST), ...argument('--compare').map((dist) => resolve(dist))];
const RUNS = Number(argument('--runs')[0] ?? 3);
const PAINT_ONLY = process.argv.includes('--paint-only');
const MESSAGES = 1000;
const LAST = `Summary ${MESSAGES - 1}.`;
const SCROLL_FRAMES = 240;
const STREAM_TOKENS = 400;

function longConversation() {
  const messages = [];
  const start = Date.parse('2026-01-05T09:00:00Z');
  for (let i = 0; i < MESSAGES; i++) {
    const user = i % 2 === 0;
    const content = user
      ? `Question ${i}: how did the campaign for client ${i % 17} do last week, and what should change?`
      : [
          `**Summary ${i}.** The campaign reached ${1000 + i} people, with a click rate of ${(i % 9) + 1}.${i % 7}%.`,
          '',
          `- Spend stayed within the budget of $${200 + i}`,
          `- The best ad was variant ${String.fromCharCode(65 + (i % 5))}`,
          '',
          'Next: move the budget to the stronger variant and test a new headline against it.',
        ].join('\n');
    messages.push({ id: `m${i}`, role: user ? 'user' : 'assistant', content, createdAt: new Date(start + i * 60000).toISOString(), engine: 'anthropic', llmTier: 'cloud' });
  }
  return { id: 'long', title: 'Campaign review', createdAt: new Date(start).toISOString(), workspaceId: null, messages };
}

const escapeHtml = (text) => text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// The peer: the conversation as the cards show it (the same classes, the replies' Markdown
// written out), in the built page's head without its scripts, so the style sheet and the
// preloaded fonts are the interface's own.
function staticPage(dist, conversation) {
  const markdown = new MarkdownIt();
  const cards = conversation.messages.map((message) => {
    const mine = message.role === 'user';
    const body = mine
      ? `<p class="whitespace-pre-wrap break-words text-sm text-qir-text">${escapeHtml(message.content)}</p>`
      : `<div class="qir-markdown space-y-2 text-sm leading-relaxed text-qir-text">${markdown.render(message.content)}</div>`;
    return `<article class="rounded-2xl border border-qir-border p-4 ${mine ? 'bg-qir-canvas' : 'bg-qir-surface'}"><header class="mb-1 flex items-center gap-2 text-xs text-qir-text-muted"><span class="font-semibold text-qir-text">${mine ? 'You' : 'QIR'}</span><time>${message.createdAt.slice(11, 16)}</time></header>${body}</article>`;
  });
  const head = readFileSync(join(dist, 'index.html'), 'utf8')
    .split('\n')
    .filter((line) => !/<script|modulepreload/.test(line))
    .join('\n');
  const page = head.replace('<div id="root"></div>', `<main class="mx-auto w-full max-w-3xl space-y-3 px-4 py-4">${cards.join('\n')}</main>`);
  assert.notEqual(page, head, 'the built page has no root element to put the messages in');
  const folder = mkdtempSync(join(tmpdir(), 'qir-chat-bench-'));
  writeFileSync(join(folder, 'index.html'), page);
  symlinkSync(join(dist, 'assets'), join(folder, 'assets'));
  return folder;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? 0;
}

/** The median of one figure over a build's runs. */
const medianOf = (results) => (pick) => percentile(results.map(pick), 50);

function frameFigures(deltas) {
  const total = deltas.reduce((a, b) => a + b, 0);
  return { fps: Math.round((deltas.length / total) * 1000 * 10) / 10, p95_ms: Math.round(percentile(deltas, 95) * 10) / 10, max_ms: Math.round(Math.max(...deltas) * 10) / 10 };
}

// Frame times while `work` runs, from requestAnimationFrame in the page.
async function framesDuring(page, work) {
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (window.__measuring) requestAnimationFrame(tick);
    };
    window.__measuring = true;
    requestAnimationFrame(tick);
  });
  await work();
  return page.evaluate(() => {
    window.__measuring = false;
    return window.__frames.slice(1);
  });
}

const PAINTED = 'qir-bench: painted';

// Before the page's own code: the time of the first frame after `text` is in the page. A task
// queued from that frame's callback runs once the frame has been drawn.
function watchForPaint([text, said]) {
  new MutationObserver((_, observer) => {
    if (!document.body?.textContent.includes(text)) return;
    observer.disconnect();
    requestAnimationFrame(() =>
      setTimeout(() => {
        window.__painted = performance.now();
        console.log(said);
      }, 0),
    );
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// A context as the app's runs have it, the paint watched from before the page's first byte.
async function pageFor(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(watchForPaint, [LAST, PAINTED]);
  return { context, page: await context.newPage() };
}

async function paintedAt(page, address) {
  const said = page.waitForEvent('console', { predicate: (message) => message.text() === PAINTED, timeout: 30000 });
  await page.goto(address, { waitUntil: 'commit' });
  await said;
  return page.evaluate(() => window.__painted);
}

async function staticRun(browser, folder) {
  const fake = await startFakeBridge({ dist: folder });
  const { context, page } = await pageFor(browser);
  try {
    const painted = await paintedAt(page, `${fake.origin}/`);
    assert.equal(await page.locator('article').count(), MESSAGES, 'the static page does not hold every message');
    return { painted_ms: Math.round(painted), exact_ms: painted };
  } finally {
    await context.close();
    await fake.close();
  }
}

async function oneRun(browser, dist, saved) {
  let finishTurn = () => undefined;
  const base = loadFixture('signed-in');
  const fake = await startFakeBridge({
    dist,
    commands: {
      ...base.commands,
      load_chats: { status: 'loaded', data: saved },
      save_chats: null,
      analyze_request: { tier: 'cloud', difficulty: 'easy', delegate: false },
      chat_cloud: () => new Promise((done) => (finishTurn = () => done(null))),
      propose_learned_skill: null,
    },
    shell: base.shell,
  });
  const { context, page } = await pageFor(browser);
  try {
    const painted = await paintedAt(page, `${fake.origin}/#key=${fake.key}`);
    await page.getByTestId('assistant-message').filter({ hasText: LAST }).waitFor();
    if (PAINT_ONLY) return { painted_ms: Math.round(painted), exact_ms: painted };
    const elements = await page.evaluate(() => document.querySelectorAll('*').length);

    const list = page.getByTestId('message-list');
    const box = await list.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const scroll = await framesDuring(page, async () => {
      for (let i = 0; i < SCROLL_FRAMES; i++) {
        await page.mouse.wheel(0, i < SCROLL_FRAMES / 2 ? -120 : 120);
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
      }
    });

    // Back at the bottom, a reply streams in, token by token.
    await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    const composer = page.getByRole('textbox', { name: 'Message QIR' });
    await composer.fill('And this week?');
    await composer.press('Enter');
    await page.getByTestId('running-turn').waitFor();
    const stream = await framesDuring(page, async () => {
      for (let i = 0; i < STREAM_TOKENS; i++) {
        fake.emit('chat-stream', { conversation_id: 'long', content: i % 40 === 39 ? '\n\n- point ' : `word${i} ` });
        await new Promise((done) => setTimeout(done, 8));
      }
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
    });
    fake.emit('chat-stream-done', { conversation_id: 'long', full_content: 'done' });
    finishTurn();
    return { painted_ms: Math.round(painted), exact_ms: painted, elements, scroll: frameFigures(scroll), stream: frameFigures(stream) };
  } finally {
    await context.close();
    await fake.close();
  }
}

const browser = await chromium.launch({ executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
try {
  const conversation = longConversation();
  const saved = JSON.stringify({ conversations: [conversation], activeConversationId: 'long' });
  const folder = staticPage(builds[0], conversation);
  const floor = [];
  const runs = new Map(builds.map((dist) => [dist, []]));
  try {
    for (let i = 0; i < RUNS; i++) {
      floor.push(await staticRun(browser, folder));
      for (const dist of builds) runs.get(dist).push(await oneRun(browser, dist, saved));
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
  const round = (value, places) => Math.round(value * 10 ** places) / 10 ** places;
  const figures = [...runs].map(([dist, results]) => {
    const median = medianOf(results);
    const ratios = results.map((r, i) => r.exact_ms / floor[i].exact_ms);
    return {
      dist,
      conversation_bytes: saved.length,
      runs: results.length,
      painted_ms: median((r) => r.painted_ms),
      painted_min_ms: Math.min(...results.map((r) => r.painted_ms)),
      static_painted_ms: percentile(floor.map((r) => r.painted_ms), 50),
      painted_ratio: round(percentile(ratios, 50), 2),
      painted_ratio_spread: [round(Math.min(...ratios), 2), round(Math.max(...ratios), 2)],
    };
  });
  if (!PAINT_ONLY) {
    for (const [index, results] of [...runs.values()].entries()) {
      const median = medianOf(results);
      Object.assign(figures[index], {
        elements: median((r) => r.elements),
        scroll_fps: median((r) => r.scroll.fps),
        scroll_p95_ms: median((r) => r.scroll.p95_ms),
        stream_fps: median((r) => r.stream.fps),
        stream_p95_ms: median((r) => r.stream.p95_ms),
        stream_max_ms: median((r) => r.stream.max_ms),
      });
    }
  }
  console.log(JSON.stringify(figures.length === 1 ? figures[0] : figures, null, 2));
} finally {
  await browser.close();
}
