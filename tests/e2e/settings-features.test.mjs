// The Settings view's Features tab (/settings?tab=features) in Chromium against the scripted
// fake bridge: the voice profile's events in order; real speech (made here with espeak-ng and
// sox as 24 kHz 16-bit PCM) played from the tab and from the chat's read-aloud, checked by a
// spy on the page's AudioContext; Work With Me losing its screen permission; Ollama pulled and
// started; every section's not-available state; a refused protection; screenshots and axe in
// both themes.
//   QIR_UI_DIST=<built interface> node --test tests/e2e/settings-features.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { loadFixture } from './fake-bridge.mjs';
import { startSharedPage } from './shared-page.mjs';
import { launchChromium, checkAccessibility, REFUSAL_NETWORK_LINE, shot } from './view-checks.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

assert.ok(process.env.QIR_UI_DIST, "QIR_UI_DIST is not set: point it at the built interface (the build folder's ui-dist)");
const dist = resolve(process.env.QIR_UI_DIST);
const artifacts = process.env.QIR_E2E_ARTIFACTS ?? null;
let browser;
let session;
let speech;

/** Real speech as `kokoro_speak` answers it: 24 kHz mono 16-bit little-endian PCM, base64. */
function synthesise(text) {
  const folder = mkdtempSync(join(tmpdir(), 'qir-speech-'));
  try {
    const wav = join(folder, 'speech.wav');
    const raw = join(folder, 'speech.raw');
    execFileSync('espeak-ng', ['-w', wav, text]);
    execFileSync('sox', [wav, '-r', '24000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-L', '-t', 'raw', raw]);
    const bytes = readFileSync(raw);
    return { sample_rate: 24000, samples: bytes.toString('base64'), count: bytes.length / 2 };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

before(async () => {
  speech = synthesise('Hello, I am QIR. How can I help you today?');
  browser = await launchChromium();
  session = await startSharedPage(browser, { dist, viewport: { width: 1280, height: 1000 } });
  await session.context.addInitScript(audioSpy);
});
after(async () => {
  await session?.close();
  await browser?.close();
});

const VOICES = [
  { id: 'af_heart', sid: 3, name: 'Heart', gender: 'Female', accent: 'American' },
  { id: 'am_adam', sid: 5, name: 'Adam', gender: 'Male', accent: 'American' },
  { id: 'bf_emma', sid: 21, name: 'Emma', gender: 'Female', accent: 'British' },
];
const sample = (n) => ({ id: `sample_${n}`, filename: `sample_${n}.wav`, duration_secs: 5, created_at: '2026-12-01T10:00:00Z' });
const NOT_CHANGED = 'Not changed: the device owner did not confirm the change.';

/**
 * A signed-in world with talk mode on. `seed` sets what the back end holds; `overrides`
 * replace single answers (undefined removes one: it then answers "not available yet").
 */
function world(overrides = {}, seed = {}) {
  const base = loadFixture('signed-in');
  const state = {
    samples: 0,
    settings: { auto_lock_minutes: '5' },
    ollama: { installed: true, running: true, models: [{ name: 'moondream:latest' }], selected_model: null },
    sources: [],
    owner: 'yes',
    preferences: {},
    ...seed,
  };
  const commands = {
    ...base.commands,
    load_chats: { status: 'missing' },
    save_chats: null,
    load_qir_settings: () =>
      JSON.stringify({ ...JSON.parse(base.commands.load_qir_settings), talkMode: true, autoSpeak: true, ttsProvider: 'kokoro', voicePitch: 1.2, voiceVolume: 0.8, voiceRate: 1, ...state.preferences }),
    local_auth_available: { available: true, method: 'password' },
    voice_list_samples: () => Array.from({ length: state.samples }, (_, i) => sample(i + 1)),
    voice_record_sample: () => null,
    voice_create_voiceprint: (_args, fake) => {
      fake.emit('voice-profile-event', { type: 'status', text: 'voiceprint_created' });
      return null;
    },
    voice_clear_profile: () => {
      state.samples = 0;
      return null;
    },
    kokoro_list_voices: VOICES,
    kokoro_speak: { sample_rate: speech.sample_rate, samples: speech.samples },
    get_setting_value: (args) => state.settings[args.key] ?? null,
    save_setting: (args) => {
      state.settings[args.key] = args.value;
      return null;
    },
    change_security_setting: async (args) => {
      if (state.owner === 'hold') await new Promise((done) => (state.release = done));
      if (state.owner === 'no') throw new Error(NOT_CHANGED);
      state.settings[args.key] = args.value;
      return { key: args.key };
    },
    app_lock_now: null,
    screen_awareness_status: { enabled: true, interval_secs: 20, context_count: 0 },
    screen_awareness_toggle: null,
    screen_awareness_set_interval: null,
    get_ollama_status: () => state.ollama,
    ollama_start: () => {
      state.ollama = { ...state.ollama, running: true };
      return null;
    },
    ollama_pull_model: (args) => {
      state.ollama = { ...state.ollama, models: [...state.ollama.models, { name: args.model }] };
      return null;
    },
    get_monitor_config: { enabled: false, interval_hours: 1, platforms: [], spend_threshold: 500, auto_pause_enabled: false },
    save_monitor_config: null,
    radar_list_sources: () => state.sources,
    analyze_request: { tier: 'cloud', difficulty: 'easy', delegate: false },
    chat_cloud: (args, fake) => {
      fake.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: 'Hi from QIR.' });
      return null;
    },
    ...overrides,
  };
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { state, options: { commands, shell: base.shell } };
}

