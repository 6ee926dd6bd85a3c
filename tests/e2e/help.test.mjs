// The help view (/help) in Chromium against the scripted fake bridge: the home and an article
// in both themes (axe, screenshots), arrival by topic and F1, search and the category index,
// the common tasks, "Was this guide helpful?", and feedback: what it sends, a failure that keeps
// the text, a blank text that cannot be sent, and a build without the command.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/help.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, checkAccessibilityAndStructure, REFUSAL_NETWORK_LINE, shot } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
let browser;
let session;

before(async () => {
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: { width: 1440, height: 1000 } });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

/** A signed-in world; `overrides` replace answers (undefined: the command is not built). */
// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

async function withWorld(overrides, walk) {
  const base = loadFixture('signed-in');
  const commands = { ...base.commands, get_leads: { leads: [], stats: {} }, ...overrides };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  staged = { commands, shell: base.shell };
  await walk(session.stage(staged));
}

/**
 * Shows `path` on the shared page, loaded afresh: the help view keeps its search and the
 * admin views what they read in the page's stores, which a route change would carry into the
 * next test.
 */
async function open(fake, path, { theme = 'light', allowed = [], viewport = { width: 1440, height: 1000 } } = {}) {
  const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true, size: viewport });
  staged = null;
  return { page, problems };
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const toasts = (page) => page.locator('[data-toast-type]');
const guide = (page, title) => page.getByRole('button', { name: new RegExp(`^${title}`) });
const shownTitles = async (page) => (await page.getByTestId('help-article').locator(':scope > :is(h3, h4) > button').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());

