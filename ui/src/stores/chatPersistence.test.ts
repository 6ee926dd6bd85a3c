import { describe, expect, it, vi } from 'vitest';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { changeConversation, type Conversation } from '../lib/chatModel';
import { fakeTimersInEachTest, timers } from '../testing/chatDeps';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createChatPersistence, SAVE_DELAY_MS, SAVE_TOASTS, type SavedChatsState } from './chatPersistence';

// The saving part alone, over a store that holds only the conversations: any change to them,
// whoever makes it, is what gets saved.
function harness(inShell = true): { bridge: ScriptedBridge; store: StoreApi<SavedChatsState> } {
  const bridge = new ScriptedBridge();
  const deps = { ...bridge.deps(), inShell: () => inShell, log: () => undefined, ...timers };
  const store = createStore<SavedChatsState>()((_set, _get, api) => ({
    conversations: [],
    activeConversationId: null,
    ...createChatPersistence(deps, api),
  }));
  return { bridge, store };
}

function conversations(n: number, prefix = 'c'): Conversation[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `${prefix}${i}`,
    title: `Chat ${i}`,
    createdAt: new Date(2026, 0, 1, 0, i).toISOString(),
    workspaceId: null,
    messages: [{ id: `m${i}`, role: 'user' as const, content: `hello ${i}`, createdAt: '2026-01-01T00:00:00.000Z' }],
  }));
}

function add(store: StoreApi<SavedChatsState>, conversation: Conversation): void {
  store.setState((s) => ({ conversations: [conversation, ...s.conversations] }));
}

function savedIds(bridge: ScriptedBridge): string[] {
  const saved = JSON.parse(String(bridge.callsOf('save_chats').at(-1)?.dataJson)) as { conversations: Conversation[] };
  return saved.conversations.map((c) => c.id);
}

fakeTimersInEachTest();

describe('saving the conversations', () => {
  it('saves every conversation after a change, not only the newest fifty', async () => {
    const { bridge, store } = harness();
    bridge.on('load_chats', { status: 'loaded', data: JSON.stringify({ conversations: conversations(51), activeConversationId: 'c50' }) });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    expect(store.getState().conversations).toHaveLength(51);
    expect(store.getState().activeConversationId).toBe('c50');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    const afterLoad = bridge.callsOf('save_chats').length;

    store.setState((s) => ({ conversations: changeConversation(s.conversations, 'c0', (c) => ({ ...c, title: 'Renamed' })) }));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1);
    expect(bridge.callsOf('save_chats')).toHaveLength(afterLoad);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    const saved = JSON.parse(String(bridge.callsOf('save_chats').at(-1)?.dataJson)) as { conversations: Conversation[]; activeConversationId: string };
    expect(saved.conversations.map((c) => c.id)).toEqual(conversations(51).map((c) => c.id));
    expect(saved.conversations[0]?.title).toBe('Renamed');
    expect(saved.activeConversationId).toBe('c50');
  });

  it('keeps what is in memory and adds the saved conversations after it', async () => {
    const { bridge, store } = harness();
    add(store, conversations(1, 'new')[0]!);
    bridge.on('load_chats', { status: 'loaded', data: JSON.stringify({ conversations: conversations(2), activeConversationId: 'c1' }) });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    expect(store.getState().conversations.map((c) => c.id)).toEqual(['new0', 'c0', 'c1']);
    expect(store.getState().activeConversationId).toBe('c1');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(savedIds(bridge)).toEqual(['new0', 'c0', 'c1']);
  });

  it('a change still waiting for its delay is saved at once when the page closes', async () => {
    const { bridge, store } = harness();
    bridge.on('load_chats', { status: 'missing' });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    // Nothing was in memory before the load: what was read is not written back.
    expect(bridge.callsOf('save_chats')).toHaveLength(0);

    add(store, conversations(1)[0]!);
    await store.getState().flushChatSave();
    expect(bridge.callsOf('save_chats')).toHaveLength(1);
    expect(savedIds(bridge)).toEqual(['c0']);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(bridge.callsOf('save_chats')).toHaveLength(1);
  });

  it('sends a conversation change once, and nothing for a switch or an unchanged text', async () => {
    const { bridge, store } = harness();
    bridge.on('load_chats', { status: 'loaded', data: JSON.stringify({ conversations: conversations(3), activeConversationId: 'c0' }) });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(bridge.callsOf('save_chats')).toHaveLength(0);

    // Switching conversations changes no conversation.
    store.setState({ activeConversationId: 'c2' });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(bridge.callsOf('save_chats')).toHaveLength(0);

    // Two changes within the delay: one save, with both.
    store.setState((s) => ({ conversations: changeConversation(s.conversations, 'c1', (c) => ({ ...c, title: 'One' })) }));
    store.setState((s) => ({ conversations: changeConversation(s.conversations, 'c2', (c) => ({ ...c, title: 'Two' })) }));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(bridge.callsOf('save_chats')).toHaveLength(1);
    const saved = JSON.parse(String(bridge.callsOf('save_chats')[0]?.dataJson)) as { conversations: Conversation[]; activeConversationId: string };
    expect(saved.conversations.map((c) => c.title)).toEqual(['Chat 0', 'One', 'Two']);
    expect(saved.activeConversationId).toBe('c2');

    // A new record with the same content: the text is the same, so nothing goes out.
    store.setState((s) => ({ conversations: s.conversations.map((c) => ({ ...c })) }));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(bridge.callsOf('save_chats')).toHaveLength(1);
  });

  it('a failing save shows its toast once per page and keeps trying', async () => {
    const { bridge, store } = harness();
    bridge.on('load_chats', { status: 'missing' });
    bridge.on('save_chats', ScriptedBridge.fail('disk full'));
    await store.getState().loadChats();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    add(store, conversations(1)[0]!);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    add(store, conversations(1, 'd')[0]!);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(bridge.callsOf('save_chats')).toHaveLength(2);
    expect(bridge.toasts).toEqual([{ message: SAVE_TOASTS.saveFailed('disk full'), type: 'error', duration: 15000 }]);
  });
});

