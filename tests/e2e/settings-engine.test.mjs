// The AI Engine and Cloud LLM tabs of the Settings view in Chromium against the scripted fake
// bridge: the engine buttons, the command-line tool rows and their sign-in buttons (the reloads
// after "Connect" on the page's clock), the model catalogue's states, the exact model id, usage
// bars, Claude Code's measured report, Kestrum Lite spending with its owner-check notice and
// refusals, the provider cards, each section's "not available yet" state; screenshots and axe
// in both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/settings-engine.test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture, startFakeBridge } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, guardLoopback, REFUSAL_NETWORK_LINE, pauseClock, shot, watchProblems } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
const VIEWPORT = { width: 1280, height: 1000 };
let browser;
let session;

before(async () => {
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: VIEWPORT });
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const DOCS = { claude: 'https://docs.example.com/claude-code', gemini: 'https://docs.example.com/gemini-cli', copilot: 'https://docs.example.com/copilot', codex: 'https://docs.example.com/codex' };
const TOOLS = [
  { id: 'claude', display: 'Claude Code', bin: 'claude', installed: true, path: '/home/ada/.npm-global/bin/claude', version: '2.1.351 (Claude Code)', docs_url: DOCS.claude },
  { id: 'gemini', display: 'Gemini CLI', bin: 'gemini', installed: false, path: null, version: null, docs_url: DOCS.gemini },
  { id: 'codex', display: 'Codex CLI', bin: 'codex', installed: true, path: '/usr/local/bin/codex', version: 'codex-cli 0.169.0', docs_url: DOCS.codex },
  { id: 'copilot', display: 'GitHub Copilot CLI', bin: 'copilot', installed: true, path: null, version: null, docs_url: DOCS.copilot },
];
const AUTH = { claude: true, codex: false, copilot: null };
const ACTIONS = {
  claude: { canSignIn: true, canSignOut: true, signInCommand: '/home/ada/.npm-global/bin/claude auth login' },
  codex: { canSignIn: true, canSignOut: true, signInCommand: '/usr/local/bin/codex login' },
  copilot: { canSignIn: true, canSignOut: false, signInCommand: null },
};

const model = (id, label, extra = {}) => ({
  id,
  label,
  description: '',
  isDefault: false,
  supportedEfforts: [],
  defaultEffort: null,
  availability: 'official',
  advanced: false,
  minCliVersion: null,
  updateHint: null,
  ...extra,
});
const CLAUDE_CATALOG = {
  engine: 'claude',
  models: [
    model('auto', 'Automatic — CLI-managed (recommended)', { isDefault: true, availability: 'runtime', description: "Uses the installed CLI's current recommended model and routing." }),
    model('sonnet', 'Claude Sonnet (latest)', { supportedEfforts: ['low', 'medium', 'high', 'xhigh', 'max'], description: 'Claude Code alias for everyday work.' }),
    model('claude-opus-4-8', 'Claude Opus 4.8', { advanced: true, supportedEfforts: ['low', 'medium', 'high', 'xhigh', 'max'], defaultEffort: 'high', updateHint: 'Needs Claude Code 2.1.154 or later.' }),
    model('claude-haiku-4-5', 'Claude Haiku 4.5', { advanced: true }),
  ],
  source: 'Claude Code 2.1.351 catalogue',
  message: 'Claude Code lists these models for your account.',
  cliVersion: '2.1.351',
};
const CODEX_CATALOG = { engine: 'codex', models: [model('auto', 'Automatic — CLI-managed (recommended)', { availability: 'runtime' }), model('gpt-5-codex', 'GPT-5 Codex', { availability: 'account' })], source: 'codex app-server', message: '', cliVersion: '0.169.0' };
const RESETS = 1767500000;
const CODEX_USAGE = {
  engine: 'codex',
  available: true,
  source: 'codex app-server',
  message: 'Codex reports these account limits.',
  windows: [
    { label: 'Primary window', usedPercent: 42.4, windowDurationMins: 300, resetsAt: RESETS },
    { label: 'Secondary window', usedPercent: 7, windowDurationMins: 10080, resetsAt: null },
  ],
};
const CLAUDE_USAGE = { engine: 'claude', available: false, source: 'Claude Code', message: 'Claude Code does not report account limits.', windows: [] };
const counts = (input, output, read, write) => ({ inputTokens: input, outputTokens: output, cacheReadTokens: read, cacheWriteTokens: write });
const REPORT = {
  available: true,
  message: 'Measured from 12 transcript files.',
  source: 'Claude Code transcripts',
  transcriptDir: '/home/ada/.claude/projects',
  filesScanned: 12,
  turnsDeduped: 3,
  lastActivity: '2026-03-01T10:00:00+00:00',
  buckets: [
    { label: 'Today', turns: 0, sessions: 0, ...counts(0, 0, 0, 0) },
    { label: 'Last 7 days', turns: 40, sessions: 1, ...counts(1_234_567, 999, 3_000_000, 1_000_000) },
    { label: 'Last 30 days', turns: 96, sessions: 5, ...counts(2_000_000, 1e9, 6_000_000, 2_000_000) },
  ],
  models: [
    { label: 'claude-opus-4-8', turns: 60, ...counts(1_500_000, 500_000, 0, 0) },
    { label: 'claude-haiku-4-5', turns: 36, ...counts(400_000, 100_000, 0, 0) },
  ],
  projects: [{ label: 'qir-desktop', turns: 96, ...counts(1_000_000, 0, 0, 0) }],
};
const LITE = {
  models: { heavy: 'opus', standard: 'sonnet' },
  cost_cap_usd: 25,
  default_models: { heavy: 'opus', standard: 'sonnet' },
  default_cost_cap_usd: 25,
  max_cost_cap_usd: 10000,
  estimate: { total_usd: 31.5, within_cap: false },
};
const PROVIDERS = [
  { id: 'anthropic', configured: true, model: null, default_base_url: 'https://api.anthropic.com/v1/messages', base_url: null },
  { id: 'openai', configured: false, model: 'gpt-4.1-mini', default_base_url: 'https://api.openai.com/v1/chat/completions', base_url: null },
  { id: 'gemini', configured: false, model: null, default_base_url: 'https://generativelanguage.googleapis.com/v1beta/openai/chat/completions', base_url: null },
  { id: 'custom', configured: true, model: 'llama-3', default_base_url: null, base_url: 'https://llm.example.org/v1/chat/completions' },
];
const LIVE_MODELS = [
  { id: 'claude-sonnet-a', displayName: 'Sonnet A', createdAt: '2025-05-01T00:00:00Z' },
  { id: 'claude-sonnet-b', displayName: 'Sonnet B', createdAt: '2026-01-10T00:00:00Z' },
];

