import { BridgeError } from '../platform/bridge';
import { describe, expect, it, vi } from 'vitest';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { NEW_CHAT_TITLE, type Conversation } from '../lib/chatModel';
import { activeConversation as active, chatDeps, type ChatSettings, fakeTimersInEachTest } from '../testing/chatDeps';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import type { ChatDeps } from './chat';
import type { SpeechHooks } from './chatReadAloud';
import { createChatTurns, RETRY_TOASTS, type TurnState } from './chatTurns';

interface Harness {
  bridge: ScriptedBridge;
  store: StoreApi<TurnState>;
  modes: ChatSettings;
  /** What the turn told the speech, in order. */
  speech: string[];
}

// The turn part alone, over a store that holds the conversations it writes to; a new
// conversation belongs to the active workspace, as the chat store's own would.
function harness(overrides: Partial<ChatDeps> = {}): Harness {
  const bridge = new ScriptedBridge();
  const modes: ChatSettings = { council: false, background: false, engine: 'ollama', talkMode: false, autoSpeak: false, ttsProvider: 'kokoro' };
  const speech: string[] = [];
  const hooks: SpeechHooks = {
    stop: () => speech.push('stop'),
    turnStarted: () => speech.push('turn started'),
    streamed: (full) => speech.push(`streamed ${full}`),
    answered: (full) => speech.push(`answered ${full}`),
  };
  let made = 0;
  const store = createStore<TurnState>()((set, _get, api) => {
    const createConversation = (): string => {
      const id = `conversation-${++made}`;
      const conversation: Conversation = { id, title: NEW_CHAT_TITLE, messages: [], createdAt: '', workspaceId: 'ws-1' };
      set((state) => ({ conversations: [conversation, ...state.conversations], activeConversationId: id }));
      return id;
    };
    const turns = createChatTurns(chatDeps(bridge, modes, overrides), api, { createConversation, workspaceJoined: () => null, speech: hooks });
    return { conversations: [], activeConversationId: null, ...turns.state };
  });
  store.getState().initEvents();
  return { bridge, store, modes, speech };
}

fakeTimersInEachTest();

