import { describe, expect, it } from 'vitest';
import type { Conversation } from './chatModel';
import { conversationTree, emptyTreeText, type TreeOptions } from './conversationTree';

function conversation(id: string, fields: Partial<Conversation> = {}): Conversation {
  return { id, title: id, createdAt: `2026-01-0${id.length}T00:00:00Z`, workspaceId: null, messages: [], ...fields };
}

const OPTIONS: TreeOptions = { showArchived: false, showEmpty: true, sortBy: 'recent', query: '', hiddenIds: new Set() };
const WORKSPACES = [
  { id: 'w1', name: 'Site', lastOpened: '2026-01-01', hidden: false },
  { id: 'w2', name: 'Hidden', lastOpened: '2026-01-05', hidden: true },
  { id: 'w3', name: 'App', lastOpened: '2026-01-03', hidden: false },
];

describe('the conversation tree', () => {
  it('groups by visible workspace, newest opened first, with loose and orphaned chats last', () => {
    const list = [
      conversation('a', { workspaceId: 'w1' }),
      conversation('b', { workspaceId: 'gone' }),
      conversation('c', { workspaceId: 'w2' }),
      conversation('d'),
    ];
    const groups = conversationTree(list, WORKSPACES, OPTIONS);
    expect(groups.map((g) => [g.name, g.conversations.map((c) => c.id)])).toEqual([
      ['App', []],
      ['Site', ['a']],
      ['Recent conversations', ['b', 'd']],
    ]);
    expect(conversationTree(list, WORKSPACES, { ...OPTIONS, showEmpty: false }).map((g) => g.name)).toEqual(['Site', 'Recent conversations']);
  });

  it('puts pinned chats first, then the most recent, and sorts by name on request', () => {
    const list = [
      conversation('old', { createdAt: '2026-01-01T00:00:00Z', title: 'Zeta' }),
      conversation('new', { createdAt: '2026-01-09T00:00:00Z', title: 'Alpha' }),
      conversation('pin', { createdAt: '2025-01-01T00:00:00Z', title: 'Middle', pinned: true }),
    ];
    expect(conversationTree(list, [], OPTIONS)[0]?.conversations.map((c) => c.id)).toEqual(['pin', 'new', 'old']);
    expect(conversationTree(list, [], { ...OPTIONS, sortBy: 'name' })[0]?.conversations.map((c) => c.title)).toEqual(['Middle', 'Alpha', 'Zeta']);
  });

  it('finds by title or message text, shows archived chats only on request, hides pending deletions', () => {
    const list = [
      conversation('a', { title: 'Invoices', archivedAt: '2026-01-01' }),
      conversation('b', { messages: [{ id: 'm', role: 'user', content: 'The INVOICE run', createdAt: '' }] }),
      conversation('c', { title: 'invoice draft' }),
    ];
    const find = (extra: Partial<TreeOptions>) => conversationTree(list, [], { ...OPTIONS, query: 'invoice', ...extra }).flatMap((g) => g.conversations.map((c) => c.id));
    expect(find({})).toEqual(expect.arrayContaining(['b', 'c']));
    expect(find({})).toHaveLength(2);
    expect(find({ showArchived: true })).toEqual(['a']);
    expect(find({ hiddenIds: new Set(['c']) })).toEqual(['b']);
  });

  it('says the tree is empty only when it shows nothing, and "No projects yet." only without a project', () => {
    const chat = [conversation('a', { workspaceId: 'w1' })];
    const cases: [string, Conversation[], typeof WORKSPACES, Partial<TreeOptions>, string | null][] = [
      ['nothing at all', [], [], {}, 'No projects yet.'],
      ['empty projects shown', [], WORKSPACES, {}, null],
      ['empty projects hidden', [], WORKSPACES, { showEmpty: false }, 'No projects yet.'],
      ['a conversation', chat, WORKSPACES, {}, null],
      ['a search that finds nothing', chat, WORKSPACES, { query: 'zzz' }, 'No matching conversations.'],
      ['archive with nothing archived', chat, WORKSPACES, { showArchived: true }, 'No archived conversations.'],
    ];
    for (const [name, list, workspaces, extra, text] of cases) {
      const options = { ...OPTIONS, ...extra };
      expect(emptyTreeText(conversationTree(list, workspaces, options), options), name).toBe(text);
    }
  });
});