/** Holds a command's answer until `release` is called; `started` resolves once it was asked. */
function held() {
  let release;
  let started;
  const asked = new Promise((done) => {
    started = done;
  });
  const answer = new Promise((done) => {
    release = done;
  });
  return { asked, release: (value) => release(value), fixture: () => (started(), answer) };
}

/**
 * A signed-in world. `prefs` is merged into the stored preferences; `overrides` replace single
 * answers (undefined removes one: it then answers "not available yet").
 */
function world(prefs = {}, overrides = {}) {
  const base = loadFixture('signed-in');
  const state = { lite: structuredClone(LITE), providers: structuredClone(PROVIDERS) };
  const commands = {
    ...base.commands,
    load_qir_settings: JSON.stringify({ ...JSON.parse(base.commands.load_qir_settings), ...prefs }),
    get_ollama_status: { installed: true, running: true, models: [{ name: 'qwen3:8b', size: 5_225_000_000 }, { name: 'llama3.2:3b', size: 2_019_000_000 }], selected_model: 'qwen3:8b' },
    set_ollama_model: null,
    available_cli_engines: ['claude', 'codex', 'copilot'],
    cli_status_all: TOOLS,
    cli_auth_status: (args) => AUTH[args.id] ?? null,
    cli_auth_actions: (args) => ACTIONS[args.id] ?? { reject: 'auth probe failed: no such tool' },
    cli_install: { reject: 'npm exited with status 1: EACCES' },
    cli_login: (args) => ACTIONS[args.id].signInCommand,
    cli_logout: (args) => `Signed out of ${TOOLS.find((tool) => tool.id === args.id).display}.`,
    cli_models: (args) => (args.id === 'claude' ? CLAUDE_CATALOG : CODEX_CATALOG),
    cli_usage: (args) => (args.id === 'codex' ? CODEX_USAGE : CLAUDE_USAGE),
    claude_usage_report: REPORT,
    kestrum_lite_settings: () => state.lite,
    change_security_setting: (args) => {
      if (args.key === 'kestrum_lite_cost_cap_usd') {
        if (Number(args.value) === state.lite.cost_cap_usd) return 'unchanged';
        state.lite.cost_cap_usd = Number(args.value);
        state.lite.estimate.within_cap = state.lite.estimate.total_usd <= state.lite.cost_cap_usd;
      }
      if (args.key === 'kestrum_lite_models') {
        const next = JSON.parse(args.value);
        if (next.heavy === state.lite.models.heavy && next.standard === state.lite.models.standard) return 'unchanged';
        state.lite.models = next;
      }
      return 'weaken';
    },
    get_cloud_providers: () => state.providers,
    save_cloud_provider: null,
    remove_cloud_api_key: (args) => {
      state.providers = state.providers.map((p) => (p.id === args.providerId ? { ...p, configured: false } : p));
      return null;
    },
    anthropic_list_models: { models: LIVE_MODELS, keyFingerprint: 'f1', error: null },
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  const shell = { ...base.shell, 'app.info': { ...base.shell['app.info'], mode: 'window' }, 'opener.open_url': null };
  return { state, options: { commands, shell } };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows `path` on the shared page, loaded afresh: the tabs keep what they read (the engines,
 * the providers) in the page's stores, which a route change would carry into the next test.
 * A fake of its own (a test on the page's clock, which a shared page would keep) gets a page
 * of its own.
 */
async function open(fake, path, { theme = 'light', clock = false } = {}) {
  if (fake === session.fake) {
    assert.ok(!clock, 'a test on the page clock has a fake of its own');
    const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed: [REFUSAL_NETWORK_LINE], load: true });
    staged = null;
    await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    return { page, problems };
  }
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript((choice) => localStorage.setItem('qir_theme', choice), theme);
  const page = await context.newPage();
  const problems = watchProblems(page, [], [REFUSAL_NETWORK_LINE]);
  await guardLoopback(context, problems);
  if (clock) await page.clock.install();
  await page.goto(`${fake.origin}${path}#key=${fake.key}`, { waitUntil: 'load' });
  await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return { page, context, problems };
}

/** `own`: the walk gets a fake of its own (for a page on its own clock) instead of the shared page's. */
async function withWorld(prefs, overrides, walk, { own = false } = {}) {
  const { state, options } = world(prefs, overrides);
  if (!own) {
    staged = options;
    return walk(session.stage(options), state);
  }
  const fake = await startFakeBridge({ dist, ...options });
  try {
    await walk(fake, state);
  } finally {
    await fake.close();
  }
}

// The bound only guards against a hang: on a loaded machine the page's answer may take a while.
async function until(check, what) {
  const giveUp = Date.now() + 30_000;
  while (Date.now() < giveUp) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = (page) => page.locator('[data-toast-type]');
const savedPrefs = (fake) => fake.argsOf('save_qir_settings').map((args) => JSON.parse(args.settingsJson));
const lastPrefs = (fake) => savedPrefs(fake).at(-1);
const row = (page, id) => page.getByTestId('cli-engine-row').and(page.locator(`[data-engine="${id}"]`));

describe('engines', () => {
  test('only ollama offered and active gives one button; its installed models with sizes set the local model', async () => {
    await withWorld({ activeEngine: 'ollama' }, { available_cli_engines: [] }, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=engine');
      const choices = page.getByTestId('active-engine').getByTestId('engine-choice');
      await choices.first().waitFor();
      await until(() => fake.argsOf('available_cli_engines').length === 1, 'the installed engines asked');
      assert.equal(await choices.count(), 1);
      assert.equal(await choices.getAttribute('aria-pressed'), 'true');
      assert.match(await choices.textContent(), /Built-in \(on this computer\)Runs on your machine\. Free, private, no data leaves your computer\./);
      const modelSection = page.getByTestId('engine-model');
      await modelSection.getByRole('heading', { name: 'Built-in (on this computer) — Model' }).waitFor();
      await modelSection.getByTestId('ollama-state').getByText('Running', { exact: true }).waitFor();
      assert.deepEqual(await modelSection.getByRole('group', { name: 'Installed models' }).getByRole('button').allTextContents(), ['qwen3:8b5.2 GB', 'llama3.2:3b2.0 GB']);
      await modelSection.getByRole('button', { name: /^llama3\.2:3b/ }).click();
      await until(() => fake.argsOf('set_ollama_model').length === 1, 'the local model set');
      assert.deepEqual(fake.argsOf('set_ollama_model'), [{ model: 'llama3.2:3b' }]);
      await until(() => lastPrefs(fake)?.engineModels?.ollama === 'llama3.2:3b', 'the preference saved');
      assert.equal(await modelSection.getByRole('button', { name: /^llama3\.2:3b/ }).getAttribute('aria-pressed'), 'true');
      // Without the CLI status list the section is not shown at all.
      await until(() => fake.argsOf('cli_status_all').length === 1, 'the tools asked');
      assert.equal(await page.getByTestId('cli-engines').count(), 1);
      assert.deepEqual(problems, []);
    });
  });

  test('an active command-line engine whose tool was removed stays offered; choosing another announces it', async () => {
    await withWorld({ activeEngine: 'gemini' }, { available_cli_engines: ['codex'] }, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      const choices = page.getByTestId('active-engine').getByTestId('engine-choice');
      await until(async () => (await choices.count()) === 3, 'three engines');
      assert.deepEqual(
        await choices.evaluateAll((buttons) => buttons.map((b) => [b.querySelector('span span')?.textContent, b.getAttribute('aria-pressed')])),
        [
          ['Built-in (on this computer)', 'false'],
          ['Gemini CLI', 'true'],
          ['Codex CLI', 'false'],
        ],
      );
      await choices.nth(0).click();
      await toasts(page).getByText('Switched to Built-in (on this computer)').waitFor();
      await until(() => lastPrefs(fake)?.activeEngine === 'ollama', 'the engine saved');
      await page.getByRole('heading', { name: 'Built-in (on this computer) — Model' }).waitFor();
    });
  });
});

