// The Diagnostics and QIR Packs tabs against the real program, run by qir_chat_e2e: the debug
// bundle read back with `unzip -l`, copies read back from the clipboard of the page's loopback
// origin, a bug report, every acceptance check, the handoff banner and the verified snapshot,
// the QA log across a restart; the shipped packs listed, searched, sorted and detailed, six
// created packs and five pins, an exported pack read back, deleted and imported again through
// the in-page picker after its review, a zip bundle made by Python's zipfile, a folder import,
// and the chat naming a pack pinned here. "Check for updates" stays with the fake bridge: the
// content server's address is build configuration, and no walk may reach an outside host.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { callProgram } from './program-bridge.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp)');

let browser;
let context;
let page;
let home;
const problems = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const call = (command, args) => callProgram(address, command, args);

async function openSettings(tab) {
  const url = new URL(address);
  // The clipboard belongs to the page's own origin, which a restart may move to another port.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url.origin });
  await page.goto('about:blank');
  await page.goto(`${url.origin}/settings?tab=${tab}${url.hash}`, { waitUntil: 'load' });
  await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: 20000 });
}

async function until(check, what, rounds = 800) {
  for (let i = 0; i < rounds; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = () => page.locator('[data-toast-type]');
async function toastSays(text, type) {
  const toast = toasts().filter({ hasText: text }).last();
  await toast.waitFor({ timeout: 20000 });
  assert.equal(await toast.textContent(), text);
  if (type) assert.equal(await toast.getAttribute('data-toast-type'), type);
}
const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
const card = (id) => page.getByTestId('pack-card').and(page.locator(`[data-pack="${id}"]`));
const action = (name) => page.getByRole('group', { name: 'Pack catalogue actions' }).getByRole('button', { name, exact: true });
const AREAS = ['system', 'ai_engine', 'cli', 'mcp_servers', 'integrations', 'google_workspace', 'ollama'];
const listedIds = async () => (await call('skill_list_packs')).map((p) => p.id).sort();

/** Chooses `name` (a file, or with `folder` a folder) in the in-page picker titled `title`, starting from the home folder. */
async function pick(title, path, { folder = false } = {}) {
  const picker = page.getByRole('dialog', { name: title });
  await picker.waitFor();
  const parts = path.split('/');
  const last = parts.pop();
  for (const part of parts) await picker.getByRole('button', { name: part, exact: true }).dblclick();
  // A file's button also shows its size.
  const named = folder ? { name: last, exact: true } : { name: new RegExp(`^${last.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*\\d`) };
  await picker.getByRole('button', named).click();
  await picker.getByRole('button', { name: folder ? 'Choose folder' : 'Open' }).click();
  await until(async () => (await picker.count()) === 0, `${title} closed`);
}

async function menu(id, name, item) {
  await card(id).getByRole('button', { name: `More actions for ${name}` }).click();
  await page.getByRole('menu', { name: `More actions for ${name}` }).getByRole('menuitem', { name: item }).click();
}

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // Besides a refusal's network line, a restart drops the page's event stream.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
  const world = await control('/world');
  // The data folder is <home>/data/com.torvan.qirdesktop; the in-page picker browses the home.
  home = resolve(world.data, '..', '..');
});

after(async () => {
  await browser?.close();
});