describe('the help view', () => {
  test('home and an article in both themes: the common tasks, the index, the article body', async () => {
    await withWorld({}, async (fake) => {
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await open(fake, '/help', { theme });
        await page.getByRole('heading', { name: 'How can we help?' }).waitFor();
        assert.equal(await page.getByText('Common tasks').count(), 1);
        const cards = page.getByTestId('help-home').getByRole('button');
        assert.deepEqual((await cards.allInnerTexts()).map((t) => t.split('\n')[0]), ['Start using QIR', 'Choose an AI engine', 'Connect a tool', 'Protect sensitive data', 'Run work in the right mode', 'Fix a problem']);
        const topics = page.getByRole('navigation', { name: 'Main help topics' }).getByRole('button');
        assert.deepEqual(
          (await topics.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
          ['Getting Started 4', 'Chat & AI 5', 'Intelligence 1', 'Automations 3', 'MCP Servers 3', 'Privacy & Security 2', 'Troubleshooting 2'],
        );
        assert.equal(await text(page.getByRole('button', { name: /^Browse all topics/ })), 'Browse all topics 18');
        assert.match(await text(page.getByTestId('help-feedback')), /Feedback is sent with your app version, platform, device ID and account e-mail\./);
        assert.equal(await page.locator('#technical-support-title').innerText(), 'Need technical support?');
        await shot(page, artifacts, `help-home-${theme}`);
        await checkAccessibility(page, require, `/help (${theme})`);

        await page.goto(`${fake.origin}/help?topic=system-requirements#key=${fake.key}`, { waitUntil: 'load' });
        const article = page.locator('#help-article-system-requirements');
        await article.getByTestId('article-body').waitFor();
        assert.deepEqual(await article.locator('[data-block="heading"]').allInnerTexts(), ['Linux', 'Local AI (the built-in engine)', 'Cloud engines', 'Internet']);
        assert.ok((await article.locator('[data-block="bullet"]').count()) > 5, 'bullets drawn');
        assert.equal(await article.locator('code.qir-chat-inline-code').first().innerText(), 'qir-desktop --headless');
        assert.match(await text(article), /Debian 12 \(bookworm\) on x86-64/);
        assert.match(await text(article), /system keyring/);
        assert.doesNotMatch(await text(article), /macOS 12|Touch ID|⌘/);
        assert.equal(await page.getByRole('heading', { name: 'Getting Started' }).count(), 1, 'the category header');
        assert.equal(await text(page.getByTestId('help-category-count')), '4 articles');
        await shot(page, artifacts, `help-article-${theme}`);
        // The article's title and its sections sit one heading level below the category's.
        await checkAccessibilityAndStructure(page, require, `/help?topic=system-requirements (${theme})`);
        assert.equal(await toasts(page).count(), 0);
        assert.deepEqual(problems, []);
      }
    });
  });

  test('a topic opens its category, article and the index; "chat" and an unknown topic open the home', async () => {
    await withWorld({}, async (fake) => {
      const { page, problems } = await open(fake, '/help?topic=voice-auth');
      await page.locator('#help-article-voice-auth').getByTestId('article-body').waitFor();
      assert.equal(await guide(page, 'Voice-Authenticated Actions').getAttribute('aria-expanded'), 'true');
      assert.equal(await page.getByRole('button', { name: /^Browse all topics/ }).getAttribute('aria-expanded'), 'true');
      assert.equal(await page.locator('#help-all-topics').getByRole('button', { name: /^Voice Authentication/ }).getAttribute('aria-pressed'), 'true');
      assert.deepEqual(await shownTitles(page), ['Voice-Authenticated Actions', 'Speaker Verification & Voiceprint']);
      // The view does not scroll on arrival.
      assert.equal(await page.locator('[data-testid="help-view"] .qir-page-scroll').evaluate((el) => el.scrollTop), 0);

      for (const topic of ['chat', 'no-such-guide']) {
        await page.goto(`${fake.origin}/help?topic=${topic}#key=${fake.key}`, { waitUntil: 'load' });
        await page.getByRole('heading', { name: 'How can we help?' }).waitFor();
        assert.equal(await page.getByRole('button', { name: /^Browse all topics/ }).getAttribute('aria-expanded'), 'false');
      }
      assert.deepEqual(problems, []);
    });
  });

  test('F1 opens the guide of the page it was pressed on', async () => {
    await withWorld({}, async (fake) => {
      const { page, problems } = await open(fake, '/leads');
      await page.getByTestId('nav-rail').waitFor();
      await page.keyboard.press('F1');
      await page.waitForURL((url) => url.pathname === '/help' && url.searchParams.get('topic') === 'leads');
      await page.locator('#help-article-leads').getByTestId('article-body').waitFor();
      // F1 on the help page itself opens the chat guide.
      await page.keyboard.press('F1');
      await page.locator('#help-article-chat-basics').getByTestId('article-body').waitFor();
      assert.equal(await page.locator('#help-article-leads').count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('search ranks title, topic, content; ignores the category; clearing returns home', async () => {
    await withWorld({}, async (fake) => {
      const { page, problems } = await open(fake, '/help');
      const field = page.getByRole('searchbox', { name: 'Search help' });
      await page.getByRole('navigation', { name: 'Main help topics' }).getByRole('button', { name: /^Intelligence/ }).click();
      assert.deepEqual(await shownTitles(page), ['Business Intelligence']);
      assert.equal(await text(page.getByTestId('help-category-count')), '1 article');

      await field.fill('delegation');
      const titles = await shownTitles(page);
      // The category is ignored: guides of other categories are found, titles first.
      assert.ok(titles[0]?.startsWith('Delegation Ghosting'), titles.join(' | '));
      assert.match(titles[0] ?? '', /Title match$/);
      assert.ok(titles.length > 1, 'other guides mention delegation');
      const kinds = titles.map((t) => (t.endsWith('Title match') ? 0 : t.endsWith('Topic match') ? 1 : 2));
      assert.deepEqual(kinds, [...kinds].sort((a, b) => a - b), 'ranked by kind of match');
      const withoutSpace = titles;
      await field.fill('delegation ');
      assert.deepEqual(await shownTitles(page), withoutSpace, 'a trailing space finds the same');
      assert.equal(await text(page.getByTestId('help-results-title')), `${withoutSpace.length} results for "delegation"`);

      await field.fill('Delegation Ghosting');
      assert.equal(await text(page.getByTestId('help-results-title')), '1 result for "Delegation Ghosting"');
      await field.fill('zzyzx');
      await page.getByText('No articles found').waitFor();
      await page.getByText('Try a different search term or browse by category').waitFor();
      await field.fill('');
      await page.getByRole('heading', { name: 'How can we help?' }).waitFor();
      assert.deepEqual(problems, []);
    });
  });

  test('a common task opens its guide and the index; an article toggles; "Not quite" and "Yes"', async () => {
    // The diagnostics tab the walk ends on reads its checks and its QA log as it opens.
    await withWorld({ qa_acceptance_tests: [], qa_issues_load: [] }, async (fake) => {
      const { page, problems } = await open(fake, '/help');
      await page.getByRole('button', { name: /^Run work in the right mode/ }).click();
      const article = page.locator('#help-article-send-modes');
      await article.getByTestId('article-body').waitFor();
      assert.deepEqual(await article.locator('[data-block="heading"]').allInnerTexts(), ['Normal', 'Background', 'Council', 'Before sending', 'If a request fails']);
      await guide(page, 'Choosing a Send Mode').click();
      assert.equal(await article.getByTestId('article-body').count(), 0, 'pressing the open guide closes it');
      await guide(page, 'Managing Conversations').click();
      await guide(page, 'Choosing a Send Mode').click();
      assert.equal(await page.getByTestId('article-body').count(), 1, 'one guide open at a time');

      await article.getByRole('button', { name: 'Yes' }).click();
      await page.getByText('Thanks. Your feedback helps improve QIR Help.').waitFor();
      await article.getByRole('button', { name: 'Not quite' }).click();
      await until(
        () =>
          page.locator('#help-feedback').evaluate((form) => {
            const box = form.getBoundingClientRect();
            return box.top < window.innerHeight && box.bottom > 0;
          }),
        'the feedback form scrolled into view',
      );

      // A guide of a category under "Browse all topics" opens the index.
      await page.getByRole('button', { name: 'Help home', exact: true }).click();
      await page.getByRole('button', { name: /^Browse all topics/ }).click();
      await page.locator('#help-all-topics').getByRole('button', { name: /^Workspace Rewind/ }).click();
      assert.deepEqual(await shownTitles(page), ['Temporal Workspace Rewind']);
      await page.getByRole('button', { name: 'Back to help home' }).click();
      await page.getByRole('heading', { name: 'How can we help?' }).waitFor();
      assert.equal(await page.getByRole('button', { name: /^Browse all topics/ }).getAttribute('aria-expanded'), 'true', 'the index stays as the user left it');

      await page.getByRole('button', { name: 'Open diagnostics' }).click();
      await page.waitForURL((url) => url.pathname === '/settings' && url.searchParams.get('tab') === 'diagnostics');
      // Its reads answered, whatever the page reports of them is in.
      await until(() => fake.argsOf('qa_acceptance_tests').length > 0 && fake.argsOf('qa_issues_load').length > 0, 'the diagnostics tab read');
      await fake.settled(page);
      assert.deepEqual(problems, []);
    });
  });
});

describe('feedback', () => {
  test('sends the category and the trimmed text, thanks and empties the field', async () => {
    await withWorld({ send_feedback: null }, async (fake) => {
      const { page, problems } = await open(fake, '/help');
      const field = page.getByRole('textbox', { name: 'Feedback' });
      const send = page.getByTestId('help-feedback').getByRole('button', { name: 'Send Feedback' });
      assert.equal(await send.isDisabled(), true, 'nothing to send yet');
      await field.fill('   \n  ');
      assert.equal(await send.isDisabled(), true, 'spaces alone cannot be sent');
      await page.getByRole('button', { name: 'Bug Report' }).click();
      await field.fill('  The sidebar flickers on resize.  ');
      await send.click();
      await page.getByText('Feedback sent — thank you!').waitFor();
      assert.deepEqual(fake.argsOf('send_feedback'), [{ category: 'bug', message: 'The sidebar flickers on resize.' }]);
      assert.equal(await field.inputValue(), '');
      assert.deepEqual(problems, []);
    });
  });

  test('a failure keeps the text and says so; "Sending..." while it runs', async () => {
    let release;
    const held = new Promise((done) => (release = done));
    await withWorld(
      {
        send_feedback: async () => {
          await held;
          throw new Error('Failed to send feedback: the platform answered 500');
        },
      },
      async (fake) => {
        const { page, problems } = await open(fake, '/help', { allowed: [REFUSAL_NETWORK_LINE] });
        const field = page.getByRole('textbox', { name: 'Feedback' });
        await field.fill('Please add dark charts.');
        await page.getByTestId('help-feedback').getByRole('button', { name: 'Send Feedback' }).click();
        const sending = page.getByTestId('help-feedback').getByRole('button', { name: 'Sending...' });
        await sending.waitFor();
        assert.equal(await sending.isDisabled(), true);
        release();
        await page.getByText('Failed to send feedback — please try again.').waitFor();
        assert.equal(await page.getByText('the platform answered 500').count(), 0, "the failure's own text is not shown");
        assert.equal(await field.inputValue(), 'Please add dark charts.');
        assert.deepEqual(fake.argsOf('send_feedback'), [{ category: 'general', message: 'Please add dark charts.' }]);
        assert.deepEqual(problems, []);
      },
    );
  });

  test('a build without the command shows the not-available state in the form, keeps the text, no toast', async () => {
    await withWorld({ send_feedback: undefined }, async (fake) => {
      const { page, problems } = await open(fake, '/help', { allowed: [REFUSAL_NETWORK_LINE] });
      const field = page.getByRole('textbox', { name: 'Feedback' });
      await field.fill('Kept while unbuilt');
      await page.getByTestId('help-feedback').getByRole('button', { name: 'Send Feedback' }).click();
      const state = page.getByTestId('help-feedback').getByTestId('not-available');
      await state.waitFor();
      assert.match(await text(state), /Send Feedback Not available in this build yet\. send_feedback is not available yet\./);
      assert.equal(await field.inputValue(), 'Kept while unbuilt');
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});