describe('command-line tools', () => {
  test('rows: installed and signed in, not found, signed out with "Connect", not verifiable; a failed install links its docs', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=engine');
      const claude = row(page, 'claude');
      await claude.getByText('Signed in ✓').waitFor();
      assert.match(await claude.textContent(), /Claude CodeINSTALLED2\.1\.351 \(Claude Code\) — \/home\/ada\/\.npm-global\/bin\/claude/);
      await claude.getByText('Reconnect or switch account — opens a terminal and runs: /home/ada/.npm-global/bin/claude auth login').waitFor();
      assert.equal(await claude.getByRole('button', { name: 'Disconnect' }).count(), 1);

      const gemini = row(page, 'gemini');
      assert.match(await gemini.textContent(), /Gemini CLINOT FOUNDRun the CLI engine "gemini"\. Not detected on this machine\./);
      assert.equal(await gemini.getByRole('button', { name: 'Connect' }).count(), 0);

      const codex = row(page, 'codex');
      await codex.getByRole('button', { name: 'Connect' }).waitFor();
      await codex.getByText('Opens a terminal and runs: /usr/local/bin/codex login').waitFor();
      assert.equal(await codex.getByRole('button', { name: 'Disconnect' }).count(), 0);

      const copilot = row(page, 'copilot');
      await copilot.getByText('Sign-in not verifiable').waitFor();
      assert.match(await copilot.textContent(), /GitHub Copilot CLIINSTALLEDcopilot/);
      await copilot.getByText('Open a terminal to sign in again (e.g. to switch accounts).').waitFor();
      assert.equal(await copilot.getByRole('button', { name: 'Disconnect' }).count(), 0);

      // Every installed tool's sign-in was asked, the missing one's never.
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('cli_auth_status').map((a) => a.id).sort(), ['claude', 'codex', 'copilot']);
      assert.deepEqual(fake.argsOf('cli_auth_actions').map((a) => a.id).sort(), ['claude', 'codex', 'copilot']);

      const before = fake.argsOf('cli_status_all').length;
      await gemini.getByRole('button', { name: 'Install' }).click();
      const result = gemini.getByTestId('cli-engine-result');
      await result.getByText('Install failed: npm exited with status 1: EACCES').waitFor();
      assert.deepEqual(fake.argsOf('cli_install'), [{ id: 'gemini' }]);
      await until(() => fake.argsOf('cli_status_all').length === before + 1, 'the list read again');
      await result.getByRole('button', { name: 'Open official docs →' }).click();
      await until(() => fake.calls.some((c) => c.name === 'opener.open_url'), 'the docs opened');
      assert.equal(fake.argsOf('opener.open_url')[0].url, DOCS.gemini);

      await claude.getByRole('button', { name: 'Disconnect' }).click();
      await claude.getByTestId('cli-engine-result').getByText('Signed out of Claude Code.').waitFor();
      const note = await page.getByTestId('cli-engines').locator('p').last().textContent();
      assert.match(note, /^Installs run in the background \(npm\)\. If automatic install fails/);
      assert.deepEqual(await page.getByTestId('cli-engines').locator('strong').allTextContents(), ['Connect', 'Reconnect', 'Disconnect']);
      assert.deepEqual(problems, []);
    });
  });

  test('"Connect" shows the command and reads the rows again 4 and 12 seconds later; a focus reads them too; a failed sign-out says so', async () => {
    await withWorld({}, { cli_logout: { reject: 'Codex CLI refused the sign-out.' } }, async (fake) => {
      const { page, context } = await open(fake, '/settings?tab=engine', { clock: true });
      const codex = row(page, 'codex');
      await codex.getByRole('button', { name: 'Connect' }).waitFor();
      await pauseClock(page);
      const reads = () => fake.argsOf('cli_status_all').length;
      const before = reads();
      await codex.getByRole('button', { name: 'Connect' }).click();
      await codex.getByText("Complete sign-in in the terminal window. If it didn't open, run: /usr/local/bin/codex login").waitFor();
      assert.deepEqual(fake.argsOf('cli_login'), [{ id: 'codex' }]);
      await page.clock.runFor(3_900);
      assert.equal(reads(), before, 'read again before 4 seconds');
      await page.clock.runFor(200);
      await until(() => reads() === before + 1, 'the read at 4 s');
      // To 11.9 s: the timer of 12 s fires at 12 s itself, and its read would then be on its way.
      await page.clock.runFor(7_800);
      assert.equal(reads(), before + 1, 'read again before 12 seconds');
      await page.clock.runFor(200);
      await until(() => reads() === before + 2, 'the read at 12 s');

      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await until(() => reads() === before + 3, 'a read on focus');

      // With the sign-in now found, the signed-in tool offers Disconnect, whose refusal shows.
      fake.commands.cli_auth_status = () => true;
      await page.getByRole('button', { name: 'Re-check' }).click();
      await codex.getByText('Signed in ✓').waitFor();
      await codex.getByRole('button', { name: 'Disconnect' }).click();
      await codex.getByTestId('cli-engine-result').getByText('Sign-out failed: Codex CLI refused the sign-out.').waitFor();
      await codex.getByTestId('cli-engine-result').getByRole('button', { name: 'Open official docs →' }).waitFor();
      await context.close();
    }, { own: true });
  });
});

