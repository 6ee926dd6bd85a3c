import { describe, expect, it } from 'vitest';
import { NEW_CHAT_TITLE, newMessage, savedForm, withMessage, type Conversation } from './chatModel';

describe('the saved form', () => {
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
});

describe('adding a message', () => {
  const empty: Conversation = { id: 'c', title: NEW_CHAT_TITLE, messages: [], createdAt: '', workspaceId: null };
  it.each([
    ['the first user message names it by its first fifty characters', [['user', 'a'.repeat(80)]], 'a'.repeat(50)],
    ['never splitting a surrogate pair', [['user', `${'b'.repeat(49)}😀 tail`]], 'b'.repeat(49)],
    ['a first message of the assistant leaves the name', [['assistant', 'Hello']], NEW_CHAT_TITLE],
    ['a later user message leaves the name', [['user', 'first'], ['user', 'second']], 'first'],
  ] as const)('%s', (_name, messages, title) => {
    let conversation = empty;
    for (const [role, content] of messages) conversation = withMessage(conversation, newMessage(role, content));
    expect(conversation.title).toBe(title);
    expect(conversation.messages.map((m) => m.content)).toEqual(messages.map(([, content]) => content));
  });
});
