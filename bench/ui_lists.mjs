// The interface's long lists in headless Chromium against the scripted fake bridge, each
// against the same content drawn plainly in the same page:
//   - a commit whose patch has 50,000 lines, opened in the code view's commit panel, against
//     the same text in one <pre>;
//   - 10,000 uncommitted changes in the code view's Changes tab, against a static list of the
//     same rows;
//   - the reports view with 10,000 activity entries and 2,000 metrics: its first render and
//     applying a product chip, against a static page of the same rows as plain tables (and the
//     same filter done by hiding rows), and scrolling the activity box;
//   - 20,000 leads on /leads (opened from the rail: the read, the figures and the windowed table)
//     and the figures after a status change, against a plain <table> of the same rows built
//     with one innerHTML;
//   - 10,000 background tasks in the AI Farm's runs, against a static list of the same rows;
//   - 10,000 memories on /admin/memory (an admin build: opened from the rail, through the admin
//     cache's read) and a category filter (which reads the cache again, as the view does),
//     against a plain list of the same rows built with one innerHTML and rebuilt for the filter.
// For each: first paint after the click (or after the plain content is put in), and frame
// times while scrolling. And the task store's intake: 100,000 "bg-task-log" events from the fake
// bridge, events per second taken in by the page's task store (until a last event's label shows
// in the farm's run row) against a page that only counts them on the same event stream.
// The figures are the ratios (windowed / plain, store / counting); it sets no threshold, since
// the figures depend on the machine, but it fails when a list does not show at all.
// Later views add their lists here.
//   QIR_UI_DIST=<built interface> node bench/ui_lists.mjs [--runs N]
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { loadFixture, startFakeBridge } from '../tests/e2e/fake-bridge.mjs';
import { CHROMIUM_ARGS } from '../tests/e2e/view-checks.mjs';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

assert.ok(process.env.QIR_UI_DIST, 'QIR_UI_DIST is not set: point it at a built interface');
const dist = resolve(process.env.QIR_UI_DIST);
const runsAt = process.argv.indexOf('--runs');
const RUNS = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 3;
const PATCH_LINES = 50_000;
const CHANGED_FILES = 10_000;
const FARM_TASKS = 10_000;
const LOG_EVENTS = 100_000;
const SCROLL_FRAMES = 120;
const LEADS = 20_000;
const MEMORIES = 10_000;

function bigPatch() {
  const lines = ['diff --git a/src/big.ts b/src/big.ts', 'index 1111111..2222222 100644', '--- a/src/big.ts', '+++ b/src/big.ts'];
  for (let i = lines.length; i < PATCH_LINES; i++) {
    if (i % 50 === 0) lines.push(`@@ -${i},50 +${i},50 @@ function block${i}()`);
    else if (i % 7 === 0) lines.push(`-  const old${i} = compute(${i});`);
    else if (i % 5 === 0) lines.push(`+  const value${i} = compute(${i}) * 2;`);
    else lines.push(`   keep(${i});`);
  }
  return `${lines.join('\n')}\n`;
}

const STATUSES = ['modified', 'added', 'deleted', 'untracked', 'renamed'];
function taskRecord(id, extra = {}) {
  return {
    id,
    title: `Farm: run ${id}`,
    description: '',
    task_type: 'ai_farm',
    prompt: '',
    status: 'completed',
    progress: 100,
    progress_label: '',
    result_text: '',
    error_message: '',
    created_at: '2026-12-18T10:00:00.000Z',
    started_at: null,
    completed_at: '2026-12-18T10:05:00.000Z',
    parent_id: null,
    workspace_id: null,
    workspace_path: '/home/ada/big',
    engine: 'anthropic',
    worktree_path: null,
    branch_name: null,
    ...extra,
  };
}
const farmTasks = Array.from({ length: FARM_TASKS }, (_, i) => taskRecord(`t-${i}`));
const changes = Array.from({ length: CHANGED_FILES }, (_, i) => ({ path: `src/module${Math.floor(i / 100)}/file${i}.ts`, status: STATUSES[i % 5] }));

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? 0;
}