describe('a chat file that cannot be read', () => {
  it('keeps saving off, says so once, and is read again on the next change', async () => {
    const { bridge, store } = harness();
    bridge.once('load_chats', { status: 'unreadable', reason: 'Is a directory', backup: null });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    expect(store.getState().savingEnabled).toBe(false);
    expect(bridge.toasts).toEqual([{ message: SAVE_TOASTS.unreadable('Is a directory', null), type: 'error', duration: 30000 }]);
    expect(bridge.toasts[0]?.message).toContain('The file was left untouched.');

    bridge.once('load_chats', { status: 'unreadable', reason: 'Is a directory', backup: null });
    add(store, conversations(1, 'a')[0]!);
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.callsOf('load_chats')).toHaveLength(2);
    expect(bridge.callsOf('save_chats')).toHaveLength(0);
    expect(bridge.toasts).toHaveLength(1);

    bridge.once('load_chats', { status: 'loaded', data: JSON.stringify({ conversations: conversations(1) }) });
    add(store, conversations(1, 'b')[0]!);
    await settle();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(store.getState().savingEnabled).toBe(true);
    expect(store.getState().conversations.map((c) => c.id)).toEqual(['b0', 'a0', 'c0']);
    expect(bridge.toasts.at(-1)).toEqual({ message: SAVE_TOASTS.readAgain, type: 'success', duration: 6000 });
    expect(bridge.callsOf('save_chats')).toHaveLength(1);
  });

  it('a recovered file warns with where the old one went, and saving starts', async () => {
    const { bridge, store } = harness();
    bridge.on('load_chats', { status: 'recovered', reason: 'not JSON', backup: '/data/chats.corrupt-1.json', data: null });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    expect(bridge.toasts[0]?.message).toBe(
      'Your saved chats file could not be read (not JSON). QIR kept the old file at /data/chats.corrupt-1.json and started a new chat history; new chats will be saved.',
    );
    expect(store.getState().savingEnabled).toBe(true);
  });

  it('a load that fails as a call is unreadable in the shell, and only not yet loaded in the browser preview', async () => {
    for (const inShell of [true, false]) {
      const { bridge, store } = harness(inShell);
      bridge.on('load_chats', ScriptedBridge.fail('The back end could not be reached'));
      bridge.on('save_chats', null);
      await store.getState().loadChats();
      add(store, conversations(1)[0]!);
      await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
      expect(store.getState().savingEnabled).toBe(false);
      expect(bridge.callsOf('save_chats')).toHaveLength(0);
      // Only a file known to be unreadable is asked for again on the next change.
      expect(bridge.callsOf('load_chats')).toHaveLength(inShell ? 2 : 1);
      expect(bridge.toasts.map((t) => t.message)).toEqual(inShell ? [SAVE_TOASTS.unreadable('The back end could not be reached', null)] : []);
    }
  });
});
