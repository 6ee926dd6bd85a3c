import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NewToast } from '../platform/notices';
import { chatDeps, type ChatSettings } from '../testing/chatDeps';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createChatStore, TOASTS, type ChatDeps, type ChatStore } from './chat';
import { savedForm, type Conversation } from '../lib/chatModel';

interface Harness {
  bridge: ScriptedBridge;
  store: ChatStore;
  toasts: NewToast[];
  modes: ChatSettings;
}

function harness(overrides: Partial<ChatDeps> = {}): Harness {
  const bridge = new ScriptedBridge();
  const modes: ChatSettings = { council: false, background: false, engine: 'ollama', talkMode: false, autoSpeak: false, ttsProvider: 'kokoro' };
  const store = createChatStore(chatDeps(bridge, modes, overrides));
  store.getState().initEvents();
  return { bridge, store, toasts: bridge.toasts, modes };
}

function active(store: ChatStore): Conversation {
  const state = store.getState();
  const conversation = state.conversations.find((c) => c.id === state.activeConversationId);
  if (!conversation) throw new Error('no active conversation');
  return conversation;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('a hosted turn', () => {
  it('streams, records its tool calls and lands as one assistant message', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'cloud', delegate: false });
    let finish: () => void = () => undefined;
    bridge.on('chat_cloud', () => new Promise<void>((resolve) => (finish = resolve)));

    const sending = store.getState().sendMessage('Write the report to notes.md');
    await settle();
    const args = bridge.callsOf('chat_cloud')[0];
    expect(args).toMatchObject({ message: 'Write the report to notes.md', providerId: 'anthropic', history: [], siteDomain: '', workspaceId: 'ws-1' });
    const conversationId = store.getState().activeConversationId;
    expect(args?.conversationId).toBe(conversationId);
    expect(store.getState().isStreaming).toBe(true);

    bridge.emit('chat-stream', { conversation_id: conversationId, content: 'Writing ' });
    bridge.emit('chat-tool-call', { conversation_id: conversationId, tool_name: 'write_file', server_id: 'builtin', input: { path: 'notes.md' } });
    bridge.emit('chat-stream', { conversation_id: 'someone-else', content: 'ignored' });
    expect(store.getState().streamingContent).toBe('Writing ');
    expect(store.getState().pendingToolCalls).toEqual([{ toolName: 'write_file', serverId: 'builtin', input: '{"path":"notes.md"}', status: 'calling' }]);

    bridge.emit('chat-tool-result', { conversation_id: conversationId, tool_name: 'write_file', result: 'ok', is_error: false });
    bridge.emit('chat-stream-done', { conversation_id: conversationId, full_content: 'Writing done.' });
    finish();
    await sending;
    await vi.advanceTimersByTimeAsync(300);

    const messages = active(store).messages;
    expect(messages.map((m) => [m.role, m.content, m.engine, m.llmTier])).toEqual([
      ['user', 'Write the report to notes.md', 'anthropic', 'cloud'],
      ['assistant', 'Writing done.', 'anthropic', 'cloud'],
    ]);
    expect(messages[1]?.toolCalls).toEqual([{ toolName: 'write_file', serverId: 'builtin', input: '{"path":"notes.md"}', status: 'done', result: 'ok', isError: false }]);
    expect(store.getState().isStreaming).toBe(false);
    expect(active(store).title).toBe('Write the report to notes.md');
  });

  it('keeps what streamed when the done event never comes', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', () => {
      bridge.emit('chat-stream', { conversation_id: store.getState().activeConversationId, content: 'Partial answer' });
      return null;
    });
    await store.getState().sendMessage('hi');
    expect(store.getState().isStreaming).toBe(true);
    await vi.advanceTimersByTimeAsync(250);
    expect(store.getState().isStreaming).toBe(false);
    expect(active(store).messages.at(-1)?.content).toBe('Partial answer');
  });

  it('sends the last twenty earlier messages as history', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', (args) => {
      bridge.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: `re: ${String(args.message)}` });
      return null;
    });
    for (let i = 0; i < 12; i++) {
      await store.getState().sendMessage(`m${i}`);
      await vi.advanceTimersByTimeAsync(300);
    }
    const history = bridge.callsOf('chat_local').at(-1)?.history as { role: string; content: string }[];
    expect(history).toHaveLength(20);
    expect(history[0]).toEqual({ role: 'user', content: 'm1', engine: 'ollama' });
    expect(history.at(-1)).toEqual({ role: 'assistant', content: 're: m10', engine: 'ollama' });
  });
});