function frameFigures(deltas) {
  const total = deltas.reduce((a, b) => a + b, 0);
  return { fps: Math.round((deltas.length / total) * 1000 * 10) / 10, p95_ms: Math.round(percentile(deltas, 95) * 10) / 10 };
}

// In the page: resolves with the time after the next paint once `selector` is in the document.
function paintedWhen(page, selector) {
  return page.evaluate(
    (sel) =>
      new Promise((done) => {
        const painted = () => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
        if (document.querySelector(sel)) return painted();
        const watch = new MutationObserver(() => {
          if (!document.querySelector(sel)) return;
          watch.disconnect();
          painted();
        });
        watch.observe(document.body, { childList: true, subtree: true });
      }),
    selector,
  );
}

async function clickToPaint(page, locator, selector) {
  await page.evaluate(() => {
    window.__clicked = 0;
    window.addEventListener('click', () => (window.__clicked = performance.now()), { capture: true, once: true });
  });
  const painted = paintedWhen(page, selector);
  await locator.click();
  const at = await painted;
  return at - (await page.evaluate(() => window.__clicked));
}

// Frame times while the wheel scrolls the element under the pointer down and back up.
async function scrollFrames(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  assert.ok(box, `${selector} is not on the page`);
  await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 200));
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    window.__measuring = true;
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (window.__measuring) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  for (let i = 0; i < SCROLL_FRAMES; i++) {
    await page.mouse.wheel(0, i < SCROLL_FRAMES / 2 ? 600 : -600);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  }
  return frameFigures(await page.evaluate(() => ((window.__measuring = false), window.__frames.slice(1))));
}

// The same content drawn plainly: put into a fixed box in the page, timed to its first paint.
async function plain(page, kind, payload) {
  const painted = await page.evaluate(
    ([what, data]) =>
      new Promise((done) => {
        document.getElementById('plain-bench')?.remove();
        const start = performance.now();
        const box = document.createElement('div');
        box.id = 'plain-bench';
        box.style.cssText = 'position:fixed;inset:80px 40px auto 40px;height:480px;overflow:auto;z-index:100;background:#fff;font:12px monospace';
        if (what === 'pre') {
          const pre = document.createElement('pre');
          pre.textContent = data;
          box.append(pre);
        } else {
          const list = document.createElement('ul');
          for (const row of data) {
            const item = document.createElement('li');
            item.style.cssText = 'display:flex;height:34px;align-items:center;gap:12px';
            const path = document.createElement('span');
            path.textContent = row.path;
            const badge = document.createElement('span');
            badge.textContent = row.status;
            item.append(path, badge);
            list.append(item);
          }
          box.append(list);
        }
        document.body.append(box);
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      }),
    [kind, payload],
  );
  const scroll = await scrollFrames(page, '#plain-bench');
  await page.evaluate(() => document.getElementById('plain-bench')?.remove());
  return { painted_ms: Math.round(painted), scroll };
}