// Records what the page plays: every AudioContext, its buffers, sources and gains, and how many
// sources play at once. The real context still plays, so a piece ends as it would.
function audioSpy() {
  const record = { contexts: [], maxPlaying: 0, playing: 0 };
  window.__audio = record;
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(...args) {
      super(...args);
      this.__entry = { state: () => this.state, closed: false, resumed: 0, buffers: [], sources: [], gains: [] };
      record.contexts.push(this.__entry);
    }
    async resume() {
      this.__entry.resumed += 1;
      return super.resume();
    }
    async close() {
      this.__entry.closed = true;
      return super.close();
    }
    createBuffer(channels, length, rate) {
      this.__entry.buffers.push({ sampleRate: rate, length });
      return super.createBuffer(channels, length, rate);
    }
    createGain() {
      const gain = super.createGain();
      const entries = this.__entry.gains;
      queueMicrotask(() => entries.push(gain.gain.value));
      return gain;
    }
    createBufferSource() {
      const source = super.createBufferSource();
      const entry = { rate: null, ended: false };
      this.__entry.sources.push(entry);
      const start = source.start.bind(source);
      source.start = (...a) => {
        entry.rate = source.playbackRate.value;
        record.playing += 1;
        record.maxPlaying = Math.max(record.maxPlaying, record.playing);
        source.addEventListener('ended', () => {
          if (!entry.ended) record.playing -= 1;
          entry.ended = true;
        });
        return start(...a);
      };
      return source;
    }
  };
}

// The world the next open gives the shared page's fake: a test's first open starts it, a
// second one goes on in it.
let staged = null;

/**
 * Shows `path` on the shared page, loaded afresh (with a new spy on its sound): the tab keeps
 * what it read (the voices, the engine's state) in the page's stores, which a route change
 * would carry into the next test.
 */
async function open(fake, path = '/settings?tab=features', { theme = 'light', allowed = [REFUSAL_NETWORK_LINE] } = {}) {
  const { page, problems } = await session.visit(staged ?? undefined, path, { theme, allowed, load: true });
  staged = null;
  return { page, problems };
}

