import { describe, expect, it, vi } from 'vitest';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { briefNotice, prepareForSpeech } from '../lib/speechText';
import { createKokoroPlayer } from '../lib/kokoroPlayer';
import { fakeTimersInEachTest, timers } from '../testing/chatDeps';
import { FakeAudio, pcm16Base64 } from '../testing/fakeAudio';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createReadAloud, type ReadAloud, type ReadAloudPreferences, type ReadAloudState, type SpeechVoice } from './chatReadAloud';

interface Harness {
  bridge: ScriptedBridge;
  audio: FakeAudio;
  store: StoreApi<ReadAloudState>;
  readAloud: ReadAloud;
  spoken: () => unknown[];
}

const KOKORO = { sid: 3, rate: 1, pitch: 1, volume: 1, dictionary: {} };

// The speech part alone, over a store of its own, speaking through the page's player into a
// stand-in audio output; the voice answers at once, with nothing to play, unless a test
// scripts it otherwise.
function harness(preferences: Partial<ReadAloudPreferences> = {}, voice: Partial<SpeechVoice> = {}): Harness {
  const bridge = new ScriptedBridge();
  bridge.on('kokoro_speak', null).on('tts_speak', null);
  const prefs: ReadAloudPreferences = { talkMode: true, autoSpeak: true, ttsProvider: 'kokoro', ...preferences };
  const speechVoice: SpeechVoice = { kokoro: KOKORO, elevenLabsKeyStored: false, elevenLabsVoiceId: '', ...voice };
  const audio = new FakeAudio();
  const kokoro = createKokoroPlayer({ invoke: bridge.invoke, ...timers, openOutput: audio.open });
  let readAloud: ReadAloud | null = null;
  const store = createStore<ReadAloudState>()((_set, _get, api) => {
    readAloud = createReadAloud({ invoke: bridge.invoke, preferences: () => prefs, speechVoice: () => speechVoice, kokoro, ...timers }, api);
    return readAloud.state;
  });
  if (!readAloud) throw new Error('the store was not made');
  return { bridge, audio, store, readAloud, spoken: () => [...bridge.callsOf('kokoro_speak'), ...bridge.callsOf('tts_speak')].map((args) => args.text) };
}

fakeTimersInEachTest();

describe('the speech queue', () => {
  const STORED = { elevenLabsKeyStored: true, elevenLabsVoiceId: 'voice-1' };
  it.each([
    ['kokoro', {}, 'kokoro_speak', true],
    ['elevenlabs', STORED, 'tts_speak', true],
    ['elevenlabs', { ...STORED, elevenLabsKeyStored: false }, null, false],
    ['elevenlabs', { ...STORED, elevenLabsVoiceId: '' }, null, false],
    ['', {}, null, false],
  ] as const)('the %j voice with %j speaks through %s', async (provider, voice, command, speaking) => {
    const { bridge, store } = harness({ ttsProvider: provider }, voice);
    expect(store.getState().speak('**Hello** there.')).toBe(true);
    expect(store.getState().isSpeaking).toBe(speaking);
    await settle();
    expect(bridge.calls.map((c) => c.command)).toEqual(command === null ? [] : [command]);
    if (command) expect(bridge.callsOf(command)[0]?.text).toBe('Hello there.');
    // The cloud voice's key stays in the vault: the page names only the voice.
    if (command === 'tts_speak') expect(bridge.callsOf(command)[0]).toEqual({ text: 'Hello there.', voiceId: 'voice-1' });
  });

  it('reads in the chosen on-device voice, with its pronunciations, and plays what it made one piece at a time', async () => {
    const { bridge, audio, store } = harness({}, { kokoro: { sid: 12, rate: 1, pitch: 1.2, volume: 0.7, dictionary: { torvan: 'tor-vahn' } } });
    bridge.on('kokoro_speak', { sample_rate: 24000, samples: pcm16Base64([0, 16384, -16384]) });
    store.getState().speak('Torvan is ready.');
    store.getState().speak('Second.');
    await settle();
    const [asked] = bridge.callsOf('kokoro_speak');
    expect(asked).toMatchObject({ text: 'tor-vahn is ready.', voiceSid: 12 });
    expect(asked!.speed as number).toBeCloseTo(1 / 1.2, 6);
    expect(audio.outputs).toHaveLength(1);
    expect(audio.outputs[0]!.sources[0]!.playbackRate).toBeCloseTo(1.2, 6);
    expect(audio.outputs[0]!.gains).toEqual([0.7]);
    expect(Array.from(audio.outputs[0]!.buffers[0]!.samples)).toEqual([0, 0.5, -0.5]);
    // The second sentence waits for the first to end.
    audio.outputs[0]!.sources[0]!.end();
    await settle();
    expect(audio.outputs[0]!.closed).toBe(true);
    expect(bridge.callsOf('kokoro_speak').map((a) => a.text)).toEqual(['tor-vahn is ready.', 'Second.']);
    expect(audio.playing()).toHaveLength(1);
    store.getState().stopSpeaking();
    await settle();
    expect(audio.playing()).toHaveLength(0);
    expect(audio.outputs.every((output) => output.closed)).toBe(true);
  });

  it('speaks nothing for text with nothing to say', () => {
    const { bridge, store } = harness();
    expect(store.getState().speak('```\ncode only\n```')).toBe(false);
    expect(bridge.calls).toEqual([]);
  });

  it('plays one sentence after another, and ends speaking a moment after the last', async () => {
    const { store, spoken } = harness();
    store.getState().speak('One.');
    store.getState().speak('Two.');
    await settle();
    expect(spoken()).toEqual(['One.', 'Two.']);
    await vi.advanceTimersByTimeAsync(699);
    expect(store.getState().isSpeaking).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getState().isSpeaking).toBe(false);
  });

  it('a sentence queued in the pause after the last one is spoken, and speaking then ends', async () => {
    const { store, spoken } = harness();
    store.getState().speak('One.');
    await settle();
    expect(spoken()).toEqual(['One.']);
    await vi.advanceTimersByTimeAsync(300);
    expect(store.getState().isSpeaking).toBe(true);
    store.getState().speak('Two.');
    await settle();
    expect(spoken()).toEqual(['One.', 'Two.']);
    await vi.advanceTimersByTimeAsync(700);
    expect(store.getState().isSpeaking).toBe(false);
  });

  it('a stop drops what was queued, and the voice finishing its sentence plays nothing more', async () => {
    const { bridge, store, spoken } = harness();
    const finish: (() => void)[] = [];
    bridge.on('kokoro_speak', () => new Promise<void>((resolve) => finish.push(resolve)));
    store.getState().speak('One.');
    store.getState().speak('Two.');
    store.getState().speak('Three.');
    expect(spoken()).toEqual(['One.']);
    store.getState().stopSpeaking();
    expect(store.getState().isSpeaking).toBe(false);
    finish[0]?.();
    await settle();
    expect(spoken()).toEqual(['One.']);
    store.getState().speak('Four.');
    expect(spoken()).toEqual(['One.', 'Four.']);
  });
});