async function oneRun(browser, patch) {
  const base = loadFixture('signed-in');
  const workspace = { id: 'ws-1', name: 'big', path: '/home/ada/big', rules: [], lastOpened: '2026-01-01T00:00:00.000Z', hidden: false };
  const fake = await startFakeBridge({
    dist,
    commands: {
      ...base.commands,
      load_qir_settings: JSON.stringify({ ...JSON.parse(base.commands.load_qir_settings), codeMode: true }),
      load_workspaces: JSON.stringify({ workspaces: [workspace], activeWorkspaceId: 'ws-1' }),
      save_workspaces: null,
      kestrum_mcp_reconcile: null,
      scan_workspace: { path: '/home/ada/big', is_git: true, branch: 'main', remote_url: '', has_changes: true, file_count: CHANGED_FILES, config_file_count: 0 },
      git_log: [{ hash: 'a'.repeat(40), short_hash: 'aaaaaaa', author: 'Ada', date: new Date().toISOString(), message: 'A very large change' }],
      git_status: changes,
      git_branches: ['main'],
      git_diff: [{ file: 'src/big.ts', additions: 0, deletions: 0, patch }],
      scan_config_files: [],
      nodrix_status: { python_installed: false, nodrix_installed: false, version: null },
      list_background_tasks: farmTasks,
      available_cli_engines: [],
    },
    shell: base.shell,
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const page = await context.newPage();
  try {
    await page.goto(`${fake.origin}/code#key=${fake.key}`, { waitUntil: 'load' });
    await page.getByText('1 commit', { exact: true }).waitFor({ timeout: 30000 });

    const patchPaint = await clickToPaint(page, page.getByRole('button', { name: /A very large change/ }), '[data-testid="patch-lines"] .qir-diff-line');
    const patchScroll = await scrollFrames(page, '[data-testid="patch-lines"]');
    const patchPlain = await plain(page, 'pre', patch);

    const changesPaint = await clickToPaint(page, page.getByRole('tab', { name: /^Changes/ }), '[data-testid="changed-files"] [role="listitem"]');
    const changesScroll = await scrollFrames(page, '[data-testid="changed-files"]');
    const changesPlain = await plain(page, 'list', changes);

    await page.getByRole('link', { name: 'AI Farm' }).waitFor();
    const farmPaint = await clickToPaint(page, page.getByRole('link', { name: 'AI Farm' }), '[data-testid="farm-runs"] [data-testid="farm-run"]');
    const farmScroll = await scrollFrames(page, '[data-testid="farm-runs"]');
    const farmPlain = await plain(page, 'list', farmTasks.map((task) => ({ path: task.title.slice('Farm: '.length), status: task.status })));
    return {
      patch: { painted_ms: Math.round(patchPaint), scroll: patchScroll, plain: patchPlain },
      changes: { painted_ms: Math.round(changesPaint), scroll: changesScroll, plain: changesPlain },
      farm: { painted_ms: Math.round(farmPaint), scroll: farmScroll, plain: farmPlain },
    };
  } finally {
    await context.close();
    await fake.close();
  }
}

const ACTIVITY = 10_000;
const METRICS = 2_000;
const PRODUCTS = ['forms', 'seo', 'google_ads', 'crm', 'chat'];
const reportMetrics = Array.from({ length: METRICS }, (_, i) => ({ label: `Metric ${i}`, value: i * 3, change: ((i * 37) % 200) - 100, period: 'last 7 days', product: PRODUCTS[i % PRODUCTS.length] }));
const reportActivity = Array.from({ length: ACTIVITY }, (_, i) => ({ id: `e${i}`, occurred_at: new Date(Date.now() - i * 60_000).toISOString(), summary: `Event ${i} happened`, product: PRODUCTS[i % PRODUCTS.length], event_type: 'update' }));

// The same rows as plain tables in a static page: time to its first paint, to hiding the rows
// of other products (the chip), and the frame times of scrolling its activity box.
async function plainReport(page) {
  const rows = (list, cells) => list.map((item) => `<tr data-product="${item.product}">${cells(item).map((c) => `<td>${c}</td>`).join('')}</tr>`).join('');
  const html = `<!doctype html><body style="font:13px sans-serif">
    <table id="plain-metrics">${rows(reportMetrics, (m) => [m.label, m.product, m.value, `${m.change}%`, m.period])}</table>
    <div id="plain-activity" style="height:500px;overflow:auto"><table>${rows(reportActivity, (e) => [e.summary, e.product, e.event_type, e.occurred_at])}</table></div>
    <script>window.__loaded = performance.now();</script></body>`;
  await page.setContent(html, { waitUntil: 'load' });
  const painted = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0))));
  const chip = await page.evaluate(
    () =>
      new Promise((done) => {
        const start = performance.now();
        for (const row of document.querySelectorAll('tr[data-product]')) row.style.display = row.dataset.product === 'forms' ? '' : 'none';
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      }),
  );
  const scroll = await scrollFrames(page, '#plain-activity');
  return { painted_ms: Math.round(painted), chip_ms: Math.round(chip), scroll };
}

