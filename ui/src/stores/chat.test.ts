import { describe, expect, it, vi } from 'vitest';
import type { Conversation } from '../lib/chatModel';
import { activeConversation as active, chatDeps, type ChatSettings, fakeTimersInEachTest } from '../testing/chatDeps';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createChatStore, type ChatDeps, type ChatStore } from './chat';
import { SAVE_DELAY_MS } from './chatPersistence';
import { START_READS_LIMIT_MS } from './chatTurns';
import type { RouteSite } from '../lib/siteRouter';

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

// A read of the start-up that the test finishes: pending until `finish`, then null.
function startRead(): { pending: () => Promise<void> | null; finish: () => void } {
  let finish = () => undefined as void;
  const read = new Promise<void>((done) => (finish = done));
  let known = false;
  return {
    pending: () => (known ? null : read),
    finish: () => {
      known = true;
      finish();
    },
  };
}

describe('before the start-up has read the workspace and the sites', () => {
  function local(bridge: ScriptedBridge): void {
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', (args) => {
      bridge.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: 'Done.' });
      return null;
    });
  }

  it('a chat made before the active workspace is read joins it, and its first message waits to run in it', async () => {
    const read = startRead();
    const workspaces = { ids: [] as string[], activeWorkspaceId: null as string | null };
    const { bridge, store } = harness({ workspaces: () => workspaces, workspaceChoicePending: read.pending });
    local(bridge);
    const early = store.getState().createConversation();
    const sending = store.getState().sendMessage('fix the build');
    await settle();
    expect(bridge.callsOf('chat_local')).toEqual([]);

    workspaces.activeWorkspaceId = 'ws-2';
    read.finish();
    await sending;
    expect(bridge.callsOf('chat_local')[0]).toMatchObject({ conversationId: early, workspaceId: 'ws-2' });
    expect(active(store).workspaceId).toBe('ws-2');
    // Made once the choice is known, a chat takes it at once.
    store.getState().createConversation();
    expect(active(store).workspaceId).toBe('ws-2');
  });

  it('a chat given no workspace while the choice was read keeps none; one deleted meanwhile stays deleted', async () => {
    const read = startRead();
    const workspaces = { ids: [] as string[], activeWorkspaceId: null as string | null };
    const { store } = harness({ workspaces: () => workspaces, workspaceChoicePending: read.pending });
    const detached = store.getState().createConversation();
    store.getState().setConversationWorkspace(detached, null);
    const deleted = store.getState().createConversation();
    store.getState().deleteConversation(deleted);
    workspaces.activeWorkspaceId = 'ws-2';
    read.finish();
    await settle();
    expect(store.getState().conversations.map((c) => [c.id, c.workspaceId])).toEqual([[detached, null]]);
  });

  it('a message in a chat bound to a site waits for the sites instead of calling the site gone', async () => {
    const read = startRead();
    const shop: RouteSite = { domain: 'shop.example', name: 'Shop', products: ['seo'], connected: true, usable: true };
    const listed = { sites: [] as RouteSite[], activeSite: null as RouteSite | null };
    const activated: string[] = [];
    const { bridge, store } = harness({
      sites: () => listed,
      sitesPending: read.pending,
      activateSite: async (domain) => {
        activated.push(domain);
        listed.activeSite = listed.sites.find((s) => s.domain === domain) ?? null;
        return listed.activeSite !== null;
      },
    });
    local(bridge);
    const id = store.getState().createConversation();
    store.setState((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? { ...c, siteDomain: 'shop.example' } : c)) }));
    const sending = store.getState().sendMessage('how is traffic?');
    await settle();
    expect(bridge.callsOf('chat_local')).toEqual([]);

    listed.sites = [shop, { ...shop, domain: 'blog.example', name: 'Blog' }];
    read.finish();
    await sending;
    expect(activated).toEqual(['shop.example']);
    expect(bridge.callsOf('chat_local')[0]).toMatchObject({ siteDomain: 'shop.example' });
    expect(active(store).messages.map((m) => m.content)).toEqual(['how is traffic?', 'Back on Shop for this conversation.', 'Done.']);
  });

  it('an opened chat takes back its site once the sites are listed', async () => {
    const read = startRead();
    const listed = { sites: [] as RouteSite[], activeSite: null as RouteSite | null };
    const activated: string[] = [];
    const { store } = harness({
      sites: () => listed,
      sitesPending: read.pending,
      activateSite: async (domain) => {
        activated.push(domain);
        return true;
      },
    });
    const bound = store.getState().createConversation();
    store.setState((s) => ({ conversations: s.conversations.map((c) => (c.id === bound ? { ...c, siteDomain: 'shop.example' } : c)) }));
    store.getState().createConversation();
    store.getState().setActiveConversation(bound);
    await settle();
    expect(activated).toEqual([]);
    listed.sites = [{ domain: 'shop.example', name: 'Shop', products: ['seo'], connected: true, usable: true }];
    read.finish();
    await settle();
    expect(activated).toEqual(['shop.example']);
  });

  it('a read that never ends holds a message only for a while', async () => {
    const never = () => new Promise<void>(() => undefined);
    const { bridge, store } = harness({ sitesPending: never, workspaceChoicePending: never, workspaces: () => ({ ids: [], activeWorkspaceId: null }) });
    local(bridge);
    const sending = store.getState().sendMessage('hello');
    await vi.advanceTimersByTimeAsync(START_READS_LIMIT_MS - 1);
    expect(bridge.callsOf('chat_local')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await sending;
    expect(bridge.callsOf('chat_local')[0]).toMatchObject({ message: 'hello', workspaceId: null, siteDomain: '' });
  });
});