describe('the model of a command-line engine', () => {
  test('loading, then the catalogue: routing, details, efforts, a pinned id opening the advanced box, suggestions, the source', async () => {
    const models = held();
    await withWorld({ activeEngine: 'claude', engineModels: { claude: 'claude-opus-4-8' } }, { cli_models: models.fixture }, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=engine');
      const section = page.getByTestId('engine-model');
      await section.getByRole('heading', { name: 'Claude CLI — Model' }).waitFor();
      await models.asked;
      await section.getByTestId('catalog-status').getByText('Checking Claude CLI for available models…').waitFor();
      assert.equal(await section.getByRole('button', { name: 'Checking…' }).isDisabled(), true);
      models.release(CLAUDE_CATALOG);
      await section.getByTestId('catalog-status').getByText('Claude Code lists these models for your account.').waitFor();

      const routing = section.getByLabel('Model routing');
      assert.deepEqual(await routing.locator('option').allTextContents(), ['Automatic — CLI-managed (recommended)', 'Claude Sonnet (latest)', 'Pinned: Claude Opus 4.8']);
      assert.equal(await routing.evaluate((select) => select.selectedOptions[0]?.textContent), 'Pinned: Claude Opus 4.8');
      const advanced = section.getByRole('button', { name: 'Hide advanced: pin an exact model' });
      assert.equal(await advanced.getAttribute('aria-expanded'), 'true');
      assert.equal(await section.getByLabel('Exact model ID').inputValue(), 'claude-opus-4-8');
      const details = section.getByTestId('model-details');
      assert.match(await details.textContent(), /^Claude Opus 4\.8Official CLI optionclaude-opus-4-8Needs Claude Code 2\.1\.154 or later\.Your plan and organization policy are checked by the CLI when the request runs\./);
      const efforts = details.getByRole('radiogroup', { name: 'Reasoning effort' });
      assert.deepEqual(await efforts.locator('label').allTextContents(), ['Automatic — high default', 'Low', 'Medium', 'High', 'Xhigh', 'Max']);
      await efforts.getByLabel('Xhigh').check();
      await until(() => lastPrefs(fake)?.engineEfforts?.claude === 'xhigh', 'the effort saved');
      assert.equal(await section.getByTestId('catalog-source').textContent(), 'Source: Claude Code 2.1.351 catalogue · Installed: 2.1.351');
      assert.deepEqual(await section.getByRole('group', { name: 'Pinned model suggestions' }).getByRole('button').allTextContents(), ['claude-opus-4-8', 'claude-haiku-4-5']);

      await section.getByRole('group', { name: 'Pinned model suggestions' }).getByRole('button', { name: 'claude-haiku-4-5' }).click();
      await until(() => lastPrefs(fake)?.engineModels?.claude === 'claude-haiku-4-5', 'the suggestion stored');
      assert.equal(await routing.evaluate((select) => select.selectedOptions[0]?.textContent), 'Pinned: Claude Haiku 4.5');
      // Haiku has no effort levels: the choice is not offered.
      assert.equal(await section.getByRole('radiogroup', { name: 'Reasoning effort' }).count(), 0);

      await routing.selectOption('sonnet');
      await until(() => lastPrefs(fake)?.engineModels?.claude === 'sonnet', 'the routing choice stored');
      await section.getByRole('button', { name: 'Advanced: pin an exact model' }).waitFor();
      assert.equal(await section.getByLabel('Exact model ID').count(), 0, 'a routing choice closes the advanced box');
      assert.equal(await section.getByRole('option', { name: /^Pinned:/ }).count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('the exact model id stores only what the back end accepts, and a custom one reads "Custom override"', async () => {
    await withWorld({ activeEngine: 'claude', engineModels: { claude: 'sonnet' } }, {}, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      const section = page.getByTestId('engine-model');
      await section.getByTestId('catalog-status').getByText('Claude Code lists these models for your account.').waitFor();
      await section.getByRole('button', { name: 'Advanced: pin an exact model' }).click();
      const field = section.getByLabel('Exact model ID');
      assert.equal(await field.getAttribute('maxlength'), '160');
      assert.equal(await field.getAttribute('placeholder'), 'Provider model ID');
      const saves = savedPrefs(fake).length;
      for (const refused of ['--dangerously-skip-permissions', 'claude opus', 'opus;rm -rf ~']) {
        await field.fill(refused);
        await section.getByRole('alert').getByText(/^A model ID may use only letters, digits and \. - _ : \/ @ \[ \], may not start with "-"/).waitFor();
        assert.equal(await field.getAttribute('aria-invalid'), 'true');
      }
      // A refused id is never handed to the store, whose saves start at once: any save sent
      // for one has reached the fake by now.
      await fake.settled(page);
      assert.equal(savedPrefs(fake).length, saves, 'a refused id was stored');

      await field.fill('  claude-opus-4-8-20261001 ');
      await until(() => lastPrefs(fake)?.engineModels?.claude === 'claude-opus-4-8-20261001', 'the id stored trimmed');
      assert.equal(await section.getByRole('alert').count(), 0);
      const routing = section.getByLabel('Model routing');
      assert.equal(await routing.evaluate((select) => select.selectedOptions[0]?.textContent), 'Custom override: claude-opus-4-8-20261001');
      assert.equal(await section.getByTestId('model-details').count(), 0);
    });
  });

  test('a failed catalogue shows the built-in list with the error; a preview catalogue shows Automatic without the advanced box', async () => {
    await withWorld({ activeEngine: 'gemini', engineModels: { gemini: 'pro' } }, { cli_models: { reject: 'Gemini CLI is not installed.' } }, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      const section = page.getByTestId('engine-model');
      await section.getByTestId('catalog-status').getByText('Gemini CLI is not installed.').waitFor();
      assert.deepEqual(await section.getByLabel('Model routing').locator('option').allTextContents(), ['Automatic — CLI-managed (recommended)', 'Gemini Pro — CLI alias', 'Gemini Flash — CLI alias', 'Gemini Flash-Lite — CLI alias']);
      assert.equal(await section.getByLabel('Model routing').inputValue(), 'pro');
      assert.equal(await section.getByTestId('catalog-source').textContent(), 'Source: built-in catalogue');
    });
    const preview = {
      engine: 'codex',
      models: [model('auto', 'Automatic — CLI-managed (recommended)', { availability: 'runtime' })],
      source: 'browser preview',
      message: 'Open installed QIR to load the models available to your signed-in CLI account.',
    };
    await withWorld({ activeEngine: 'codex', engineModels: { codex: 'o3' } }, { cli_models: preview }, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      const section = page.getByTestId('engine-model');
      await section.getByTestId('catalog-status').getByText(preview.message).waitFor();
      assert.deepEqual(await section.getByLabel('Model routing').locator('option').allTextContents(), ['Automatic — CLI-managed (recommended)']);
      assert.equal(await section.getByLabel('Model routing').inputValue(), 'auto');
      assert.equal(await section.getByRole('button', { name: /pin an exact model/ }).count(), 0);
    });
  });

  test('usage bars with their reset times; an engine without windows says so', async () => {
    await withWorld({ activeEngine: 'codex' }, {}, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      const usage = page.getByTestId('cli-usage');
      const windows = usage.getByTestId('usage-window');
      await until(async () => (await windows.count()) === 2, 'two windows');
      const resets = await page.evaluate((at) => new Date(at * 1000).toLocaleString(), RESETS);
      assert.equal(await windows.nth(0).textContent(), `Primary window42% usedResets ${resets}`);
      assert.equal(await windows.nth(1).textContent(), 'Secondary window7% used');
      assert.equal(await windows.nth(0).getByRole('progressbar').getAttribute('aria-valuenow'), '42');
      await usage.getByText('Codex reports these account limits.').waitFor();
      await usage.getByText('Source: codex app-server').waitFor();
      await usage.getByRole('button', { name: 'Refresh usage' }).click();
      await until(() => fake.argsOf('cli_usage').length === 2, 'usage read again');
      assert.equal(await page.getByTestId('claude-usage-report').count(), 0, 'the measured report is for claude only');
    });
  });

  test("Claude Code's measured report: the periods, cache hit, the breakdown bars and what was scanned", async () => {
    await withWorld({ activeEngine: 'claude' }, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=engine');
      const report = page.getByTestId('claude-usage-report');
      const buckets = report.getByTestId('usage-bucket');
      await until(async () => (await buckets.count()) === 3, 'three periods');
      assert.equal(await buckets.nth(0).textContent(), 'Today0 turns · 0 sessionsFresh input0Output0Cache read0Cache write0Cache hit—of prompt tokens');
      assert.equal(await buckets.nth(1).textContent(), 'Last 7 days40 turns · 1 sessionFresh input1.2MOutput999Cache read3.0MCache write1.0MCache hit57%of prompt tokens');
      assert.match(await buckets.nth(2).textContent(), /Output1\.0B/);
      await page.getByTestId('cli-usage').getByText('Claude Code does not report account limits.').waitFor();
      await report.getByRole('button', { name: 'Breakdown by model and project' }).click();
      const breakdown = report.getByTestId('usage-breakdown');
      await breakdown.getByText('Last 30 days, top 6 by total tokens').waitFor();
      const bars = breakdown.getByTestId('usage-bar');
      assert.deepEqual(await bars.allTextContents(), ['claude-opus-4-82.0M · 60 turns', 'claude-haiku-4-5500.0k · 36 turns', 'qir-desktop1.0M · 96 turns']);
      assert.deepEqual(await bars.evaluateAll((items) => items.map((item) => item.querySelector('[aria-hidden] > div')?.style.width)), ['100%', '25%', '50%']);
      await report.getByRole('button', { name: 'Hide breakdown' }).waitFor();
      const footer = report.getByTestId('usage-footer');
      const last = await page.evaluate((iso) => new Date(iso).toLocaleString(), REPORT.lastActivity);
      assert.equal(await footer.textContent(), `Measured from 12 transcript files. 12 transcripts scanned, 3 replayed turns excluded, 96 billed turns counted · last turn ${last}`);
      assert.equal(await footer.getAttribute('title'), '/home/ada/.claude/projects');
      await report.getByRole('button', { name: 'Refresh' }).click();
      await until(() => fake.argsOf('claude_usage_report').length === 2, 'read again');
      assert.deepEqual(problems, []);
    });
  });

  test('a report without transcripts shows its message; a failed one says it could not read them', async () => {
    const empty = { ...REPORT, available: false, message: 'No Claude Code transcripts on this machine yet. Run a turn through the Claude CLI engine and check back.', buckets: [] };
    await withWorld({ activeEngine: 'claude' }, { claude_usage_report: empty }, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      await page.getByTestId('claude-usage-report').getByText(empty.message).waitFor();
      fake.commands.claude_usage_report = { reject: 'usage scan failed: permission denied' };
      await page.getByTestId('claude-usage-report').getByRole('button', { name: 'Refresh' }).click();
      await page.getByTestId('claude-usage-report').getByRole('alert').getByText("Couldn't read transcripts: usage scan failed: permission denied").waitFor();
    });
  });
});