describe('a hosted turn', () => {
  it('fetches the reply so far after the event stream reopens, and continues it without repeats', async () => {
    const reconnects: (() => void)[] = [];
    const onReconnect = (handler: () => void) => {
      reconnects.push(handler);
      return () => undefined;
    };
    const { bridge, store } = harness({ onReconnect });
    bridge.on('analyze_request', { tier: 'cloud', delegate: false });
    let finish: () => void = () => undefined;
    bridge.on('chat_cloud', () => new Promise<void>((resolve) => (finish = resolve)));
    bridge.on('resume_chat_stream', { streaming: true });

    // No turn runs: a reopened stream asks for nothing.
    for (const handler of reconnects) handler();
    expect(bridge.callsOf('resume_chat_stream')).toEqual([]);

    const sending = store.getState().sendMessage('Tell me a story');
    await settle();
    const conversationId = store.getState().activeConversationId;
    bridge.emit('chat-stream', { conversation_id: conversationId, content: 'Once ' });
    // The stream dropped here: "upon a " was streamed while the page was away.
    for (const handler of reconnects) handler();
    await settle();
    expect(bridge.callsOf('resume_chat_stream')).toEqual([{ conversationId }]);
    // A piece the new stream carried before the reply so far is part of it: the whole text replaces it.
    bridge.emit('chat-stream', { conversation_id: conversationId, content: 'time' });
    bridge.emit('chat-stream-resume', { conversation_id: 'someone-else', content: 'other text' });
    bridge.emit('chat-stream-resume', { conversation_id: conversationId, content: 'Once upon a time' });
    bridge.emit('chat-stream', { conversation_id: conversationId, content: ', there was' });
    expect(store.getState().streamingContent).toBe('Once upon a time, there was');

    bridge.emit('chat-stream-done', { conversation_id: conversationId, full_content: 'Once upon a time, there was' });
    finish();
    await sending;
    await vi.advanceTimersByTimeAsync(300);
    expect(active(store).messages.map((m) => m.content)).toEqual(['Tell me a story', 'Once upon a time, there was']);
  });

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
    { text: 'chat_local is not available yet.', kind: 'local-engine-down', title: 'The local engine is not available' },
    { text: 'API request failed: HTTP 529: overloaded_error: Overloaded', kind: 'provider-status', title: 'The AI provider answered with an error (HTTP 529)' },
    { text: "API request failed: Couldn't resolve host name", kind: 'network', title: 'QIR could not reach the AI provider' },
    { text: 'Ollama request failed: Couldn\'t connect to server', kind: 'local-engine-down', title: 'The local engine is not running' },
    {
      text: 'Monthly AI budget reached: $5.00 of $5.00 spent this month. Raise or clear the cap in Settings to continue.',
      kind: 'budget',
      title: 'The monthly AI budget is used up',
    },
    { text: 'something nobody foresaw', kind: 'unknown', title: 'QIR couldn’t finish this response' },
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

  it('says the cause and the remedy: the provider\'s own words, the back end itself', async () => {
    const { bridge, store } = harness();
    bridge.on('analyze_request', { tier: 'cloud' });
    bridge.once('chat_cloud', ScriptedBridge.fail('API request failed: HTTP 529: overloaded_error: Overloaded'));
    await store.getState().sendMessage('first');
    expect(active(store).messages[1]?.failure?.summary).toMatch(/“overloaded_error: Overloaded”.*overloaded right now.*Retry/);

    bridge.once('chat_cloud', () => {
      throw new BridgeError('The back end could not be reached: Failed to fetch', 0);
    });
    await store.getState().sendMessage('second');
    const report = active(store).messages[3]?.failure;
    expect(report).toMatchObject({ kind: 'backend', title: "QIR's back end is not reachable" });
    expect(report?.summary).toMatch(/not the AI service/);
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

  it('a council turn takes its roster from the engine records of the drafting phase', async () => {
    const { bridge, store, modes } = harness();
    modes.engine = 'claude';
    modes.council = true;
    let finish: () => void = () => undefined;
    bridge.on('chat_council', () => new Promise<void>((resolve) => (finish = resolve)));
    const sending = store.getState().sendMessage('ask everyone');
    await settle();
    const conversationId = store.getState().activeConversationId;
    bridge.emit('council-phase', { conversation_id: conversationId, phase: 'drafting', engines: [{ engine: 'anthropic', label: 'Claude (Anthropic)' }, { engine: 'claude', label: 'Claude Code' }] });
    bridge.emit('council-contribution', { conversation_id: conversationId, engine: 'claude', label: 'Claude Code', round: 1, content: 'Draft', failed: false });
    expect(store.getState().councilRoster).toEqual(['anthropic', 'claude']);
    expect(store.getState().pendingCouncil).toMatchObject([{ engine: 'claude', round: 1, content: 'Draft', failed: false }]);
    finish();
    await sending;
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

describe('a request whose file data is gone', () => {
  // After a reload the saved chats hold attachments without their data.
  async function failedWithExpiredFile(): Promise<Harness & { failureId: string }> {
    const h = harness();
    h.bridge.on('cloud_key_available', false);
    h.bridge.on('chat_local', ScriptedBridge.fail('connection refused'));
    const image = { type: 'image' as const, name: 'a.png', mediaType: 'image/png', data: 'AAAA' };
    await h.store.getState().sendMessage('see the file', [image]);
    h.store.setState((state) => ({
      conversations: state.conversations.map((c) => ({ ...c, messages: c.messages.map((m) => (m.attachments ? { ...m, attachments: m.attachments.map((a) => ({ ...a, data: '' })) } : m)) })),
    }));
    const failure = active(h.store).messages.find((m) => m.failure);
    if (!failure) throw new Error('no failure report');
    return { ...h, failureId: failure.id };
  }

  it.each([
    ['retrying', (store: StoreApi<TurnState>, id: string) => store.getState().retryFailedMessage(id), { message: RETRY_TOASTS.lostFiles, type: 'warning', duration: 6500 }],
    ['restoring the draft', (store: StoreApi<TurnState>, id: string) => store.getState().restoreFailedMessageDraft(id), { message: RETRY_TOASTS.partlyRestored, type: 'warning', duration: 5500 }],
  ])('%s puts the text back without the lost file and sends nothing', async (_name, act, toast) => {
    const { bridge, store, failureId } = await failedWithExpiredFile();
    act(store, failureId);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf('chat_local')).toHaveLength(1);
    expect(active(store).messages).toEqual([]);
    expect(store.getState().restoredDraft).toEqual({ content: 'see the file', attachments: [] });
    expect(bridge.toasts).toEqual([toast]);
  });
});

describe('answers that never reach an engine', () => {
  it('a pack phrase is answered locally and never reaches an engine', async () => {
    const { bridge, store } = harness({ packPhrase: async (t) => (t === 'list packs' ? 'No QIR packs available.' : null) });
    await store.getState().sendMessage('list packs');
    expect(bridge.callsOf('analyze_request')).toHaveLength(0);
    expect(active(store).messages.map((m) => [m.content, m.engine, m.shortcut])).toEqual([
      ['list packs', 'qir', true],
      ['No QIR packs available.', 'qir', true],
    ]);
  });
});

describe('attachments', () => {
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

describe('what a turn tells the speech', () => {
  it('stops it on sending, starts it afresh, and feeds it the stream and the finished answer', async () => {
    const { bridge, store, speech } = harness();
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', (args) => {
      bridge.emit('chat-stream', { conversation_id: args.conversationId, content: 'Hello. ' });
      bridge.emit('chat-stream', { conversation_id: args.conversationId, content: 'Bye.' });
      bridge.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: 'Hello. Bye.' });
      return null;
    });
    await store.getState().sendMessage('hi');
    expect(speech).toEqual(['stop', 'turn started', 'streamed Hello. ', 'streamed Hello. Bye.', 'answered Hello. Bye.']);
  });

  it('an answer that lands in a conversation no longer shown is kept but not spoken', async () => {
    const { bridge, store, speech } = harness();
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', () => new Promise(() => undefined));
    void store.getState().sendMessage('hi');
    await settle();
    const conversationId = store.getState().activeConversationId;
    store.setState({ activeConversationId: null });
    bridge.emit('chat-stream-done', { conversation_id: conversationId, full_content: 'Answer.' });
    expect(store.getState().conversations.find((c) => c.id === conversationId)?.messages.map((m) => m.content)).toEqual(['hi', 'Answer.']);
    expect(speech).toEqual(['stop', 'turn started']);
  });
});
