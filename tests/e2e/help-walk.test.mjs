// Help and the admin routes against the real program (run by qir_chat_e2e: headless, signed in
// to the fake account service): F1 on a page opens its guide; feedback reaches the account
// service with its category and trimmed text, and a refusal there keeps the text; in this build
// every admin route shows the back end's refusal and the page sends no admin, audit or
// outcome-card request, with no Admin section in the rail. Screenshots and axe in both themes;
// no console errors on any of these pages.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

const address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp)');

const FEEDBACK = '/api/qir/feedback/';
const ADMIN_ROUTES = [
  ['/admin/analytics', 'Analytics'],
  ['/admin/status', 'System Status'],
  ['/admin/tools', 'Tools'],
  ['/admin/memory', 'Memory'],
  ['/admin/conversations', 'Conversations'],
  ['/admin/outcomes', 'Outcome Cards'],
];
const ADMIN_COMMAND = /^(admin_|get_audit_log$|verify_audit_log$|export_audit_log$|outcome_cards_recent$|outcome_claim_types$)/;

let browser;
let context;
let page;
const problems = [];
// Every command the page sent, in order.
const sent = [];

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const feedbackRequests = () => control(`/platform/requests?method=POST&path=${encodeURIComponent(FEEDBACK)}`);

async function openRoute(path) {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}${path}${url.hash}`, { waitUntil: 'load' });
}

async function until(check, what, tries = 600) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.fail(`never happened: ${what}`);
}

const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();

/** Shows the page in `theme` through the header's own button (the choice is kept with the preferences). */
async function useTheme(theme) {
  if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== theme) await page.getByRole('button', { name: `Switch to ${theme} theme` }).click();
  await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `the ${theme} theme`);
}

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // A refused feedback send is answered 400, which the browser logs on its own.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE]);
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path.startsWith('/ipc/')) sent.push(path.slice('/ipc/'.length));
  });
});

after(async () => {
  await browser?.close();
});

test('F1 on the leads page opens the leads guide', async () => {
  await openRoute('/leads');
  await page.getByTestId('nav-rail').waitFor();
  await page.keyboard.press('F1');
  await page.waitForURL((url) => url.pathname === '/help' && url.searchParams.get('topic') === 'leads');
  const guide = page.locator('#help-article-leads');
  await guide.getByTestId('article-body').waitFor();
  assert.deepEqual(await guide.locator('[data-block="heading"]').allInnerTexts(), ['Lead information', 'Actions', 'Site scoping', 'Tips']);
  assert.deepEqual(problems, []);
});

test('the help home and a guide in both themes', async () => {
  for (const theme of ['light', 'dark']) {
    await openRoute('/help');
    await page.getByRole('heading', { name: 'How can we help?' }).waitFor();
    await useTheme(theme);
    await shot(page, artifacts, `help-live-home-${theme}`);
    await checkAccessibility(page, require, `/help against the program (${theme})`);
    await openRoute('/help?topic=keyboard-shortcuts');
    const guide = page.locator('#help-article-keyboard-shortcuts');
    await guide.getByTestId('article-body').waitFor();
    await useTheme(theme);
    assert.match(await text(guide), /Ctrl\+K: command palette/);
    assert.match(await text(guide), /Ctrl\+1: Chat/);
    await shot(page, artifacts, `help-live-article-${theme}`);
    await checkAccessibility(page, require, `/help?topic=keyboard-shortcuts against the program (${theme})`);
  }
  await useTheme('light');
  assert.deepEqual(problems, []);
});

test('feedback reaches the account service with its category and trimmed text; a refusal keeps the text', async () => {
  // Feedback carries no token: the service answers it without the bearer check.
  await control('/platform/reply', { method: 'POST', path: FEEDBACK, status: 200, body: {}, authenticated: false });
  await openRoute('/help');
  const form = page.getByTestId('help-feedback');
  const field = form.getByRole('textbox', { name: 'Feedback' });
  await form.getByRole('button', { name: 'Feature Request' }).click();
  await field.fill('   Charts in the dark theme, please.  \n');
  await form.getByRole('button', { name: 'Send Feedback' }).click();
  await page.getByText('Feedback sent — thank you!').waitFor();
  assert.equal(await field.inputValue(), '');
  const [first, ...rest] = await feedbackRequests();
  assert.equal(rest.length, 0, 'one request');
  assert.equal(first.body.category, 'feature');
  assert.equal(first.body.message, 'Charts in the dark theme, please.');
  assert.equal(first.body.email, 'owner@example.com');
  assert.equal(first.body.platform, 'linux');
  assert.match(first.body.device_id, /^[0-9a-f-]{36}$/);
  assert.equal(first.authorization, '', 'no credential travels with feedback');

  await control('/platform/reply', { method: 'POST', path: FEEDBACK, status: 500, body: { detail: 'down' }, authenticated: false });
  await field.fill('A second note');
  await form.getByRole('button', { name: 'Send Feedback' }).click();
  await page.getByText('Failed to send feedback — please try again.').waitFor();
  assert.equal(await field.inputValue(), 'A second note');
  await until(async () => (await feedbackRequests()).length === 2, 'the second request');
  const refused = (await feedbackRequests())[1];
  assert.deepEqual([refused.body.category, refused.body.message], ['feature', 'A second note']);
  assert.deepEqual(problems, []);
});

test('every admin route shows the admin-only state and sends no admin request; the rail has no Admin section', async () => {
  const before = sent.length;
  for (const theme of ['light', 'dark']) {
    for (const [path, title] of ADMIN_ROUTES) {
      await openRoute(path);
      const state = page.getByTestId('admin-only');
      await state.waitFor();
      await useTheme(theme);
      assert.equal(await text(state), `${title} ${title} Not available in this build yet. The admin console is only available in admin builds.`);
      assert.equal(await page.getByTestId('nav-rail').getByText('Admin', { exact: true }).count(), 0, `no Admin section on ${path}`);
      if (path === '/admin/status') {
        await shot(page, artifacts, `admin-only-${theme}`);
        await checkAccessibility(page, require, `${path} against the program (${theme})`);
      }
    }
  }
  await useTheme('light');
  // The page asked the build once per load whether it is an admin build, and nothing else admin.
  const asked = sent.slice(before);
  assert.ok(asked.includes('is_admin_build'), 'the flag was asked');
  assert.deepEqual(asked.filter((name) => ADMIN_COMMAND.test(name)), []);
  assert.deepEqual(problems, []);
});
