// The chat store's neighbours for tests: the scripted bridge, and preferences that the test
// (and the store's own "send with" changes) write into one settings object.
import { afterEach, beforeEach, vi } from 'vitest';
import type { Conversation } from '../lib/chatModel';
import type { Timers } from '../platform/bridgeDeps';
import type { ChatDeps } from '../stores/chat';
import type { ScriptedBridge } from './scriptedBridge';

/** Every test of the calling file runs on fake time, moved only by the test. */
export function fakeTimersInEachTest(): void {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

/** The page's timers, which vi.useFakeTimers() then runs. */
export const timers: Timers = {
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface ChatSettings {
  engine: string;
  council: boolean;
  background: boolean;
  talkMode: boolean;
  autoSpeak: boolean;
  ttsProvider: string;
}

export function chatDeps(bridge: ScriptedBridge, settings: ChatSettings, overrides: Partial<ChatDeps> = {}): ChatDeps {
  return {
    ...bridge.deps(),
    preferences: () => ({
      engine: settings.engine,
      councilMode: settings.council,
      backgroundMode: settings.background,
      model: () => '',
      effort: () => 'auto',
      talkMode: settings.talkMode,
      autoSpeak: settings.autoSpeak,
      ttsProvider: settings.ttsProvider,
    }),
    speechVoice: () => ({ kokoro: { sid: 3, rate: 1, pitch: 1, volume: 1, dictionary: {} }, elevenLabsKeyStored: false, elevenLabsVoiceId: '' }),
    // The on-device voice is asked as the page's player asks it, and ends at once.
    kokoro: {
      say: async (text, voice) => {
        await bridge.invoke('kokoro_speak', { text, voiceSid: voice.sid, speed: voice.rate / voice.pitch });
      },
      stop: () => undefined,
    },
    setSendModes: (council, background) => Object.assign(settings, { council, background }),
    setEngine: (engine) => Object.assign(settings, { engine }),
    engineLabel: (engine) => (engine === 'ollama' ? 'Built-in (on this computer)' : engine),
    sites: () => ({ sites: [], activeSite: null }),
    sitesPending: () => null,
    activateSite: async () => true,
    workspaces: () => ({ ids: ['ws-1'], activeWorkspaceId: 'ws-1' }),
    workspaceChoicePending: () => null,
    setActiveWorkspace: () => undefined,
    packPhrase: async () => null,
    reloadPacks: () => undefined,
    isMissingBridge: () => false,
    demo: { start: async () => null, stop: () => undefined },
    log: () => undefined,
    ...timers,
    ...overrides,
  };
}

/** The conversation shown now; a test that expects one fails without it. */
export function activeConversation(store: { getState: () => { conversations: Conversation[]; activeConversationId: string | null } }): Conversation {
  const state = store.getState();
  const conversation = state.conversations.find((c) => c.id === state.activeConversationId);
  if (!conversation) throw new Error('no active conversation');
  return conversation;
}