describe('a streaming answer in talk mode', () => {
  it('speaks each sentence once as it completes, and the last one when the answer is done', async () => {
    const { store, readAloud, spoken } = harness();
    readAloud.turnStarted();
    readAloud.streamed('Hello there. How');
    readAloud.streamed('Hello there. How are you? Fine');
    await settle();
    expect(spoken()).toEqual(['Hello there.', 'How are you?']);
    // The voice falls quiet before the answer is complete.
    await vi.advanceTimersByTimeAsync(700);
    readAloud.answered('Hello there. How are you? Fine.');
    await settle();
    expect(spoken()).toEqual(['Hello there.', 'How are you?', 'Fine.']);
    expect(store.getState().pendingReadAloud).toBeNull();
  });

  it('never reads code, and offers the whole answer once it is done', async () => {
    const { store, readAloud, spoken } = harness();
    const answer = 'Run this:\n```\nrm -rf build\n```\nThat is all. ';
    readAloud.turnStarted();
    readAloud.streamed(answer);
    readAloud.answered(answer);
    await settle();
    expect(spoken()).toEqual(['Run this:', 'That is all.']);
    expect(store.getState().pendingReadAloud).toBe(answer);
  });

  it('stops speaking a long answer at its limit and offers the rest', async () => {
    const { store, readAloud, spoken } = harness();
    // Ten characters a sentence: the limit of 1,500 is reached after 150 of them.
    const answer = 'Ten chars. '.repeat(160);
    readAloud.turnStarted();
    readAloud.streamed(answer);
    readAloud.answered(answer);
    await settle(1500);
    expect(spoken()).toHaveLength(150);
    expect(store.getState().pendingReadAloud).toBe(answer);

    // A new turn, once the voice is quiet, starts counting again.
    await vi.advanceTimersByTimeAsync(700);
    readAloud.turnStarted();
    readAloud.streamed('Next answer. ');
    await settle(20);
    expect(spoken().at(-1)).toBe('Next answer.');
  });

  it.each([
    ['talk mode off', { talkMode: false }],
    ['automatic speech off', { autoSpeak: false }],
    ['the ElevenLabs voice', { ttsProvider: 'elevenlabs' }],
  ])('with %s nothing is read while it streams', async (_name, preferences) => {
    const { readAloud, spoken } = harness(preferences);
    readAloud.turnStarted();
    readAloud.streamed('Hello there. How are you? ');
    await settle();
    expect(spoken()).toEqual([]);
  });
});

describe('an answer not spoken while it streamed', () => {
  it('a short one is read whole', async () => {
    const { store, readAloud, spoken } = harness({ autoSpeak: false });
    readAloud.turnStarted();
    readAloud.answered('It is sunny.');
    await settle();
    expect(spoken()).toEqual(['It is sunny.']);
    expect(store.getState().pendingReadAloud).toBeNull();
  });

  it('a long one is announced, and read in full when asked', async () => {
    const { store, readAloud, spoken } = harness({ autoSpeak: false });
    const answer = 'The forecast says it will be sunny all week long. '.repeat(8);
    readAloud.turnStarted();
    readAloud.answered(answer);
    await settle();
    expect(spoken()).toEqual([briefNotice('long')]);
    expect(store.getState().pendingReadAloud).toBe(answer);
    await vi.advanceTimersByTimeAsync(700);
    store.getState().readPendingAloud();
    await settle();
    expect(spoken()).toEqual([briefNotice('long'), prepareForSpeech(answer)]);
    expect(store.getState().pendingReadAloud).toBeNull();
  });

  it('outside talk mode nothing is said', async () => {
    const { readAloud, spoken } = harness({ talkMode: false });
    readAloud.answered('It is sunny.');
    await settle();
    expect(spoken()).toEqual([]);
  });
});