describe('Kestrum Lite spending', () => {
  test('the over-cap alert; a raised cap shows the owner-check notice while it waits, a lowered one does not', async () => {
    const gates = [];
    await withWorld({}, {}, async (fake, state) => {
      fake.commands.change_security_setting = async (args) => {
        const gate = held();
        gates.push(gate);
        await gate.fixture();
        state.lite.cost_cap_usd = Number(args.value);
        state.lite.estimate.within_cap = state.lite.estimate.total_usd <= state.lite.cost_cap_usd;
        return 'weaken';
      };
      const { page, problems } = await open(fake, '/settings?tab=engine');
      const lite = page.getByTestId('kestrum-lite-settings');
      await lite.getByTestId('kestrum-lite-cap-line').getByText('Now $25 (default $25). Worst case for the current models: $31.50.').waitFor();
      await lite.getByTestId('kestrum-lite-over-cap').getByText('The worst case is above the cap, so Kestrum Lite will refuse to start a run. Raise the cap or pick cheaper models.').waitFor();
      const cap = page.locator('#kestrum-lite-cap');
      assert.equal(await cap.inputValue(), '25');
      assert.deepEqual([await cap.getAttribute('min'), await cap.getAttribute('step')], ['0.01', '0.01']);
      const save = lite.getByRole('button', { name: 'Save cap' });
      assert.equal(await save.isDisabled(), true, 'saving the current cap');
      await lite.getByText('Defaults: opus / sonnet. Leave a field empty for its default.').waitFor();
      assert.equal(await page.locator('#kestrum-lite-heavy').getAttribute('placeholder'), 'opus');
      const result = lite.getByTestId('kestrum-lite-result');

      await cap.fill('20');
      await save.click();
      await until(() => gates.length === 1, 'the lowered cap sent');
      await gates[0].asked;
      assert.equal(await save.isDisabled(), true, 'Save cap while saving');
      assert.equal(await lite.getByTestId('device-check-notice').count(), 0, 'a lowered cap announced an owner check');
      gates[0].release();
      await result.getByText('Spend cap saved.').waitFor();

      await cap.fill('40');
      await save.click();
      await until(() => gates.length === 2, 'the raised cap sent');
      await gates[1].asked;
      await lite.getByTestId('device-check-notice').getByText('Waiting for your password to raise the Kestrum Lite spend cap.').waitFor();
      gates[1].release();
      await result.getByText('Spend cap saved.').waitFor();
      assert.equal(await lite.getByTestId('device-check-notice').count(), 0);
      assert.deepEqual(fake.argsOf('change_security_setting'), [
        { key: 'kestrum_lite_cost_cap_usd', value: '20' },
        { key: 'kestrum_lite_cost_cap_usd', value: '40' },
      ]);
      await lite.getByTestId('kestrum-lite-cap-line').getByText('Now $40 (default $25). Worst case for the current models: $31.50.').waitFor();
      assert.equal(await lite.getByTestId('kestrum-lite-over-cap').count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('a cap of 0 or none is refused in the view; cheaper models save; refusals are not doubled', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      const lite = page.getByTestId('kestrum-lite-settings');
      const cap = page.locator('#kestrum-lite-cap');
      await until(async () => (await cap.inputValue()) === '25', 'the cap loaded');
      const result = lite.getByTestId('kestrum-lite-result');
      for (const typed of ['0', '']) {
        await cap.fill(typed);
        await lite.getByRole('button', { name: 'Save cap' }).click();
        await result.getByText('Enter a dollar amount above zero.').waitFor();
      }
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('change_security_setting'), []);

      await page.locator('#kestrum-lite-heavy').fill(' sonnet ');
      await page.locator('#kestrum-lite-standard').fill('');
      await lite.getByRole('button', { name: 'Save models' }).click();
      await result.getByText('Models saved.').waitFor();
      assert.deepEqual(fake.argsOf('change_security_setting').at(-1), { key: 'kestrum_lite_models', value: JSON.stringify({ heavy: 'sonnet', standard: '' }) });

      fake.commands.change_security_setting = { reject: 'Not changed: the Kestrum Lite cap can be at most 10000.' };
      await cap.fill('20000');
      await lite.getByRole('button', { name: 'Save cap' }).click();
      await result.getByText('Spend cap not changed. The Kestrum Lite cap can be at most 10000.').waitFor();
      fake.commands.change_security_setting = { reject: 'device-owner check failed: the owner declined' };
      await page.locator('#kestrum-lite-heavy').fill('claude-fable-5-1');
      await lite.getByRole('button', { name: 'Save models' }).click();
      await result.getByText('Models not changed. device-owner check failed: the owner declined').waitFor();
      fake.commands.change_security_setting = 'unchanged';
      await cap.fill('21');
      await lite.getByRole('button', { name: 'Save cap' }).click();
      await result.getByText('Nothing to change.').waitFor();
    });
  });

  test('a pricier model predicts the owner check: its notice names the models', async () => {
    const change = held();
    await withWorld({}, {}, async (fake) => {
      fake.commands.change_security_setting = async () => {
        await change.fixture();
        return 'weaken';
      };
      const { page } = await open(fake, '/settings?tab=engine');
      const lite = page.getByTestId('kestrum-lite-settings');
      await until(async () => (await page.locator('#kestrum-lite-standard').inputValue()) === 'sonnet', 'the models loaded');
      await page.locator('#kestrum-lite-standard').fill('opus');
      await lite.getByRole('button', { name: 'Save models' }).click();
      await change.asked;
      await lite.getByTestId('device-check-notice').getByText('Waiting for your password to change the Kestrum Lite models.').waitFor();
      change.release();
      await lite.getByTestId('kestrum-lite-result').getByText('Models saved.').waitFor();
    });
  });

  test("settings that cannot be read say so, and saving stays off", async () => {
    await withWorld({}, { kestrum_lite_settings: { reject: 'database is locked' } }, async (fake) => {
      const { page } = await open(fake, '/settings?tab=engine');
      const lite = page.getByTestId('kestrum-lite-settings');
      await lite.getByRole('alert').getByText("Couldn't load the Kestrum Lite settings.").waitFor();
      assert.equal(await lite.getByRole('button', { name: 'Save cap' }).isDisabled(), true);
      assert.equal(await lite.getByRole('button', { name: 'Save models' }).isDisabled(), true);
    });
  });
});

describe('Cloud LLM', () => {
  const card = (page, id) => page.getByTestId('cloud-provider').and(page.locator(`[data-provider="${id}"]`));

  test('the cards, the live Anthropic list and its default; a save sends the default address without a prompt, clears the key and says "Saved!"', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=cloud');
      await page.getByRole('heading', { name: 'Cloud LLM API Keys' }).waitFor();
      assert.deepEqual(await page.getByTestId('cloud-provider').locator('h3').allTextContents(), ['Claude (Anthropic)', 'OpenAI', 'Gemini (Google)', 'Custom (OpenAI-compatible)']);
      const anthropic = card(page, 'anthropic');
      await anthropic.getByTestId('anthropic-models-status').getByText('2 models available to your API key. Saved when the model box is empty: claude-sonnet-b').waitFor();
      assert.equal(await anthropic.getByLabel('Claude (Anthropic) API key').getAttribute('placeholder'), 'Key saved in keyring. Paste a new one to replace it.');
      assert.equal(await anthropic.getByLabel('Claude (Anthropic) model').getAttribute('placeholder'), 'claude-sonnet-b');
      assert.deepEqual(await anthropic.locator('datalist option').evaluateAll((options) => options.map((o) => [o.value, o.label])), [
        ['claude-sonnet-a', 'Sonnet A'],
        ['claude-sonnet-b', 'Sonnet B'],
      ]);
      const openai = card(page, 'openai');
      assert.equal(await openai.getByLabel('OpenAI API key').getAttribute('placeholder'), 'sk-...');
      await until(async () => (await openai.getByLabel('OpenAI model').inputValue()) === 'gpt-4.1-mini', 'the reported model');
      assert.equal(await openai.getByRole('button', { name: /^Remove saved/ }).count(), 0);
      assert.equal(await card(page, 'custom').getByLabel('Custom (OpenAI-compatible) address').inputValue(), 'https://llm.example.org/v1/chat/completions');

      await openai.getByLabel('OpenAI API key').fill('sk-openai-new-1234');
      await openai.getByRole('button', { name: 'Save', exact: true }).click();
      await openai.getByRole('button', { name: 'Saved!' }).waitFor();
      assert.deepEqual(fake.argsOf('change_security_setting'), [{ key: 'cloud_openai_base_url', value: 'https://api.openai.com/v1/chat/completions' }]);
      assert.deepEqual(fake.argsOf('save_cloud_provider'), [{ providerId: 'openai', apiKey: 'sk-openai-new-1234', model: 'gpt-4.1-mini', baseUrl: 'https://api.openai.com/v1/chat/completions' }]);
      assert.equal(await openai.getByLabel('OpenAI API key').inputValue(), '');
      assert.equal(await openai.getByLabel('OpenAI API key').getAttribute('placeholder'), 'Key saved in keyring. Paste a new one to replace it.');
      await openai.getByRole('button', { name: 'Remove saved OpenAI key' }).waitFor();
      assert.equal(await page.getByTestId('device-check-banner').count(), 0);
      await openai.getByRole('button', { name: 'Save', exact: true }).waitFor({ timeout: 5000 });

      // An untouched card has no form: its Save sends nothing.
      await card(page, 'gemini').getByRole('button', { name: 'Save', exact: true }).click();
      await fake.settled(page);
      assert.equal(fake.argsOf('save_cloud_provider').length, 1);

      // Typing starts a form from the default model; saving the Anthropic card reloads its list.
      await anthropic.getByLabel('Claude (Anthropic) API key').fill('sk-ant-new-5678');
      assert.equal(await anthropic.getByLabel('Claude (Anthropic) model').inputValue(), 'claude-sonnet-b');
      const lists = fake.argsOf('anthropic_list_models').length;
      await anthropic.getByRole('button', { name: 'Save', exact: true }).click();
      await anthropic.getByRole('button', { name: 'Saved!' }).waitFor();
      assert.deepEqual(fake.argsOf('save_cloud_provider').at(-1), { providerId: 'anthropic', apiKey: 'sk-ant-new-5678', model: 'claude-sonnet-b', baseUrl: 'https://api.anthropic.com/v1/messages' });
      await until(() => fake.argsOf('anthropic_list_models').length === lists + 1, 'the list reloaded');
      assert.deepEqual(problems, []);
    });
  });

  test('a custom address prompts through the banner; a refusal ends the save before the key is sent; removing a key says so', async () => {
    const change = held();
    await withWorld({}, {}, async (fake) => {
      fake.commands.change_security_setting = async () => {
        await change.fixture();
        throw new Error('Not changed: the device owner did not confirm the change.');
      };
      const { page } = await open(fake, '/settings?tab=cloud');
      const custom = card(page, 'custom');
      const address = custom.getByLabel('Custom (OpenAI-compatible) address');
      await until(async () => (await address.inputValue()) !== '', 'the saved address');
      await custom.getByLabel('Custom (OpenAI-compatible) API key').fill('sk-custom-1');
      await address.fill('https://llm.elsewhere.example/v1/chat/completions');
      await custom.getByRole('button', { name: 'Save', exact: true }).click();
      await change.asked;
      await page.getByTestId('device-check-banner').getByText('Waiting for your password to send Custom (OpenAI-compatible) prompts and its key to https://llm.elsewhere.example/v1/chat/completions.').waitFor();
      change.release();
      const toast = toasts(page).filter({ hasText: 'Custom (OpenAI-compatible) was not saved.' });
      await toast.waitFor();
      assert.equal(await toast.textContent(), 'Custom (OpenAI-compatible) was not saved. Not changed: the device owner did not confirm the change.');
      assert.equal(await toast.getAttribute('data-toast-type'), 'error');
      assert.equal(await page.getByTestId('device-check-banner').count(), 0);
      await fake.settled(page);
      assert.deepEqual(fake.argsOf('save_cloud_provider'), [], 'the key was sent after a refusal');
      assert.equal(await custom.getByLabel('Custom (OpenAI-compatible) API key').inputValue(), 'sk-custom-1');

      await custom.getByRole('button', { name: 'Remove saved Custom (OpenAI-compatible) key' }).click();
      await toasts(page).getByText('Custom (OpenAI-compatible) key removed.').waitFor();
      assert.deepEqual(fake.argsOf('remove_cloud_api_key'), [{ providerId: 'custom' }]);
      assert.equal(await custom.getByRole('button', { name: /^Remove saved/ }).count(), 0);

      fake.commands.remove_cloud_api_key = { reject: 'unknown cloud provider: anthropic' };
      await card(page, 'anthropic').getByRole('button', { name: 'Remove saved Claude (Anthropic) key' }).click();
      const failed = toasts(page).filter({ hasText: 'Key not removed.' });
      await failed.getByText('Key not removed. unknown cloud provider: anthropic').waitFor();
    });
  });

  test("a failed list shows the cached one of the same key with the error in front; a failed save has its own toast", async () => {
    await withWorld({}, {}, async (fake) => {
      const { page } = await open(fake, '/settings?tab=cloud');
      const status = card(page, 'anthropic').getByTestId('anthropic-models-status');
      await status.getByText(/^2 models available to your API key\./).waitFor();
      fake.commands.anthropic_list_models = { models: [], keyFingerprint: 'f1', error: 'Could not reach Anthropic: connection refused' };
      await card(page, 'anthropic').getByRole('button', { name: 'Refresh models' }).click();
      const saved = await page.evaluate(() => new Date(JSON.parse(localStorage.getItem('qir_anthropic_models_v1')).fetchedAt).toLocaleDateString());
      await status.getByText(`Could not reach Anthropic: connection refused Showing the list saved ${saved}. Saved when the model box is empty: claude-sonnet-b`).waitFor();
      fake.commands.anthropic_list_models = { models: [], keyFingerprint: null, error: 'No Anthropic API key saved.' };
      await card(page, 'anthropic').getByRole('button', { name: 'Refresh models' }).click();
      await status.getByText("No Anthropic API key saved. Showing QIR's built-in list. Saved when the model box is empty: claude-sonnet-5-5").waitFor();

      fake.commands.save_cloud_provider = { reject: 'Not saved: an API key can\'t contain spaces.' };
      await card(page, 'gemini').getByLabel('Gemini (Google) API key').fill('AIza key');
      await card(page, 'gemini').getByRole('button', { name: 'Save', exact: true }).click();
      await toasts(page).getByText('Failed to save API key — please try again').waitFor();
      assert.equal(await card(page, 'gemini').getByLabel('Gemini (Google) API key').inputValue(), 'AIza key');
    });
  });
});