describe('stopping a turn', () => {
  it('keeps the streamed text with its stopped mark and ignores the late failure', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'cloud' });
    let fail: (e: Error) => void = () => undefined;
    bridge.on('chat_cloud', () => new Promise((_, reject) => (fail = reject)));
    bridge.on('stop_chat_turn', { endedRun: true, stoppedTools: ['run command!'], mayStillFinish: [], refusedOtherCli: false });

    const sending = store.getState().sendMessage('long job');
    await settle();
    const conversationId = store.getState().activeConversationId;
    bridge.emit('chat-stream', { conversation_id: conversationId, content: 'Hello' });
    await store.getState().cancelRequest();
    fail(new Error('turn stopped'));
    await sending;
    await vi.advanceTimersByTimeAsync(300);

    expect(bridge.callsOf('stop_chat_turn')[0]).toMatchObject({ conversationId });
    const messages = active(store).messages;
    expect(messages).toHaveLength(2);
    expect(messages[1]?.content).toBe(
      'Hello\n\n*— stopped*\n\nStopped while running: `run?command?` (anything it had already handed to another app may continue)',
    );
    expect(messages.some((m) => m.failure)).toBe(false);
    expect(store.getState().isStreaming).toBe(false);
  });
});

describe('failures', () => {
  const cases = [
    { text: 'HTTP 429: rate limit exceeded', kind: 'rate-limit', title: 'This engine has reached a usage limit' },
    { text: 'connection refused', kind: 'network', title: 'QIR could not reach the AI service' },
    { text: 'invalid api key sk-ant-abcdefghijklmnop1234', kind: 'authentication', title: 'Built-in (on this computer) needs you to sign in' },
    { text: 'chat_local is not available yet.', kind: 'unknown', title: 'QIR couldn’t finish this response' },
  ];
  it.each(cases)('$text becomes a $kind report that keeps the request', async ({ text, kind, title }) => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', ScriptedBridge.fail(text));
    await store.getState().sendMessage('please answer');
    const [request, report] = active(store).messages;
    expect(request?.content).toBe('please answer');
    expect(report?.failure).toMatchObject({ kind, title, requestMessageId: request?.id, progress: 'none', mode: 'normal' });
    expect(report?.content).toBe(title);
    expect(report?.failure?.diagnostics).not.toContain('sk-ant-abcdefghijklmnop1234');
    expect(store.getState().isStreaming).toBe(false);
  });

  it('a failure of the routing question is reported instead of losing the message', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', ScriptedBridge.fail('analyze_request is not available yet.'));
    await store.getState().sendMessage('route me');
    expect(bridge.callsOf('chat_local')).toHaveLength(0);
    expect(active(store).messages[1]?.failure?.kind).toBe('unknown');
  });

  it('reports partial progress and retries the same request', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'cloud' });
    bridge.once('chat_cloud', () => {
      bridge.emit('chat-tool-call', { conversation_id: store.getState().activeConversationId, tool_name: 'read_file', input: {} });
      throw new Error('socket closed');
    });
    await store.getState().sendMessage('summarise the folder');
    const report = active(store).messages[1];
    expect(report?.failure).toMatchObject({ kind: 'network', progress: 'partial' });

    bridge.on('chat_cloud', (args) => {
      bridge.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: 'Summary.' });
      return null;
    });
    store.getState().retryFailedMessage(report?.id ?? '');
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(bridge.callsOf('chat_cloud')).toHaveLength(2);
    expect(active(store).messages.map((m) => m.content)).toEqual(['summarise the folder', 'Summary.']);
  });

  it('"Continue locally" switches the engine and turns council off', async () => {
    const { bridge, store, modes } = harness();
    modes.engine = 'claude';
    modes.council = true;
    bridge.on('chat_council', ScriptedBridge.fail('council failed: timeout'));
    await store.getState().sendMessage('ask everyone');
    const report = active(store).messages[1];
    expect(report?.failure).toMatchObject({ mode: 'council', engineLabel: 'AI Council', model: 'Multiple engines' });
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', null);
    store.getState().retryFailedMessage(report?.id ?? '', 'ollama');
    await vi.advanceTimersByTimeAsync(1);
    expect(modes).toMatchObject({ engine: 'ollama', council: false, background: false });
    expect(bridge.callsOf('chat_local')[0]?.message).toBe('ask everyone');
  });
});