test('the debug bundle is written with its areas; a copied area and the bundle path are on the clipboard; a bug report', async () => {
  await openSettings('diagnostics');
  const tab = page.getByTestId('diagnostics');
  await tab.getByRole('button', { name: 'Export Debug Bundle' }).click();
  await toastSays('Debug bundle exported (redacted — no secrets)', 'success');
  const bundle = await tab.getByTestId('bundle-path').textContent();
  assert.match(bundle, /\/qir-debug-bundle-\d{8}-\d{6}\.zip$/);
  const listing = execFileSync('unzip', ['-l', bundle], { encoding: 'utf8' });
  for (const entry of ['diagnostics.json', 'recent-app.log', 'README.txt']) assert.match(listing, new RegExp(`\\s${entry.replace('.', '\\.')}\\n`), `${entry} in the bundle`);
  const document = JSON.parse(execFileSync('unzip', ['-p', bundle, 'diagnostics.json'], { encoding: 'utf8' }));
  assert.equal(document.schema, 'qir.diagnostics/v1');
  for (const area of AREAS) assert.equal(document[area]?.area, area, `${area} in diagnostics.json`);
  await tab.getByRole('button', { name: 'Copy path' }).click();
  await toastSays('Bundle path copied to clipboard', 'success');
  assert.equal(await clipboard(), bundle);

  await tab.getByTestId('diagnostics-copy').getByRole('button', { name: 'System / Environment' }).click();
  await toastSays('System / Environment diagnostics copied to clipboard', 'success');
  const system = JSON.parse(await clipboard());
  assert.equal(system.area, 'system');
  assert.deepEqual(Object.keys(system).sort(), Object.keys(JSON.parse(await call('diagnostics_copy_area', { area: 'system' }))).sort());

  const report = tab.getByTestId('diagnostics-bug-report');
  await report.getByLabel('Bug ID').fill('QIR-WALK-001');
  await report.getByLabel('Title').fill('Packs tab walk');
  await report.getByLabel('Severity').selectOption('P3 — Cosmetic');
  await report.getByRole('button', { name: 'Generate' }).click();
  await toastSays('Bug report generated', 'success');
  const markdown = await report.getByTestId('bug-report-markdown').textContent();
  assert.match(markdown, /^# QIR Bug Report\n\n## Bug ID\nQIR-WALK-001\n\n## Title\nPacks tab walk\n/);
  assert.match(markdown, /\n## Severity\nP3 — Cosmetic\n/);
  assert.match(markdown, /\n## Frequency\nAlways\n/);
  await report.getByRole('button', { name: 'Copy Markdown' }).click();
  await toastSays('Bug report copied to clipboard', 'success');
  assert.equal(await clipboard(), markdown);
});

test('run all: one result per check the back end lists, the handoff banner agrees, the verified snapshot parses', async () => {
  await openSettings('diagnostics');
  const listed = await call('qa_acceptance_tests');
  const tests = page.getByTestId('diagnostics-acceptance');
  await until(async () => (await tests.getByTestId('acceptance-row').count()) === listed.length, 'every check listed');
  assert.deepEqual(await tests.getByTestId('acceptance-row').evaluateAll((rows) => rows.map((row) => row.dataset.test)), listed.map((t) => t.id));
  await tests.getByRole('button', { name: 'Run all tests' }).click();
  const summary = toasts().filter({ hasText: /acceptance tests (passed|need attention)$/ });
  await summary.waitFor({ timeout: 60000 });
  const passed = await tests.getByText('PASS', { exact: true }).count();
  const failed = await tests.getByText('FAIL', { exact: true }).count();
  assert.equal(passed + failed, listed.length);
  const banner = page.getByTestId('diagnostics-handoff');
  if (failed === 0) {
    assert.equal(await summary.textContent(), `All ${listed.length} acceptance tests passed`);
    assert.equal(await banner.getByRole('heading').textContent(), 'Verified handoff is ready');
  } else {
    assert.equal(await summary.textContent(), `${failed} of ${listed.length} acceptance tests need attention`);
    assert.equal(await banner.getByRole('heading').textContent(), 'Review failed checks before handoff');
  }
  await banner.getByText(`${passed} of ${listed.length} acceptance tests passed.`, { exact: false }).waitFor();
  await banner.getByRole('button', { name: 'Run again' }).waitFor();

  await banner.getByRole('button', { name: 'Copy verified snapshot' }).click();
  await toastSays('Verified support snapshot copied to clipboard', 'success');
  const snapshot = JSON.parse(await clipboard());
  assert.deepEqual(snapshot.acceptance.map((r) => r.id), listed.map((t) => t.id));
  assert.equal(snapshot.acceptance.filter((r) => r.passed).length, passed);
  assert.equal(typeof snapshot.diagnostics, 'object');
  assert.equal(snapshot.diagnostics.schema, 'qir.diagnostics/v1');
  for (const area of AREAS) assert.equal(snapshot.diagnostics[area]?.area, area, `${area} in the snapshot`);
  await toasts().first().waitFor({ state: 'detached', timeout: 20000 }).catch(() => {});
  await page.setViewportSize({ width: 1280, height: 2900 });
  await shot(page, artifacts, 'settings-diagnostics-real');
  await page.setViewportSize({ width: 1280, height: 1000 });
});

test('the QA log is kept across a restart', async () => {
  await openSettings('diagnostics');
  const qa = page.getByTestId('diagnostics-qa');
  await qa.getByText('No issues logged yet.').waitFor();
  await qa.getByRole('button', { name: '+ Add' }).click();
  await qa.getByRole('textbox', { name: 'Bug ID of issue 1' }).fill('QIR-WALK-007');
  await qa.getByRole('textbox', { name: 'Title of issue 1' }).fill('Kept after a restart');
  await qa.getByRole('combobox', { name: 'Status of issue 1' }).selectOption('Retesting');
  await until(async () => JSON.parse(await call('qa_issues_load'))[0]?.status === 'Retesting', 'the log on disk');
  assert.equal(JSON.parse(await call('qa_issues_load'))[0].title, 'Kept after a restart');

  await page.goto('about:blank');
  const { url } = await control('/restart', {});
  address = url;
  await openSettings('diagnostics');
  await until(async () => (await qa.getByRole('textbox', { name: 'Bug ID of issue 1' }).count()) === 1, 'the row read back');
  assert.equal(await qa.getByRole('textbox', { name: 'Bug ID of issue 1' }).inputValue(), 'QIR-WALK-007');
  assert.equal(await qa.getByRole('combobox', { name: 'Status of issue 1' }).inputValue(), 'Retesting');
  await qa.getByRole('button', { name: 'Delete issue 1' }).click();
  await qa.getByText('No issues logged yet.').waitFor();
  await until(async () => JSON.parse(await call('qa_issues_load')).length === 0, 'the deletion saved');
});

test('the shipped packs are listed, searched, sorted and detailed; no pins yet', async () => {
  await openSettings('packs');
  const tab = page.getByTestId('qir-packs');
  const shipped = await call('skill_list_packs');
  assert.deepEqual(shipped.map((p) => p.id).sort(), ['git-daily-standup', 'summarize-a-folder', 'weekly-report']);
  await card('weekly-report').waitFor({ timeout: 20000 });
  assert.equal(await tab.getByTestId('packs-count').textContent(), '3 packs');
  assert.equal(await tab.getByTestId('packs-results').textContent(), 'Installed on this device');
  assert.equal(await tab.getByTestId('packs-pinned').count(), 0);
  assert.deepEqual(await call('skill_get_loaded_packs'), []);
  assert.deepEqual(await tab.getByRole('group', { name: 'Filter packs by category' }).getByRole('button').allTextContents(), ['All 3', 'Business 2', 'Development 1']);
  assert.deepEqual(await tab.getByTestId('packs-main').locator('h4').allTextContents(), ['Git Daily Stand-up', 'Summarize a Folder', 'Weekly Report']);

  const search = tab.getByRole('searchbox', { name: 'Search QIR Packs' });
  await search.fill('STAND');
  await tab.getByTestId('packs-results').getByText('1 result').waitFor();
  assert.deepEqual(await tab.getByTestId('packs-main').locator('h4').allTextContents(), ['Git Daily Stand-up']);
  await search.press('Escape');
  await tab.getByRole('group', { name: 'Filter packs by category' }).getByRole('button', { name: 'Business 2' }).click();
  assert.deepEqual(await tab.getByTestId('packs-main').locator('h4').allTextContents(), ['Summarize a Folder', 'Weekly Report']);
  await tab.getByRole('group', { name: 'Filter packs by category' }).getByRole('button', { name: 'Business 2' }).click();
  await tab.getByRole('combobox', { name: 'Sort QIR Packs' }).selectOption({ label: 'Name' });
  assert.deepEqual(await tab.getByTestId('packs-main').locator('h4').allTextContents(), ['Git Daily Stand-up', 'Summarize a Folder', 'Weekly Report']);

  await card('weekly-report').getByRole('button', { name: 'Details' }).click();
  const details = card('weekly-report').getByTestId('pack-details');
  const manifest = shipped.find((p) => p.id === 'weekly-report');
  const updated = await page.evaluate((at) => new Date(Date.parse(at)).toLocaleDateString(), manifest.updated_at);
  assert.deepEqual(await details.locator('dd').allTextContents(), [
    'Skill',
    manifest.version,
    updated,
    `${manifest.procedure_count} procedures, ${manifest.context_file_count} context files`,
    manifest.required_mcp_servers.length > 0 ? manifest.required_mcp_servers.join(', ') : 'No MCP servers',
    manifest.author || 'QIR',
  ]);
  assert.deepEqual(await details.getByRole('list', { name: 'Weekly Report tags' }).getByRole('listitem').allTextContents(), manifest.tags.slice(0, 6));
  await checkAccessibility(page, require, 'packs, real back end');
});

test('six created packs; five pins are seen by the back end and a sixth is refused and the list restored', async () => {
  await openSettings('packs');
  const create = page.getByTestId('pack-create');
  await create.locator('summary').click();
  const field = create.getByRole('textbox', { name: 'Custom pack name' });
  for (let n = 1; n <= 6; n++) {
    await field.fill(`Walk Pack ${n}`);
    await field.press('Enter');
    await toastSays(`Created Walk Pack ${n}`, 'success');
    await card(`walk-pack-${n}`).waitFor();
  }
  assert.equal(await page.getByTestId('packs-count').textContent(), '9 packs');
  for (let n = 1; n <= 5; n++) {
    await card(`walk-pack-${n}`).getByRole('button', { name: 'Pin', exact: true }).click();
    await card(`walk-pack-${n}`).getByText('Pinned', { exact: true }).waitFor();
  }
  await until(async () => (await call('skill_get_loaded_packs')).length === 5, 'five pins stored');
  assert.deepEqual(await call('skill_get_loaded_packs'), [1, 2, 3, 4, 5].map((n) => `walk-pack-${n}`));
  await card('walk-pack-6').getByRole('button', { name: 'Pin', exact: true }).click();
  await toastSays('Walk Pack 6 was not pinned: Cannot load more than 5 skill packs at once', 'error');
  assert.equal(await card('walk-pack-6').getByText('Pinned', { exact: true }).count(), 0);
  assert.equal(await page.getByTestId('packs-pinned').locator('h3').textContent(), 'Pinned and always active (5)');
  assert.deepEqual(await call('skill_get_loaded_packs'), [1, 2, 3, 4, 5].map((n) => `walk-pack-${n}`));
  // The pins survive a reload of the page: they are the back end's.
  await openSettings('packs');
  await until(async () => (await page.getByTestId('packs-pinned').getByTestId('pack-card').count()) === 5, 'five pinned after a reload');
  for (let n = 2; n <= 5; n++) await card(`walk-pack-${n}`).getByRole('button', { name: 'Unpin' }).click();
  await until(async () => (await call('skill_get_loaded_packs')).length === 1, 'four unpinned');
});

test('an exported pack is read back by skill_preview_pack, deleted, then imported through the in-page picker after its review', async () => {
  // Something to review: a procedure whose steps name servers, and a long context file.
  await call('skill_add_procedure', {
    packId: 'walk-pack-1',
    procedureJson: JSON.stringify({
      id: 'ship',
      name: 'Ship the week',
      description: 'Posts the weekly numbers',
      trigger: 'ship the week',
      steps: [
        { action: 'call', server_id: 'git', tool_name: 'log', description: 'Read the log' },
        { action: 'call', server_id: 'slack', tool_name: 'post', description: 'Post it' },
        { action: 'call', server_id: 'git', tool_name: 'tag', description: 'Tag it' },
      ],
    }),
  });
  await call('skill_add_context', { packId: 'walk-pack-1', filename: 'numbers.md', content: 'n'.repeat(2500) });
  await openSettings('packs');
  await card('walk-pack-1').waitFor();
  await menu('walk-pack-1', 'Walk Pack 1', 'Export pack');
  const saving = page.getByRole('dialog', { name: 'Export "Walk Pack 1" QIR Pack' });
  await saving.waitFor();
  assert.equal(await saving.getByRole('textbox', { name: 'File name' }).inputValue(), 'walk-pack-1.qirpack');
  await until(async () => (await saving.getByTestId('picker-folder').textContent()) === home, 'the picker in the home folder');
  await saving.getByRole('button', { name: 'Save' }).click();
  await toastSays('Exported Walk Pack 1', 'success');
  const exported = join(home, 'walk-pack-1.qirpack');
  assert.ok(existsSync(exported));
  const preview = await call('skill_preview_pack', { filePath: exported });
  assert.equal(preview.manifest.name, 'Walk Pack 1');
  assert.deepEqual(preview.procedures.map((p) => p.id), ['ship']);

  await menu('walk-pack-1', 'Walk Pack 1', 'Delete pack');
  await until(async () => (await card('walk-pack-1').count()) === 0, 'the card gone');
  assert.ok(!(await listedIds()).includes('walk-pack-1'));
  // The deleted pack was pinned: the back end's pins let it go too.
  assert.deepEqual(await call('skill_get_loaded_packs'), []);

  await action('Import').click();
  await pick('Import QIR Pack', 'walk-pack-1.qirpack');
  const dialog = page.getByRole('dialog', { name: 'Review QIR Pack' });
  await dialog.waitFor();
  assert.equal(await dialog.getByTestId('pack-review-name').textContent(), 'Walk Pack 1');
  assert.deepEqual(await dialog.getByTestId('pack-review-counts').getByRole('listitem').allTextContents(), [
    '1 procedure',
    '0 commands',
    '1 context file — will be injected into AI prompts',
  ]);
  assert.equal(await dialog.getByTestId('pack-review-context-file').locator('summary').textContent(), 'numbers.md (2500 chars)');
  await dialog.getByTestId('pack-review-context-file').locator('summary').click();
  assert.equal((await dialog.getByTestId('pack-review-context-file').locator('pre').textContent()).length, 2000);
  await dialog.getByText('...[truncated]').waitFor();
  assert.deepEqual(await dialog.getByTestId('pack-review-procedure').locator('p').allTextContents(), ['Ship the week', '3 steps — trigger: "ship the week"', 'Uses: git, slack']);
  assert.ok(!(await listedIds()).includes('walk-pack-1'), 'installed before the review was confirmed');
  await checkAccessibility(page, require, 'review dialog, real back end');
  await shot(page, artifacts, 'settings-packs-review-real');
  await dialog.getByRole('button', { name: 'Import Pack' }).click();
  await toastSays('Imported Walk Pack 1', 'success');
  await until(async () => (await dialog.count()) === 0, 'the dialog closed');
  await card('walk-pack-1').waitFor();
  assert.ok((await listedIds()).includes('walk-pack-1'));
  assert.equal((await call('skill_load_pack', { packId: 'walk-pack-1' })).context_files[0].content.length, 2500);
});

test('a zip bundle made with Python\'s zipfile imports its packs; a folder import brings a pack file and an unpacked pack', async () => {
  const bundles = join(home, 'bundles');
  mkdirSync(bundles, { recursive: true });
  for (const n of [2, 3]) await call('skill_export_pack', { packId: `walk-pack-${n}`, destPath: join(bundles, `walk-pack-${n}.qirpack`) });
  const zip = join(bundles, 'team.zip');
  execFileSync('/usr/bin/python3', [
    '-c',
    [
      'import sys, zipfile',
      'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
      '    z.write(sys.argv[2], "packs/walk-pack-2.qirpack")',
      '    z.write(sys.argv[3], "packs/more/walk-pack-3.qirpack")',
      '    z.writestr("readme.md", "Two packs")',
    ].join('\n'),
    zip,
    join(bundles, 'walk-pack-2.qirpack'),
    join(bundles, 'walk-pack-3.qirpack'),
  ]);
  await openSettings('packs');
  await card('walk-pack-2').waitFor();
  for (const [id, name] of [
    ['walk-pack-2', 'Walk Pack 2'],
    ['walk-pack-3', 'Walk Pack 3'],
  ]) {
    await menu(id, name, 'Delete pack');
    await until(async () => (await card(id).count()) === 0, `${id} deleted`);
  }
  await action('Import').click();
  await pick('Import QIR Pack', 'bundles/team.zip');
  await toastSays('Imported 2 QIR packs', 'success');
  assert.equal(await page.getByRole('dialog', { name: 'Review QIR Pack' }).count(), 0);
  await card('walk-pack-2').waitFor();
  await card('walk-pack-3').waitFor();

  // A folder with a pack file beside an unpacked pack.
  const folder = join(home, 'pack-folder');
  mkdirSync(join(folder, 'unpacked', 'procedures'), { recursive: true });
  mkdirSync(join(folder, 'unpacked', 'context'), { recursive: true });
  await call('skill_export_pack', { packId: 'walk-pack-4', destPath: join(folder, 'walk-pack-4.qirpack') });
  const folderPack = { ...(await call('skill_list_packs')).find((p) => p.id === 'walk-pack-5'), id: 'folder-pack', name: 'Folder Pack' };
  writeFileSync(join(folder, 'unpacked', 'manifest.json'), JSON.stringify(folderPack, null, 2));
  writeFileSync(join(folder, 'unpacked', 'index.md'), '# Folder Pack\n');
  for (const [id, name] of [
    ['walk-pack-4', 'Walk Pack 4'],
  ]) {
    await menu(id, name, 'Delete pack');
    await until(async () => (await card(id).count()) === 0, `${id} deleted`);
  }
  await action('Import folder').click();
  await pick('Select QIR Packs Folder', 'pack-folder', { folder: true });
  await toastSays('Imported 2 QIR packs', 'success');
  await card('walk-pack-4').waitFor();
  await card('folder-pack').waitFor();
  assert.ok((await listedIds()).includes('folder-pack'));
});

test('as a new user would: a pack imported through the review and pinned is named when the chat is asked what skills are pinned', async () => {
  await openSettings('packs');
  await card('walk-pack-1').waitFor();
  await card('walk-pack-1').getByRole('button', { name: 'Pin', exact: true }).click();
  await card('walk-pack-1').getByText('Pinned', { exact: true }).waitFor();
  const url = new URL(address);
  await page.goto(`${url.origin}/${url.hash}`, { waitUntil: 'load' });
  await page.getByTestId('nav-rail').getByRole('button', { name: /^New Chat/ }).click();
  const box = page.getByRole('textbox', { name: 'Message QIR' });
  await box.fill('what skills are pinned');
  await box.press('Enter');
  const answer = page.getByTestId('assistant-message').last();
  await answer.filter({ hasText: 'Pinned packs (always active):' }).waitFor({ timeout: 20000 });
  assert.match(await answer.textContent(), /Pinned packs \(always active\): .*Walk Pack 1/);
  assert.deepEqual(problems, []);
});