async function reportRun(browser) {
  const base = loadFixture('signed-in');
  const client = { id: 'c1', name: 'Big', domain: 'big.example', status: 'healthy', sites_by_product: {} };
  const fake = await startFakeBridge({
    dist,
    commands: {
      ...base.commands,
      get_clients: [client],
      set_active_client: null,
      get_client_summary: { client, metrics: reportMetrics, alerts: [] },
      get_activity_feed: reportActivity,
      get_insights: [],
      site_connected_list: [],
      site_set_active: null,
    },
    shell: base.shell,
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const page = await context.newPage();
  try {
    const rendered = paintedWhen(page, '[data-testid="activity-row"]').catch(() => null);
    await page.goto(`${fake.origin}/reports#key=${fake.key}`, { waitUntil: 'load' });
    // From the start of the page's navigation to the first painted activity row.
    const firstRender = (await rendered) ?? (await paintedWhen(page, '[data-testid="activity-row"]'));
    const chip = await clickToPaint(page, page.locator('button[data-chip="forms"]'), 'button[data-chip="forms"][aria-pressed="true"]');
    const scroll = await scrollFrames(page, '[data-testid="activity-list"]');
    const plainPage = await context.newPage();
    const plainFigures = await plainReport(plainPage);
    return { painted_ms: Math.round(firstRender), chip_ms: Math.round(chip), scroll, plain: plainFigures };
  } finally {
    await context.close();
    await fake.close();
  }
}

const LEAD_STATUSES = ['new', 'contacted', 'qualified', 'proposal', 'won', 'lost'];
const leads = Array.from({ length: LEADS }, (_, i) => ({
  id: `lead-${i}`,
  name: `Lead ${i}`,
  email: `lead${i}@example.com`,
  phone: '',
  company: i % 3 === 0 ? '' : `Company ${i % 500}`,
  source: 'website',
  status: LEAD_STATUSES[i % 6],
  score: i % 101,
  value: (i % 50) * 100,
  notes: '',
  site: null,
  created_at: '2025-03-05 10:00:00',
  updated_at: '2025-03-05 10:00:00',
}));

// The same rows as one plain table, built with one innerHTML, timed to its first paint.
async function plainLeadTable(page) {
  const painted = await page.evaluate(
    (rows) =>
      new Promise((done) => {
        document.getElementById('plain-bench')?.remove();
        const start = performance.now();
        const box = document.createElement('div');
        box.id = 'plain-bench';
        box.style.cssText = 'position:fixed;inset:80px 40px auto 40px;height:480px;overflow:auto;z-index:100;background:#fff;font:12px sans-serif';
        const cells = (lead) => [lead.name, lead.company || '—', lead.source, lead.score, lead.value, lead.status, 'Mar 5'].map((cell) => `<td>${cell}</td>`).join('');
        box.innerHTML = `<table><thead><tr><th>Name</th><th>Company</th><th>Source</th><th>Score</th><th>Value</th><th>Status</th><th>Date</th></tr></thead><tbody>${rows.map((lead) => `<tr>${cells(lead)}</tr>`).join('')}</tbody></table>`;
        document.body.append(box);
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      }),
    leads,
  );
  await page.evaluate(() => document.getElementById('plain-bench')?.remove());
  return Math.round(painted);
}

async function leadsRun(browser) {
  const base = loadFixture('signed-in');
  const fake = await startFakeBridge({
    dist,
    commands: {
      ...base.commands,
      get_clients: [{ id: 'c1', name: 'Big Client', domain: '', sites_by_product: {} }],
      set_active_client: null,
      get_client_summary: { client: { id: 'c1', name: 'Big Client', domain: '', sites_by_product: {} }, metrics: [], alerts: [] },
      get_activity_feed: [],
      get_leads: { leads, stats: {} },
      update_lead_status: null,
    },
    shell: base.shell,
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const page = await context.newPage();
  try {
    // The rail lists the business views beside another of them.
    await page.goto(`${fake.origin}/intelligence#key=${fake.key}`, { waitUntil: 'load' });
    await page.getByRole('link', { name: 'Leads' }).waitFor({ timeout: 30000 });
    const tablePaint = await clickToPaint(page, page.getByRole('link', { name: 'Leads' }), '[data-testid="lead-row"]');
    const tableScroll = await scrollFrames(page, '[data-testid="lead-rows"]');
    // The figures after New to Won: no read, the figures of 20,000 leads computed again.
    await page.getByRole('button', { name: 'Status of Lead 0: New' }).click();
    const before = await page.getByTestId('lead-figures').innerText();
    const changed = page.evaluate(
      (old) =>
        new Promise((done) => {
          const figures = document.querySelector('[data-testid="lead-figures"]');
          const watch = new MutationObserver(() => {
            if (figures.innerText === old) return;
            watch.disconnect();
            requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
          });
          watch.observe(figures, { childList: true, subtree: true, characterData: true });
        }),
      before,
    );
    await page.evaluate(() => {
      window.__clicked = 0;
      window.addEventListener('click', () => (window.__clicked = performance.now()), { capture: true, once: true });
    });
    await page.getByRole('menuitem', { name: 'Won' }).click();
    const figuresMs = (await changed) - (await page.evaluate(() => window.__clicked));
    const plainMs = await plainLeadTable(page);
    return { painted_ms: Math.round(tablePaint), scroll: tableScroll, figures_after_status_ms: Math.round(figuresMs), plain_painted_ms: plainMs };
  } finally {
    await context.close();
    await fake.close();
  }
}


const MEMORY_CATEGORIES = ['fact', 'preference', 'context', 'instruction'];
const memories = Array.from({ length: MEMORIES }, (_, i) => ({
  id: `m-${i}`,
  category: MEMORY_CATEGORIES[i % 4],
  content: `Memory ${i}: ${i % 3 === 0 ? 'The client prefers e-mail over calls and renews every March.' : 'Weekly numbers go to the account manager on Mondays.'}`,
  relevance_score: (i % 100) / 100,
  access_count: i % 7,
}));

// In the page: resolves with the time after the next paint once `selector`'s text is `wanted`.
function paintedWhenText(page, selector, wanted) {
  return page.evaluate(
    ([sel, text]) =>
      new Promise((done) => {
        const painted = () => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
        const matches = () => document.querySelector(sel)?.textContent === text;
        if (matches()) return painted();
        const watch = new MutationObserver(() => {
          if (!matches()) return;
          watch.disconnect();
          painted();
        });
        watch.observe(document.body, { childList: true, subtree: true, characterData: true });
      }),
    [selector, wanted],
  );
}

// The same memories as one plain list built with one innerHTML, then rebuilt with one category.
async function plainMemoryList(page) {
  return page.evaluate(
    (rows) => {
      const build = (list) =>
        new Promise((done) => {
          document.getElementById('plain-bench')?.remove();
          const start = performance.now();
          const box = document.createElement('div');
          box.id = 'plain-bench';
          box.style.cssText = 'position:fixed;inset:80px 40px auto 40px;height:480px;overflow:auto;z-index:100;background:#fff;font:13px sans-serif';
          box.innerHTML = `<ul>${list.map((m) => `<li style="padding:8px;border-bottom:1px solid #ddd"><span>${m.category}</span> <span>${Math.round(m.relevance_score * 100)}% relevant</span> <p>${m.content}</p></li>`).join('')}</ul>`;
          document.body.append(box);
          requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
        });
      return (async () => {
        const painted = await build(rows);
        const filtered = await build(rows.filter((m) => m.category === 'preference'));
        document.getElementById('plain-bench')?.remove();
        return { painted_ms: Math.round(painted), filter_ms: Math.round(filtered) };
      })();
    },
    memories,
  );
}

async function memoryRun(browser) {
  const base = loadFixture('signed-in');
  const fake = await startFakeBridge({
    dist,
    commands: {
      ...base.commands,
      is_admin_build: true,
      admin_get_cached: (args) => (args.cacheKey === 'memory:all' ? { memories } : null),
      admin_sync_now: null,
    },
    shell: base.shell,
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const page = await context.newPage();
  try {
    await page.goto(`${fake.origin}/dashboard#key=${fake.key}`, { waitUntil: 'load' });
    const rail = page.getByTestId('nav-rail').getByRole('link', { name: /^Memory/ });
    await rail.waitFor({ timeout: 30000 });
    const listPaint = await clickToPaint(page, rail, '[data-testid="memory-row"]');
    const listed = await page.getByTestId('admin-memory').locator('header p').innerText();
    assert.equal(listed, `${MEMORIES} memories stored`, 'every memory listed');
    // From the press of a category to the filtered list painted.
    await page.evaluate(() => {
      window.__clicked = 0;
      window.addEventListener('click', () => (window.__clicked = performance.now()), { capture: true, once: true });
    });
    const filtered = paintedWhenText(page, '[data-testid="admin-memory"] header p', `${MEMORIES / 4} memories stored`);
    await page.getByRole('group', { name: 'Memory filter' }).getByRole('button', { name: 'preference' }).click();
    const filterMs = (await filtered) - (await page.evaluate(() => window.__clicked));
    const scroll = await scrollFrames(page, '[data-testid="memory-list"]');
    const plainFigures = await plainMemoryList(page);
    return { painted_ms: Math.round(listPaint), filter_ms: Math.round(filterMs), scroll, plain: plainFigures };
  } finally {
    await context.close();
    await fake.close();
  }
}

// Sends the log events and a last progress event whose label marks the end; resolves with the
// events per second from the first send to `ended` (a page-side promise of the time it saw the end).
async function pour(fake, ended) {
  const started = Date.now();
  for (let i = 0; i < LOG_EVENTS; i++) fake.emit('bg-task-log', { id: 'live', line: `step ${i}: compiling module ${i % 97}` });
  fake.emit('bg-task-progress', { id: 'live', status: 'running', progress: 99, progress_label: 'all lines in' });
  const at = await ended;
  return Math.round(((LOG_EVENTS + 1) / (at - started)) * 1000);
}

async function oneIntake(browser) {
  const base = loadFixture('signed-in');
  const live = taskRecord('live', { status: 'running', progress: 1, progress_label: 'starting', completed_at: null });
  const fake = await startFakeBridge({
    dist,
    commands: { ...base.commands, list_background_tasks: [live], available_cli_engines: [], load_workspaces: '' },
    shell: base.shell,
  });
  try {
    // The page's own task store, shown through the farm's run row.
    let context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
    let page = await context.newPage();
    await page.goto(`${fake.origin}/farm#key=${fake.key}`, { waitUntil: 'load' });
    await page.getByText('starting').waitFor({ timeout: 30000 });
    const shown = page.evaluate(
      () =>
        new Promise((done) => {
          const watch = new MutationObserver(() => {
            if (!document.body.textContent?.includes('all lines in')) return;
            watch.disconnect();
            done(Date.now());
          });
          watch.observe(document.body, { childList: true, subtree: true, characterData: true });
        }),
    );
    const store = await pour(fake, shown);
    await context.close();

    // A page that only counts the records of the same stream.
    context = await browser.newContext();
    page = await context.newPage();
    await page.route(`${fake.origin}/count.html`, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>count</title>' }));
    await page.goto(`${fake.origin}/count.html`);
    await page.evaluate(async (key) => {
      const response = await fetch('/events', { headers: { 'X-QIR-Key': key } });
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      window.__counted = 0;
      window.__ended = new Promise((done) => {
        let tail = '';
        const read = async () => {
          for (;;) {
            const { value, done: closed } = await reader.read();
            if (closed) return;
            const text = tail + decoder.decode(value, { stream: true });
            const records = text.split('\n\n');
            tail = records.pop() ?? '';
            for (const record of records) {
              if (record.startsWith('event: bg-task-log')) window.__counted += 1;
              else if (record.startsWith('event: bg-task-progress')) return done(Date.now());
            }
          }
        };
        void read();
      });
    }, fake.key);
    const counting = await pour(fake, page.evaluate(() => window.__ended));
    const counted = await page.evaluate(() => window.__counted);
    assert.equal(counted, LOG_EVENTS, 'the counting page saw every event');
    await context.close();
    return { store_events_per_s: store, counting_events_per_s: counting };
  } finally {
    await fake.close();
  }
}

const browser = await chromium.launch({ executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
try {
  const patch = bigPatch();
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push({ ...(await oneRun(browser, patch)), reports: await reportRun(browser), leads: await leadsRun(browser), memory: await memoryRun(browser) });
  const median = (pick) => percentile(runs.map(pick), 50);
  const ratio = (a, b) => Math.round((a / b) * 100) / 100;
  const list = (name) => {
    const painted = median((r) => r[name].painted_ms);
    const plainPainted = median((r) => r[name].plain.painted_ms);
    const fps = median((r) => r[name].scroll.fps);
    const plainFps = median((r) => r[name].plain.scroll.fps);
    const p95 = median((r) => r[name].scroll.p95_ms);
    const plainP95 = median((r) => r[name].plain.scroll.p95_ms);
    return {
      painted_ms: painted,
      plain_painted_ms: plainPainted,
      paint_ratio: ratio(painted, plainPainted),
      scroll_fps: fps,
      plain_scroll_fps: plainFps,
      scroll_p95_ms: p95,
      plain_scroll_p95_ms: plainP95,
      frame_p95_ratio: ratio(p95, plainP95),
    };
  };
  const reports = {
    ...list('reports'),
    chip_ms: median((r) => r.reports.chip_ms),
    plain_chip_ms: median((r) => r.reports.plain.chip_ms),
    chip_ratio: ratio(median((r) => r.reports.chip_ms), Math.max(1, median((r) => r.reports.plain.chip_ms))),
  };
  const leadPainted = median((r) => r.leads.painted_ms);
  const leadPlain = median((r) => r.leads.plain_painted_ms);
  const leadFigures = {
    painted_ms: leadPainted,
    plain_painted_ms: leadPlain,
    paint_ratio: ratio(leadPainted, leadPlain),
    figures_after_status_ms: median((r) => r.leads.figures_after_status_ms),
    scroll_fps: median((r) => r.leads.scroll.fps),
    scroll_p95_ms: median((r) => r.leads.scroll.p95_ms),
  };
  const memoryPainted = median((r) => r.memory.painted_ms);
  const memoryPlain = median((r) => r.memory.plain.painted_ms);
  const memoryFilter = median((r) => r.memory.filter_ms);
  const memoryPlainFilter = median((r) => r.memory.plain.filter_ms);
  const adminMemory = {
    painted_ms: memoryPainted,
    plain_painted_ms: memoryPlain,
    paint_ratio: ratio(memoryPainted, Math.max(1, memoryPlain)),
    filter_ms: memoryFilter,
    plain_filter_ms: memoryPlainFilter,
    filter_ratio: ratio(memoryFilter, Math.max(1, memoryPlainFilter)),
    scroll_fps: median((r) => r.memory.scroll.fps),
    scroll_p95_ms: median((r) => r.memory.scroll.p95_ms),
  };
  const intakes = [];
  for (let i = 0; i < RUNS; i++) intakes.push(await oneIntake(browser));
  const storeRate = percentile(intakes.map((r) => r.store_events_per_s), 50);
  const countingRate = percentile(intakes.map((r) => r.counting_events_per_s), 50);
  const intake = { events: LOG_EVENTS, store_events_per_s: storeRate, counting_events_per_s: countingRate, store_ratio: ratio(storeRate, countingRate) };
  console.log(
    JSON.stringify(
      { dist, runs: runs.length, patch_lines: PATCH_LINES, patch_bytes: patch.length, changed_files: CHANGED_FILES, farm_tasks: FARM_TASKS, patch: list('patch'), changes: list('changes'), farm: list('farm'), task_log_intake: intake, report_activity: ACTIVITY, report_metrics: METRICS, reports, leads: LEADS, lead_table: leadFigures, memories: MEMORIES, admin_memory: adminMemory },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
}