describe('saving and loading', () => {
  function conversations(n: number): Conversation[] {
    return Array.from({ length: n }, (_, i) => ({
      id: `c${i}`,
      title: `Chat ${i}`,
      createdAt: new Date(2026, 0, 1, 0, i).toISOString(),
      workspaceId: null,
      messages: [{ id: `m${i}`, role: 'user' as const, content: `hello ${i}`, createdAt: '2026-01-01T00:00:00.000Z' }],
    }));
  }

  it('saves every conversation, not only the newest fifty', async () => {
    const { bridge, store } = harness();
    bridge.on('load_chats', { status: 'loaded', data: JSON.stringify({ conversations: conversations(51), activeConversationId: 'c50' }) });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    expect(store.getState().conversations).toHaveLength(51);
    expect(store.getState().activeConversationId).toBe('c50');
    store.getState().renameConversation('c0', 'Renamed');
    await vi.advanceTimersByTimeAsync(400);
    await settle();
    const saved = JSON.parse(String(bridge.callsOf('save_chats').at(-1)?.dataJson)) as { conversations: Conversation[]; activeConversationId: string };
    expect(saved.conversations.map((c) => c.id)).toEqual(conversations(51).map((c) => c.id));
    expect(saved.activeConversationId).toBe('c50');
  });

  it('leaves tool results, attachment data and long council texts out of the file', () => {
    const text = savedForm(
      [
        {
          id: 'a',
          title: 't',
          createdAt: '',
          workspaceId: null,
          messages: [
            {
              id: 'm',
              role: 'assistant',
              content: 'x',
              createdAt: '',
              toolCalls: [{ toolName: 'read_file', serverId: '', input: '{}', status: 'done', result: 'secret contents', isError: false }],
              attachments: [{ type: 'image', name: 'a.png', mediaType: 'image/png', data: 'AAAA' }],
              council: [{ engine: 'claude', label: 'Claude', round: 1, content: 'y'.repeat(5000), failed: false }],
            },
          ],
        },
      ],
      'gone',
    );
    const saved = JSON.parse(text) as { conversations: Conversation[]; activeConversationId?: string };
    const message = saved.conversations[0]?.messages[0];
    expect(message?.toolCalls?.[0]).not.toHaveProperty('result');
    expect(message?.attachments?.[0]?.data).toBe('');
    expect(message?.council?.[0]?.content).toHaveLength(4000);
    expect(saved).not.toHaveProperty('activeConversationId');
  });

  it('an unreadable file keeps saving off, says so once, and is read again on the next change', async () => {
    const { bridge, store, toasts } = harness();
    bridge.once('load_chats', { status: 'unreadable', reason: 'Is a directory', backup: null });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    expect(store.getState().savingEnabled).toBe(false);
    expect(toasts).toEqual([{ message: TOASTS.unreadable('Is a directory', null), type: 'error', duration: 30000 }]);
    expect(toasts[0]?.message).toContain('The file was left untouched.');

    bridge.once('load_chats', { status: 'unreadable', reason: 'Is a directory', backup: null });
    store.getState().createConversation();
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.callsOf('load_chats')).toHaveLength(2);
    expect(bridge.callsOf('save_chats')).toHaveLength(0);
    expect(toasts).toHaveLength(1);

    bridge.once('load_chats', { status: 'loaded', data: JSON.stringify({ conversations: conversations(1) }) });
    store.getState().createConversation();
    await settle();
    await vi.advanceTimersByTimeAsync(400);
    await settle();
    expect(store.getState().savingEnabled).toBe(true);
    expect(store.getState().conversations).toHaveLength(3);
    expect(toasts.at(-1)).toEqual({ message: TOASTS.readAgain, type: 'success', duration: 6000 });
    expect(bridge.callsOf('save_chats')).toHaveLength(1);
  });

  it('a recovered file warns with where the old one went, and saving starts', async () => {
    const { bridge, store, toasts } = harness();
    bridge.on('load_chats', { status: 'recovered', reason: 'not JSON', backup: '/data/chats.corrupt-1.json', data: null });
    bridge.on('save_chats', null);
    await store.getState().loadChats();
    expect(toasts[0]?.message).toBe(
      'Your saved chats file could not be read (not JSON). QIR kept the old file at /data/chats.corrupt-1.json and started a new chat history; new chats will be saved.',
    );
    expect(store.getState().savingEnabled).toBe(true);
  });

  it('a failing save shows its toast once per page and keeps trying', async () => {
    const { bridge, store, toasts } = harness();
    bridge.on('load_chats', { status: 'missing' });
    bridge.on('save_chats', ScriptedBridge.fail('disk full'));
    await store.getState().loadChats();
    await vi.advanceTimersByTimeAsync(400);
    store.getState().createConversation();
    await vi.advanceTimersByTimeAsync(400);
    await settle();
    expect(bridge.callsOf('save_chats').length).toBeGreaterThanOrEqual(2);
    expect(toasts).toEqual([{ message: TOASTS.saveFailed('disk full'), type: 'error', duration: 15000 }]);
  });
});