describe('not built', () => {
  test('each section whose commands are not built says so, without a toast', async () => {
    const absent = {
      cli_status_all: undefined,
      cli_models: undefined,
      cli_usage: undefined,
      claude_usage_report: undefined,
      kestrum_lite_settings: undefined,
      get_cloud_providers: undefined,
      anthropic_list_models: undefined,
    };
    await withWorld({ activeEngine: 'claude' }, absent, async (fake) => {
      const { page, problems } = await open(fake, '/settings?tab=engine');
      const blocks = page.getByTestId('not-available');
      await until(async () => (await blocks.count()) === 5, 'five blocks');
      assert.deepEqual(await blocks.locator('p.font-semibold').allTextContents(), ['AI CLI Engines', 'Model catalogue', 'Usage', 'Measured usage on this machine', 'Kestrum Lite spending']);
      await blocks.filter({ hasText: 'AI CLI Engines' }).getByText('cli_status_all is not available yet.').waitFor();
      await blocks.filter({ hasText: 'Kestrum Lite spending' }).getByText('kestrum_lite_settings is not available yet.').waitFor();
      await page.getByRole('tab', { name: 'Cloud LLM', exact: true }).click();
      await page.getByTestId('cloud-llm').getByTestId('not-available').getByText('get_cloud_providers is not available yet.').waitFor();
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('both themes', () => {
  for (const theme of ['light', 'dark']) {
    test(`${theme}: screenshots of both tabs, axe passes`, async () => {
      await withWorld({ activeEngine: 'claude', engineModels: { claude: 'claude-opus-4-8' } }, {}, async (fake) => {
        const { page, problems } = await open(fake, '/settings?tab=engine', { theme });
        await row(page, 'codex').getByRole('button', { name: 'Connect' }).waitFor();
        await page.getByTestId('claude-usage-report').getByTestId('usage-bucket').first().waitFor();
        await page.getByTestId('kestrum-lite-over-cap').waitFor();
        await page.getByTestId('claude-usage-report').getByRole('button', { name: 'Breakdown by model and project' }).click();
        await checkAccessibility(page, require, `engine (${theme})`);
        await page.setViewportSize({ width: 1280, height: 4200 });
        await shot(page, artifacts, `settings-engine-${theme}`);
        await page.setViewportSize({ width: 1280, height: 1000 });
        await page.getByRole('tab', { name: 'Cloud LLM', exact: true }).click();
        await page.getByTestId('anthropic-models-status').getByText(/^2 models available/).waitFor();
        await checkAccessibility(page, require, `cloud (${theme})`);
        await shot(page, artifacts, `settings-cloud-${theme}`);
        assert.deepEqual(problems, []);
      });
    });
  }
});