async function withWorld(overrides, seed, walk) {
  const { state, options } = world(overrides, seed);
  staged = options;
  await walk(session.stage(options), state);
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const section = (page, id) => page.getByTestId(id);
const toasts = (page) => page.locator('[data-toast-type]');
const audio = (page) => page.evaluate(() => ({ ...window.__audio, contexts: window.__audio.contexts.map((c) => ({ ...c, state: c.state() })) }));

/** Waits until every piece has ended and its output is closed, then checks what was played. */
async function checkPlayed(page, { pitch, volume, pieces }) {
  await until(async () => {
    const played = await audio(page);
    return played.contexts.length >= pieces && played.contexts.every((c) => c.closed) && played.playing === 0;
  }, `${pieces} pieces played and their outputs closed`);
  const played = await audio(page);
  assert.equal(played.maxPlaying, 1, 'one source at a time');
  for (const context of played.contexts) {
    assert.deepEqual(context.buffers, [{ sampleRate: 24000, length: speech.count }]);
    assert.equal(context.sources.length, 1);
    assert.ok(Math.abs(context.sources[0].rate - pitch) < 1e-6, `played at ${context.sources[0].rate}`);
    assert.ok(Math.abs(context.gains[0] - volume) < 1e-6, `gain ${context.gains[0]}`);
  }
}

describe('talk mode', () => {
  test('the voice profile follows "recording", "recording_done" and "voiceprint_created" in order', async () => {
    await withWorld({}, { samples: 4 }, async (fake, state) => {
      const { page, problems } = await open(fake);
      const profile = section(page, 'voice-profile');
      const record = profile.getByRole('button', { name: 'Record Sample 5' });
      await record.waitFor();
      assert.deepEqual(await profile.getByTestId('enrolment-phrase').evaluateAll((rows) => rows.map((r) => r.dataset.ticked)), ['true', 'true', 'true', 'true', 'false']);
      assert.equal(await profile.getByRole('button', { name: 'Create Voice Profile' }).count(), 0);
      await record.click();
      // The click returns before the page's call reaches the fake.
      await until(() => fake.argsOf('voice_record_sample').length > 0, 'the sample asked for');
      assert.deepEqual(fake.argsOf('voice_record_sample'), [{ duration: 5 }]);
      fake.emit('voice-profile-event', { type: 'status', text: 'recording' });
      await profile.getByRole('button', { name: /^Recording\.\.\. \ds$/ }).waitFor();
      assert.equal(await profile.getByRole('button', { name: /^Recording/ }).isDisabled(), true);

      state.samples = 5;
      fake.emit('voice-profile-event', { type: 'status', text: 'recording_done' });
      await until(async () => (await profile.getByTestId('voice-sample').count()) === 5, 'the fifth sample listed');
      assert.equal(await profile.getByRole('button', { name: 'Record Sample 6' }).isDisabled(), true);
      await profile.getByRole('button', { name: 'Create Voice Profile' }).click();
      await profile.getByText('Enrolled', { exact: true }).waitFor();
      await profile.getByText('5 samples recorded').waitFor();
      await profile.getByText('QIR is trained to recognize your voice and will ignore other speakers').waitFor();
      assert.equal(fake.argsOf('voice_create_voiceprint').length, 1);
      // The enrolment is kept in the preferences.
      await until(() => fake.argsOf('save_qir_settings').some((a) => JSON.parse(a.settingsJson).voiceProfileEnrolled === true), 'the enrolment saved');
      assert.deepEqual(problems, []);
    });
  });

  test('an error event ends recording and shows its text; the button records again', async () => {
    await withWorld({}, { samples: 2 }, async (fake) => {
      const { page } = await open(fake);
      const profile = section(page, 'voice-profile');
      await profile.getByRole('button', { name: 'Record Sample 3' }).click();
      fake.emit('voice-profile-event', { type: 'status', text: 'recording' });
      await profile.getByRole('button', { name: /^Recording/ }).waitFor();
      fake.emit('voice-profile-event', { type: 'error', text: 'No microphone found' });
      await profile.getByTestId('voice-profile-message').getByText('No microphone found').waitFor();
      assert.equal(await profile.getByRole('button', { name: 'Record Sample 3' }).isEnabled(), true);
    });
  });

  test('real speech plays from the tab at the pitch and volume, one piece at a time, and the output closes', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page, problems } = await open(fake);
      const output = section(page, 'kokoro-output');
      await output.getByRole('combobox', { name: 'Voice' }).locator('optgroup[label="British Female"] option').waitFor({ state: 'attached' });
      await output.getByRole('button', { name: 'Test' }).first().click();
      await output.getByRole('button', { name: 'Playing...' }).waitFor();
      await checkPlayed(page, { pitch: 1.2, volume: 0.8, pieces: 1 });
      await output.getByRole('button', { name: 'Test' }).first().waitFor();
      const [asked] = fake.argsOf('kokoro_speak');
      assert.equal(asked.text, 'Hello, I am QIR. How can I help you today?');
      assert.equal(asked.voiceSid, 3);
      assert.ok(Math.abs(asked.speed - 1 / 1.2) < 1e-9, `speed ${asked.speed}`);

      // Choosing a voice keeps it and speaks the sentence in it.
      await output.getByRole('combobox', { name: 'Voice' }).selectOption('21');
      await until(() => fake.argsOf('kokoro_speak').length === 2, 'the new voice spoken');
      assert.equal(fake.argsOf('kokoro_speak')[1].voiceSid, 21);
      await checkPlayed(page, { pitch: 1.2, volume: 0.8, pieces: 2 });
      await until(() => fake.argsOf('save_qir_settings').some((a) => JSON.parse(a.settingsJson).kokoroVoiceSid === 21), 'the voice saved');

      // A pronunciation: a blank spoken form is not added; a whole pair is, and is listened to.
      const dictionary = section(page, 'pronunciation-dictionary');
      await dictionary.getByPlaceholder('e.g. Torvan').fill('Torvan');
      await dictionary.getByRole('button', { name: 'Add' }).click();
      assert.equal(await dictionary.getByTestId('pronunciation-entry').count(), 0);
      await dictionary.getByPlaceholder('e.g. tor-vahn').fill('tor-vahn');
      await dictionary.getByRole('button', { name: 'Add' }).click();
      await dictionary.getByText('1 entry').waitFor();
      await dictionary.getByRole('button', { name: 'Listen to pronunciation of Torvan' }).click();
      await until(() => fake.argsOf('kokoro_speak').length === 3, 'the spoken form said');
      assert.equal(fake.argsOf('kokoro_speak')[2].text, 'tor-vahn');
      await checkPlayed(page, { pitch: 1.2, volume: 0.8, pieces: 3 });
      assert.deepEqual(problems, []);
    });
  });

  test("the chat's read-aloud plays the answer through the same player, with the pronunciations", async () => {
    await withWorld({}, { preferences: { pronunciationDictionary: { QIR: 'queer' } } }, async (fake) => {
      const { page, problems } = await open(fake, '/');
      const box = page.getByRole('textbox', { name: 'Message QIR' });
      await box.fill('Hello');
      await box.press('Enter');
      await page.getByTestId('assistant-message').filter({ hasText: 'Hi from QIR.' }).waitFor();
      await until(() => fake.argsOf('kokoro_speak').length === 1, 'the answer read aloud');
      const [asked] = fake.argsOf('kokoro_speak');
      assert.equal(asked.text, 'Hi from queer.');
      assert.equal(asked.voiceSid, 3);
      assert.ok(Math.abs(asked.speed - 1 / 1.2) < 1e-9);
      await checkPlayed(page, { pitch: 1.2, volume: 0.8, pieces: 1 });
      assert.deepEqual(problems, []);
    });
  });

  test('a failed synthesis is the block’s message; the cloud key is sent once and only its stored mark shown', async () => {
    await withWorld({ kokoro_speak: { reject: 'Kokoro model not downloaded. Call download_models first.' } }, {}, async (fake) => {
      const { page } = await open(fake);
      const output = section(page, 'kokoro-output');
      await output.getByRole('button', { name: 'Test' }).first().click();
      await output.getByTestId('speech-output-message').getByText('Kokoro model not downloaded. Call download_models first.').waitFor();
      assert.equal((await audio(page)).contexts.length, 0);

      const speechOut = section(page, 'speech-output');
      await speechOut.getByRole('button', { name: 'ElevenLabs' }).click();
      const key = speechOut.getByLabel('API Key');
      await key.pressSequentially('sk_typed_key');
      const saves = () => fake.argsOf('save_qir_settings').map((a) => JSON.parse(a.settingsJson));
      assert.ok(saves().every((d) => d.elevenLabsApiKey === ''), 'no keystroke sent the key');
      await key.press('Enter');
      await speechOut.getByTestId('elevenlabs-key-stored').waitFor();
      assert.equal(await key.inputValue(), '');
      assert.equal(saves().filter((d) => d.elevenLabsApiKey === 'sk_typed_key').length, 1);
      await speechOut.getByPlaceholder('Enter voice ID or clone your voice below').waitFor();
      await speechOut.getByText('Record voice samples above first, then you can clone your voice').waitFor();
      await speechOut.getByRole('button', { name: 'Remove key' }).click();
      await until(() => saves().some((d) => d.elevenLabsApiKeyStored === false && d.elevenLabsApiKey === ''), 'the removal sent');
      await until(async () => (await speechOut.getByTestId('elevenlabs-key-stored').count()) === 0, 'the mark gone');
    });
  });
});

