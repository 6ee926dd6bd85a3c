import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isConfirmation, findWakePhrase } from '../lib/voicePhrases';
import { chatDeps } from '../testing/chatDeps';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createApprovalStore } from './approvals';
import { createChatStore } from './chat';
import { createVoiceStore } from './voice';

describe('a spoken confirmation', () => {
  const cases: [string, boolean][] = [
    ['yes', true],
    ['Yes.', true],
    ['  OKAY!  ', true],
    ['go ahead', true],
    ['yes do it', true],
    ['look', false],
    ['look at that', false],
    ['book a table', false],
    ['yes but not the second one', false],
    ['okay delete everything else too', false],
    ['surely not', false],
    ['', false],
  ];
  it.each(cases)('%j approves: %s', (text, approves) => {
    expect(isConfirmation(text)).toBe(approves);
  });

  it('finds the wake phrase at its last occurrence', () => {
    expect(findWakePhrase('so hey qir what is up hey qir open mail')).toMatchObject({ phrase: 'hey qir', end: 29 });
    expect(findWakePhrase('ai, what time is it')).toMatchObject({ phrase: 'ai' });
    expect(findWakePhrase('nothing here')).toBeNull();
  });
});

describe('deciding waiting requests by voice', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function world() {
    const bridge = new ScriptedBridge();
    bridge.on('approve_action', null).on('reject_action', null).on('speech_start_capture', null).on('speech_restart', null).on('verify_speaker_now', true);
    const approvals = createApprovalStore({ ...bridge.deps(), deviceCheck: () => 'Touch ID' });
    approvals.getState().initEvents();
    const settings = { engine: 'ollama', council: false, background: false, talkMode: false, autoSpeak: false, ttsProvider: '' };
    const chat = createChatStore(chatDeps(bridge, settings));
    const voice = createVoiceStore({
      ...bridge.deps(),
      chat,
      approvals,
      log: () => undefined,
      now: () => Date.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setTicker: (fn, ms) => setInterval(fn, ms),
      clearTicker: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    });
    for (const id of ['a1', 'a2']) {
      bridge.emit('approval-requested', { id, conversation_id: 'c1', tool_name: 'send_email', input: { to: 'ann@example.com' } });
    }
    return { bridge, approvals, voice };
  }

  async function say(voice: ReturnType<typeof world>['voice'], reply: string) {
    // The recognizer's running text grows; the wake phrase is heard first.
    voice.getState().handleSpeech('interim', 'hey qir');
    await settle();
    voice.getState().handleSpeech('final', `hey qir ${reply}`);
    await settle();
  }

  it('"yes" approves only the request it answers', async () => {
    const { bridge, voice } = world();
    await say(voice, 'yes');
    expect(bridge.callsOf('approve_action')).toEqual([{ actionId: 'a1' }]);
    expect(voice.getState().state).toBe('processing');
  });

  it('a reply that only contains a yes word approves nothing', async () => {
    const { bridge, approvals, voice } = world();
    await say(voice, 'look at the second one first');
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.callsOf('approve_action')).toEqual([]);
    expect(approvals.getState().pending.map((r) => r.status)).toEqual(['pending', 'pending']);
  });

  it('a refusal rejects every waiting request', async () => {
    const { bridge, approvals, voice } = world();
    await say(voice, 'no way');
    await settle();
    expect(bridge.callsOf('reject_action').map((a) => a.actionId)).toEqual(['a1', 'a2']);
    expect(approvals.getState().pending).toEqual([]);
  });

  it('an unverified speaker neither approves nor sends', async () => {
    const { bridge, voice } = world();
    bridge.on('verify_speaker_now', false);
    await say(voice, 'yes');
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('approve_action')).toEqual([]);
    expect(voice.getState().state).toBe('ambient');
  });
});

describe('starting the recognizer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function voiceWith(bridge: ScriptedBridge) {
    const approvals = createApprovalStore({ ...bridge.deps(), deviceCheck: () => 'password' });
    const settings = { engine: 'ollama', council: false, background: false, talkMode: false, autoSpeak: false, ttsProvider: '' };
    const chat = createChatStore(chatDeps(bridge, settings));
    return createVoiceStore({
      ...bridge.deps(),
      chat,
      approvals,
      log: () => undefined,
      now: () => Date.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setTicker: (fn, ms) => setInterval(fn, ms),
      clearTicker: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    });
  }

  it('listens for the wake phrase once the start is answered', async () => {
    const bridge = new ScriptedBridge().on('speech_start', null);
    const voice = voiceWith(bridge);
    voice.getState().toggleWake();
    await vi.advanceTimersByTimeAsync(500);
    expect(voice.getState()).toMatchObject({ state: 'ambient', wakeEnabled: true, errorMsg: null });
  });

  it('an error that arrives before the start is answered stays shown, and the start is tried again', async () => {
    const bridge = new ScriptedBridge();
    const voice = voiceWith(bridge);
    bridge.on('speech_start', () => {
      voice.getState().handleSpeech('error', 'The sound server refused the connection');
      return null;
    });
    voice.getState().toggleWake();
    await vi.advanceTimersByTimeAsync(500);
    expect(voice.getState()).toMatchObject({ state: 'error', errorMsg: 'The sound server refused the connection' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('speech_start')).toHaveLength(2);
  });
});
