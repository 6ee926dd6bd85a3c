import { describe, expect, it, vi } from 'vitest';
import { fakeTimersInEachTest, timers } from '../testing/chatDeps';
import { FakeAudio, pcm16Base64 } from '../testing/fakeAudio';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createKokoroPlayer } from './kokoroPlayer';
import { applyPronunciation, decodePcm16, kokoroSpeed, safetyTimeMs, type KokoroVoice } from './kokoroSpeech';

const VOICE: KokoroVoice = { sid: 3, rate: 1, pitch: 1, volume: 1, dictionary: {} };
// One second of a quiet ramp at 24 kHz.
const SECOND = Array.from({ length: 24000 }, (_, i) => (i % 200) - 100);

function setup(suspended = false) {
  const bridge = new ScriptedBridge();
  bridge.on('kokoro_speak', { sample_rate: 24000, samples: pcm16Base64(SECOND) });
  const audio = new FakeAudio(suspended);
  const player = createKokoroPlayer({ invoke: bridge.invoke, ...timers, openOutput: audio.open });
  return { bridge, audio, player };
}

fakeTimersInEachTest();

describe('the arithmetic', () => {
  it.each([
    [1.0, 1.2, 0.8333333],
    [1.5, 1.0, 1.5],
    [0.5, 0.7, 0.7142857],
    [2.0, 1.4, 1.4285714],
  ])('rate %d at pitch %d asks speed %d', (rate, pitch, speed) => {
    expect(kokoroSpeed(rate, pitch)).toBeCloseTo(speed, 6);
  });

  it.each([
    [[0], [0]],
    [[-32768], [-1]],
    [[32767], [32767 / 32768]],
    [[1, -1, 16384], [1 / 32768, -1 / 32768, 0.5]],
  ])('decodes %j as %j', (values, expected) => {
    expect(Array.from(decodePcm16(pcm16Base64(values)))).toEqual(expected.map((v) => Math.fround(v)));
  });

  it('gives a piece its duration at the pitch plus two seconds', () => {
    expect(safetyTimeMs(24000, 24000, 1)).toBe(3000);
    expect(safetyTimeMs(48000, 24000, 2)).toBe(3000);
    expect(safetyTimeMs(24000, 24000, 0.8)).toBe(3250);
  });

  it.each([
    ['Torvan ships today', { torvan: 'tor-vahn' }, 'tor-vahn ships today'],
    ['TORVAN, Torvanic and torvan.', { Torvan: 'tor-vahn' }, 'tor-vahn, Torvanic and tor-vahn.'],
    ['C++ and C', { 'C++': 'see plus plus' }, 'see plus plus and C'],
    ['nothing here', { '': 'blank' }, 'nothing here'],
  ])('says %j with %j as %j', (text, dictionary, spoken) => {
    expect(applyPronunciation(text, dictionary)).toBe(spoken);
  });
});

describe('the player', () => {
  it('plays pitch 1.2 at rate 1.0: asks speed 0.833…, plays at 1.2 through the volume, then closes the output', async () => {
    const { bridge, audio, player } = setup(true);
    const done = player.say('Hello.', { ...VOICE, pitch: 1.2, volume: 0.6, sid: 7 });
    await settle();
    const asked = bridge.callsOf('kokoro_speak')[0]!;
    expect(asked.voiceSid).toBe(7);
    expect(asked.speed as number).toBeCloseTo(0.8333333, 6);
    const [output] = audio.outputs;
    expect(output!.resumed).toBe(1);
    expect(output!.buffers[0]!.sampleRate).toBe(24000);
    expect(output!.buffers[0]!.samples[1]).toBeCloseTo(-99 / 32768, 8);
    expect(output!.sources[0]!.playbackRate).toBeCloseTo(1.2, 6);
    expect(output!.gains).toEqual([0.6]);
    expect(output!.closed).toBe(false);
    output!.sources[0]!.end();
    await done;
    expect(output!.closed).toBe(true);
  });

  it('ends a piece whose end never comes at its safety time', async () => {
    const { audio, player } = setup();
    let finished = false;
    void player.say('Hello.', { ...VOICE, pitch: 2 }).then(() => (finished = true));
    await settle();
    await vi.advanceTimersByTimeAsync(2499);
    expect(finished).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(finished).toBe(true);
    expect(audio.outputs[0]!.closed).toBe(true);
    expect(audio.outputs[0]!.sources[0]!.stopped).toBe(true);
  });

  it('plays one piece at a time: a newer piece silences the one playing, and a stop drops one still being made', async () => {
    const { bridge, audio, player } = setup();
    const first = player.say('One.', VOICE);
    await settle();
    const second = player.say('Two.', VOICE);
    await first;
    await settle();
    expect(audio.outputs[0]!.closed).toBe(true);
    expect(audio.playing()).toHaveLength(1);
    expect(audio.outputs).toHaveLength(2);

    let release: (value: unknown) => void = () => undefined;
    bridge.once('kokoro_speak', () => new Promise((resolve) => (release = resolve)));
    const third = player.say('Three.', VOICE);
    await second;
    player.stop();
    release({ sample_rate: 24000, samples: pcm16Base64(SECOND) });
    await third;
    expect(audio.outputs).toHaveLength(2);
    expect(audio.playing()).toHaveLength(0);
  });

  it('rejects with the synthesiser failure and opens no output', async () => {
    const { bridge, audio, player } = setup();
    bridge.on('kokoro_speak', ScriptedBridge.fail('Kokoro model not downloaded. Call download_models first.'));
    await expect(player.say('Hello.', VOICE)).rejects.toThrow('Kokoro model not downloaded.');
    expect(audio.outputs).toEqual([]);
  });
});