describe('work modes', () => {
  test('"screen-permission-needed" turns Work With Me off with the Linux note', async () => {
    await withWorld({}, {}, async (fake) => {
      const { page } = await open(fake);
      const work = section(page, 'work-with-me-section');
      const toggle = work.getByRole('switch', { name: 'Disable QIR Work With Me' });
      await toggle.waitFor();
      await work.getByText('20s', { exact: true }).waitFor();
      fake.emit('screen-permission-needed', {});
      await work.getByRole('switch', { name: 'Enable QIR Work With Me' }).waitFor();
      const note = await work.getByTestId('work-with-me-note').textContent();
      assert.match(note, /no display, or the screen capture was refused/);
      assert.doesNotMatch(note, /System Settings/);
      await until(() => fake.argsOf('screen_awareness_toggle').some((a) => a.enabled === false), 'screen awareness switched off');
    });
  });

  test('a model is pulled and Ollama started, each with its toast; the cloud estimate at 15 s', async () => {
    await withWorld({}, { ollama: { installed: true, running: false, models: [], selected_model: null } }, async (fake) => {
      // The gate starts an installed engine as the page opens; here that start fails, so the
      // engine stays stopped until the view's button starts it, whenever the view reads it.
      const start = fake.commands.ollama_start;
      fake.commands.ollama_start = () => {
        fake.commands.ollama_start = start;
        return { reject: 'Ollama did not answer in time.' };
      };
      const { page } = await open(fake);
      const work = section(page, 'work-with-me-section');
      await work.getByText('Ollama is not running.').waitFor();
      assert.equal(await work.getByRole('button', { name: /^Install / }).count(), 0);
      await work.getByRole('button', { name: 'Start Ollama' }).click();
      await toasts(page).filter({ hasText: 'Ollama started' }).waitFor();
      await work.getByRole('button', { name: 'Install Qwen 3.5 4B (vision+tools)' }).click();
      await toasts(page).filter({ hasText: 'Qwen 3.5 4B (vision+tools) installed' }).waitFor();
      assert.deepEqual(fake.argsOf('ollama_pull_model'), [{ model: 'qwen3.5:4b' }]);
      // The text model of the same family is installed by the same pull.
      await until(async () => (await work.locator('[data-model="qwen3.5:4b"]').getByText('installed', { exact: true }).count()) === 2, 'both 4B rows installed');

      await work.getByRole('button', { name: /^Cloud API/ }).click();
      await work.getByRole('slider').fill('15');
      await work.getByTestId('cloud-token-estimate').getByText(/approximately 444K tokens per hour/).waitFor();
    });
  });

  test("the gate's start of an installed engine shows in the view at once, not at the next status poll", async () => {
    // The start ends only once the page has read the engine as stopped twice (the gate's read
    // and the view's), and says what the program says after a start it made.
    const engine = { ollama: { installed: true, running: false, models: [], selected_model: null } };
    let reads = 0;
    let readTwice = () => {};
    const twice = new Promise((done) => (readTwice = done));
    const overrides = {
      get_ollama_status: () => {
        if (++reads === 2) readTwice();
        return engine.ollama;
      },
      ollama_start: async (_args, fake) => {
        await twice;
        engine.ollama = { ...engine.ollama, running: true };
        fake.emit('ollama-status', { running: true, installed: true });
        return null;
      },
    };
    await withWorld(overrides, {}, async (fake) => {
      const { page, problems } = await open(fake);
      const work = section(page, 'work-with-me-section');
      await until(() => fake.argsOf('ollama_start').length === 1, 'the gate starting the engine');
      await until(async () => (await work.getByRole('button', { name: 'Install Qwen 3.5 4B (vision+tools)' }).count()) === 1, 'the view showing the engine running');
      assert.equal(await work.getByText('Ollama is not running.').count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('the sliders wear the theme\'s gold, not the browser\'s default accent, in both themes', async () => {
    await withWorld({}, {}, async (fake) => {
      for (const theme of ['light', 'dark']) {
        const { page } = await open(fake, undefined, { theme });
        const work = section(page, 'work-with-me-section');
        await work.getByRole('button', { name: /^Cloud API/ }).click();
        const slider = work.getByRole('slider');
        await slider.waitFor();
        const [accent, gold] = await slider.evaluate((node) => {
          const probe = document.createElement('span');
          probe.style.color = 'var(--color-qir-gold)';
          document.body.append(probe);
          const colour = getComputedStyle(probe).color;
          probe.remove();
          return [getComputedStyle(node).accentColor, colour];
        });
        assert.equal(accent, gold, `the awareness slider's accent (${theme})`);
      }
    });
  });

  test('a failed start and a failed pull say so', async () => {
    const failing = { ollama_start: { reject: 'ollama: not found' }, ollama_pull_model: { reject: 'pull failed' } };
    for (const [running, press, message] of [
      [false, 'Start Ollama', 'Failed to start Ollama'],
      [true, 'Install Moondream 2 (1.8B)', 'Failed to install Moondream 2 (1.8B)'],
    ]) {
      await withWorld(failing, { ollama: { installed: true, running, models: [], selected_model: null } }, async (fake) => {
        const { page } = await open(fake);
        await section(page, 'work-with-me-section').getByRole('button', { name: press }).click();
        await toasts(page).filter({ hasText: message }).waitFor();
      });
    }
  });
});

describe('sections not built', () => {
  test('each section whose commands are missing says so, without a toast', async () => {
    const missing = { voice_list_samples: undefined, kokoro_speak: undefined, screen_awareness_status: undefined, get_monitor_config: undefined, radar_list_sources: undefined };
    await withWorld(missing, {}, async (fake) => {
      const { page, problems } = await open(fake);
      const tab = page.getByRole('tabpanel');
      await section(page, 'talk-mode-section').getByTestId('not-available').filter({ hasText: 'Voice Profile' }).waitFor();
      await tab.getByTestId('not-available').filter({ hasText: 'QIR Work With Me' }).waitFor();
      await tab.getByTestId('not-available').filter({ hasText: 'Business Monitoring' }).waitFor();
      await tab.getByTestId('not-available').filter({ hasText: 'Business Radar' }).waitFor();
      await section(page, 'kokoro-output').getByRole('button', { name: 'Test' }).first().click();
      await section(page, 'speech-output').getByTestId('not-available').filter({ hasText: 'On-device voice' }).waitFor();
      assert.match(await tab.getByTestId('not-available').first().textContent(), /Not available in this build yet\./);
      assert.equal(await toasts(page).count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

describe('protections', () => {
  test('sensitive approvals show on when never saved; a held weakening shows its notice, a refusal its toast and keeps the switch', async () => {
    await withWorld({}, { owner: 'hold' }, async (fake, state) => {
      const { page } = await open(fake);
      const sensitive = section(page, 'sensitive-auth-section');
      await sensitive.getByRole('heading', { name: 'Confirm sensitive approvals with your password' }).waitFor();
      const on = sensitive.getByRole('switch', { name: 'Disable Confirm sensitive approvals with your password' });
      await on.waitFor();
      assert.equal(await on.getAttribute('aria-checked'), 'true');
      await on.click();
      await sensitive.getByTestId('device-check-notice').getByText('Waiting for your password to turn off the password check for approvals.').waitFor();
      assert.equal(await on.getAttribute('aria-busy'), 'true');
      // One protected change at a time.
      assert.equal(await page.getByRole('combobox', { name: 'Lock when idle' }).isDisabled(), true);
      // The notice shows as the change is sent, before it has reached the back end.
      await until(() => fake.argsOf('change_security_setting').length > 0, 'the change sent');
      assert.deepEqual(fake.argsOf('change_security_setting'), [{ key: 'sensitive_auth_enabled', value: 'false' }]);
      state.owner = 'no';
      state.release();
      await toasts(page).filter({ hasText: 'Confirm sensitive approvals with your password was not changed. The device owner did not confirm the change.' }).waitFor();
      assert.equal(await on.getAttribute('aria-checked'), 'true');
      assert.equal(await sensitive.getByTestId('device-check-notice').count(), 0);
    });
  });

  test('the idle lock asks only when it relaxes; a protection turned on never does', async () => {
    await withWorld({}, { owner: 'hold' }, async (fake, state) => {
      const { page } = await open(fake);
      const lock = section(page, 'idle-lock-section');
      await lock.getByText('Unlock with your password').waitFor();
      const list = lock.getByRole('combobox', { name: 'Lock when idle' });
      await until(async () => (await list.inputValue()) === '5', 'the stored 5 minutes shown');
      for (const [value, notice] of [
        ['1', false],
        ['15', true],
      ]) {
        await list.selectOption(value);
        await until(() => state.release !== undefined, 'the change sent');
        assert.equal(await lock.getByTestId('device-check-notice').count(), notice ? 1 : 0, `${value} notice`);
        if (notice) await lock.getByText('Waiting for your password to relax the idle lock.').waitFor();
        const release = state.release;
        state.release = undefined;
        release();
        await until(async () => (await list.inputValue()) === value && (await list.isEnabled()), `${value} taken`);
      }
      await lock.getByText(/QIR locks after 15 minutes without interaction/).waitFor();
      await lock.getByRole('button', { name: 'Lock now' }).click();
      await until(() => fake.argsOf('app_lock_now').length === 1, 'locked');

      state.owner = 'yes';
      const audit = section(page, 'self-audit-section');
      await audit.getByRole('switch', { name: 'Enable Adversarial Self-Audit' }).click();
      await audit.getByRole('switch', { name: 'Disable Adversarial Self-Audit' }).waitFor();
      assert.equal(await audit.getByTestId('device-check-notice').count(), 0);
      assert.deepEqual(fake.argsOf('change_security_setting').at(-1), { key: 'adversarial_audit_enabled', value: 'true' });
      await section(page, 'feature-configuration-status').getByText('3 optional features are active.').waitFor();
    });
  });

  test('monitoring switched off sends enabled false with the defaults; a consent that fails to save flips back', async () => {
    await withWorld({ save_setting: (args) => (args.key === 'pattern_mining_enabled' ? { reject: 'disk full' } : null) }, {}, async (fake) => {
      const { page } = await open(fake);
      const monitoring = section(page, 'monitoring-section');
      await monitoring.getByRole('switch', { name: 'Enable Business Monitoring' }).click();
      await monitoring.getByRole('button', { name: 'Save Monitoring Config' }).waitFor();
      await fake.settled(page);
      assert.equal(fake.argsOf('save_monitor_config').length, 0, 'turning it on only opens the form');
      await monitoring.getByRole('switch', { name: 'Disable Business Monitoring' }).click();
      await until(() => fake.argsOf('save_monitor_config').length === 1, 'saved');
      assert.deepEqual(fake.argsOf('save_monitor_config')[0], { config: { enabled: false, interval_hours: 1, platforms: [], spend_threshold: 500, auto_pause_enabled: false } });

      const consent = section(page, 'cloud-jobs-consent');
      await consent.getByRole('switch', { name: 'Enable Relationship tracking' }).click();
      await consent.getByRole('switch', { name: 'Disable Relationship tracking' }).waitFor();
      await consent.getByRole('switch', { name: 'Enable Pattern mining' }).click();
      await until(() => fake.argsOf('save_setting').some((a) => a.key === 'pattern_mining_enabled'), 'the consent sent');
      await consent.getByRole('switch', { name: 'Enable Pattern mining' }).waitFor();
      assert.equal(await consent.getByRole('switch', { name: 'Disable Relationship tracking' }).count(), 1);
    });
  });
});

describe('the whole tab', () => {
  for (const theme of ['light', 'dark']) {
    test(`screenshot and axe in the ${theme} theme, no console errors`, async () => {
      const sources = [{ id: 's1', source_type: 'rss', name: 'Competitor news', url: 'https://example.com/feed', check_interval_hours: 24, last_checked: '2026-12-18T10:00:00Z', enabled: true }];
      await withWorld({}, { samples: 3, sources, settings: { auto_lock_minutes: '5', radar_enabled: 'true' }, preferences: { codeMode: true, pronunciationDictionary: { Torvan: 'tor-vahn' } } }, async (fake) => {
        const { page, problems } = await open(fake, '/settings?tab=features', { theme });
        await section(page, 'radar-section').getByText('Competitor news').waitFor();
        await section(page, 'voice-profile').getByTestId('voice-sample').nth(2).waitFor();
        await section(page, 'code-mode-section').getByText('TypeScript').waitFor();
        await section(page, 'feature-configuration-status').getByText('Desktop feature controls are configured').waitFor();
        await page.evaluate(() => window.scrollTo(0, 0));
        await shot(page, artifacts, `settings-features-${theme}`);
        await checkAccessibility(page, require, `the Features tab (${theme})`);
        assert.deepEqual(problems, []);
      });
    });
  }
});