describe('conversation operations', () => {
  it('titles with the first fifty characters, never splitting a surrogate pair', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', null);
    await store.getState().sendMessage('a'.repeat(80));
    expect(active(store).title).toBe('a'.repeat(50));
    store.getState().clearConversation();
    await store.getState().sendMessage(`${'b'.repeat(49)}😀 tail`);
    expect(active(store).title).toBe('b'.repeat(49));
  });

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

  it('a pack phrase is answered locally and never reaches an engine', async () => {
    const { bridge, store } = harness({ packPhrase: async (t) => (t === 'list packs' ? 'No QIR packs available.' : null) });
    await store.getState().sendMessage('list packs');
    expect(bridge.callsOf('analyze_request')).toHaveLength(0);
    expect(active(store).messages.map((m) => [m.content, m.engine, m.shortcut])).toEqual([
      ['list packs', 'qir', true],
      ['No QIR packs available.', 'qir', true],
    ]);
  });

  it('an image asks once where to go while a hosted key exists, and the answer is remembered', async () => {
    const { bridge, store } = harness();
    bridge.on('cloud_key_available', true);
    bridge.on('chat_cloud', null);
    const image = { type: 'image' as const, name: 'a.png', mediaType: 'image/png', data: 'AAAA' };
    await store.getState().sendMessage('what is this', [image]);
    expect(store.getState().attachmentConsentRequest).toMatchObject({ content: 'what is this' });
    store.getState().resolveAttachmentRouting('cloud');
    await settle();
    expect(bridge.callsOf('chat_cloud')[0]?.attachments).toEqual([{ type: 'image', name: 'a.png', media_type: 'image/png', data: 'AAAA' }]);
    await vi.advanceTimersByTimeAsync(300);
    await store.getState().sendMessage('and this', [image]);
    expect(store.getState().attachmentConsentRequest).toBeNull();
    expect(bridge.callsOf('chat_cloud')).toHaveLength(2);
  });
});
