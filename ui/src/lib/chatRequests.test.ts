import { describe, expect, it } from 'vitest';
import type { Attachment, Conversation, Message } from './chatModel';
import { analysedTier, councilFallback, cutBefore, failedTurn, isCouncilTurn, singleTurnRequest, tierCheck, turnArgs, turnEngine, type SingleTurn } from './chatRequests';
import type { FailureReport } from './failureReport';

const image: Attachment = { type: 'image', name: 'a.png', mediaType: 'image/png', data: 'QUJD' };
const sent = [{ type: 'image', name: 'a.png', media_type: 'image/png', data: 'QUJD' }];

describe('how a turn picks its tier and engine', () => {
  it('keeps a council to messages without attachments', () => {
    expect(isCouncilTurn(true, [])).toBe(true);
    expect(isCouncilTurn(true, [image])).toBe(false);
    expect(isCouncilTurn(false, [])).toBe(false);
  });

  it.each([
    ['a council', true, 'ollama', [], 'none'],
    ['a command-line engine, even with attachments', false, 'claude', [image], 'none'],
    ['attachments for the built-in engine', false, 'ollama', [image], 'cloud-key'],
    ['a plain message', false, 'ollama', [], 'analyze'],
  ] as const)('%s: %s', (_name, council, engine, attachments, check) => {
    expect(tierCheck(council, engine, attachments)).toBe(check);
  });

  it.each([
    [{ tier: 'cloud', delegate: true }, { tier: 'cloud', delegate: true }],
    [{ tier: 'cloud' }, { tier: 'cloud', delegate: false }],
    [{ tier: 'Cloud', delegate: 'yes' }, { tier: 'local', delegate: false }],
    [null, { tier: 'local', delegate: false }],
    ['cloud', { tier: 'local', delegate: false }],
  ])('reads the routing answer %j', (answer, read) => {
    expect(analysedTier(answer)).toEqual(read);
  });

  it.each([
    [true, 'claude', 'cloud', 'council'],
    [false, 'codex', 'local', 'codex'],
    [false, 'ollama', 'cloud', 'anthropic'],
    [false, 'ollama', 'local', 'ollama'],
  ] as const)('council %s, engine %s, tier %s: %s answers', (council, engine, tier, answers) => {
    expect(turnEngine(council, engine, tier)).toBe(answers);
  });

  it.each([
    ['gemini', false, 'gemini'],
    ['gemini', true, 'gemini'],
    ['ollama', true, 'anthropic'],
    ['ollama', false, 'ollama'],
  ])('a council too small for %s (cloud key %s) falls back to %s', (engine, key, fallback) => {
    expect(councilFallback(engine, key)).toBe(fallback);
  });
});

describe('the command of a single engine', () => {
  const common = turnArgs({ turnId: 't1', content: 'hi', conversationId: 'c1', history: [], site: null });
  const turn = (patch: Partial<SingleTurn>): SingleTurn => ({ engine: 'ollama', tier: 'local', delegate: false, common, attachments: [], workspaceId: 'w1', model: '', effort: '', ...patch });

  it('sends no site as an empty one', () => {
    expect(common).toEqual({ turnId: 't1', message: 'hi', conversationId: 'c1', history: [], siteDomain: '', siteProducts: [] });
    expect(turnArgs({ turnId: 't', content: 'x', conversationId: 'c', history: [], site: { domain: 'a.example', products: ['crm'] } })).toMatchObject({ siteDomain: 'a.example', siteProducts: ['crm'] });
  });

  it.each([
    ['a command-line engine, automatic', turn({ engine: 'claude', tier: 'cloud', attachments: sent }), 'chat_cli', { ...common, engine: 'claude', model: '', effort: 'auto', attachments: sent, workspaceId: 'w1' }],
    ['a command-line engine with its model', turn({ engine: 'codex', tier: 'cloud', model: 'gpt-5', effort: 'high' }), 'chat_cli', { ...common, engine: 'codex', model: 'gpt-5', effort: 'high', attachments: [], workspaceId: 'w1' }],
    ['a delegated cloud message', turn({ engine: 'anthropic', tier: 'cloud', delegate: true }), 'chat_draft_review', { ...common, providerId: 'anthropic', workspaceId: 'w1' }],
    ['a delegated cloud message with attachments', turn({ engine: 'anthropic', tier: 'cloud', delegate: true, attachments: sent }), 'chat_cloud', { ...common, providerId: 'anthropic', attachments: sent, workspaceId: 'w1' }],
    ['a cloud message', turn({ engine: 'anthropic', tier: 'cloud' }), 'chat_cloud', { ...common, providerId: 'anthropic', attachments: [], workspaceId: 'w1' }],
    ['a local message, delegate or not', turn({ delegate: true, attachments: sent }), 'chat_local', { ...common, attachments: sent, workspaceId: 'w1' }],
  ])('%s', (_name, single, command, args) => {
    expect(singleTurnRequest(single)).toEqual({ command, args });
  });
});

describe('the turn a retry sends again', () => {
  const message = (id: string, role: Message['role'], failure?: Partial<FailureReport>): Message => ({
    id,
    role,
    content: id,
    createdAt: '2026-01-01T00:00:00Z',
    ...(failure ? { failure: failure as FailureReport } : {}),
  });
  const conversation = (id: string, messages: Message[]): Conversation => ({ id, title: id, messages, createdAt: '2026-01-01T00:00:00Z', workspaceId: null });
  const chats = [
    conversation('c1', [message('q0', 'user'), message('a0', 'assistant')]),
    conversation('c2', [message('q1', 'user'), message('f1', 'assistant', { requestMessageId: 'q1' }), message('f2', 'assistant', { requestMessageId: 'gone' })]),
  ];

  it('finds the failure in whichever conversation holds it, with the request it names', () => {
    expect(failedTurn(chats, 'f1')).toEqual({ conversation: chats[1], report: { requestMessageId: 'q1' }, request: chats[1]?.messages[0] });
    expect(failedTurn(chats, 'f2')?.request).toBeUndefined();
    expect(failedTurn(chats, 'a0')).toBeNull();
    expect(failedTurn(chats, 'nowhere')).toBeNull();
  });

  it('cuts the conversation before the request, and leaves it whole without one', () => {
    const [first, second] = chats as [Conversation, Conversation];
    expect(cutBefore(second, 'q1').messages).toEqual([]);
    expect(cutBefore(second, 'f1').messages.map((m) => m.id)).toEqual(['q1']);
    expect(cutBefore(first, 'gone')).toBe(first);
  });
});
