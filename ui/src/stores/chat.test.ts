import { describe, expect, it, vi } from 'vitest';
import type { Conversation } from '../lib/chatModel';
import { activeConversation as active, chatDeps, type ChatSettings, fakeTimersInEachTest } from '../testing/chatDeps';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createChatStore, type ChatDeps, type ChatStore } from './chat';
import { SAVE_DELAY_MS } from './chatPersistence';

// The whole store: the conversation list's own operations, and where saving, the running
// turn and speech meet (each part has its own tests beside it).
function harness(overrides: Partial<ChatDeps> = {}, settings: Partial<ChatSettings> = {}): { bridge: ScriptedBridge; store: ChatStore } {
  const bridge = new ScriptedBridge();
  const modes: ChatSettings = { council: false, background: false, engine: 'ollama', talkMode: false, autoSpeak: false, ttsProvider: 'kokoro', ...settings };
  const store = createChatStore(chatDeps(bridge, modes, overrides));
  store.getState().initEvents();
  return { bridge, store };
}

fakeTimersInEachTest();

describe('conversation operations', () => {
  it('a fork of a pinned, archived conversation is neither', () => {
    const { store } = harness();
    const id = store.getState().createConversation();
    store.getState().toggleConversationPinned(id);
    store.getState().setConversationArchived(id, true);
    const forkId = store.getState().forkConversation(id);
    const fork = store.getState().conversations.find((c) => c.id === forkId);
    expect(fork).toMatchObject({ title: 'New Chat (fork)', pinned: false, archivedAt: null, unread: false });
    expect(store.getState().activeConversationId).toBe(forkId);
  });

  it('a new conversation joins the active workspace, and a conversation keeps only a workspace that exists', () => {
    const { store } = harness();
    const id = store.getState().createConversation();
    expect(active(store)).toMatchObject({ id, workspaceId: 'ws-1', title: 'New Chat' });
    store.getState().setConversationWorkspace(id, 'ws-gone');
    expect(active(store).workspaceId).toBeNull();
    store.getState().setConversationWorkspace(id, 'ws-1');
    expect(active(store).workspaceId).toBe('ws-1');
  });
});

describe('where the parts meet', () => {
  it('a finished turn is saved with its conversation', async () => {
    const { bridge, store } = harness();
    bridge.on('load_chats', { status: 'missing' });
    bridge.on('save_chats', null);
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', (args) => {
      bridge.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: 'Hi there.' });
      return null;
    });
    await store.getState().loadChats();
    await store.getState().sendMessage('hello');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    const saved = JSON.parse(String(bridge.callsOf('save_chats').at(-1)?.dataJson)) as { conversations: Conversation[]; activeConversationId: string };
    expect(saved.activeConversationId).toBe(store.getState().activeConversationId);
    expect(saved.conversations[0]?.messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'hello'],
      ['assistant', 'Hi there.'],
    ]);
  });

  it('opening another conversation stops the voice and hands a waiting question back to the composer', async () => {
    const { bridge, store } = harness();
    bridge.on('cloud_key_available', true);
    bridge.on('kokoro_speak', () => new Promise(() => undefined));
    const other = store.getState().createConversation();
    store.getState().createConversation();
    const image = { type: 'image' as const, name: 'a.png', mediaType: 'image/png', data: 'AAAA' };
    await store.getState().sendMessage('what is this', [image]);
    expect(store.getState().attachmentConsentRequest).not.toBeNull();
    store.getState().speak('Reading something long.');
    expect(store.getState().isSpeaking).toBe(true);

    store.getState().setActiveConversation(other);
    expect(store.getState()).toMatchObject({
      activeConversationId: other,
      isSpeaking: false,
      attachmentConsentRequest: null,
      restoredDraft: { content: 'what is this', attachments: [image] },
    });
  });
});
