import { describe, expect, it } from 'vitest';
import {
  adminToolOf,
  cardFields,
  cardTime,
  conversationOf,
  conversationTitle,
  cut,
  isEmptyAnswer,
  listIn,
  MEMORY_CUT,
  memoryBadge,
  memoryOf,
  MESSAGE_CUT,
  outcomeCardOf,
  recalledText,
  relevanceText,
  RISK_BADGES,
  riskBadge,
  statusText,
  statusTone,
  SUMMARY_CUT,
  toolCategories,
  toolShows,
} from './adminRecords';

describe('reading a list out of a reply', () => {
  const list = [{ id: 1 }];
  it.each([
    [null, []],
    [undefined, []],
    [list, list],
    [{ tools: list }, list],
    [{ count: 3, tools: list }, list],
    [{ tools: 'not a list', results: list }, list],
    [{ other: list }, []],
    [{ tools: { id: 1 } }, []],
    ['text', []],
    [7, []],
  ])('%j gives %j', (reply, expected) => {
    expect(listIn(reply, 'tools', 'results')).toEqual(expected);
  });

  it.each([
    [null, true],
    [undefined, true],
    [{}, true],
    [{ a: 1 }, false],
    [[], false],
    ['', false],
    [0, false],
  ])('%j is empty: %j', (value, empty) => {
    expect(isEmptyAnswer(value)).toBe(empty);
  });
});

describe('tools', () => {
  const tool = (name: string, category: string, description = '') => adminToolOf({ name, category, description, risk_level: 'read_only' });

  it('reads a tool and its parameters', () => {
    expect(adminToolOf({ name: 'git.status', description: 'Show', category: 'git', risk_level: 'operational', requires_approval: true, parameters: { properties: { repo: { description: 'Which repository' }, quiet: {} } } })).toEqual({
      name: 'git.status',
      description: 'Show',
      category: 'git',
      riskLevel: 'operational',
      requiresApproval: true,
      parameters: [
        { name: 'repo', description: 'Which repository' },
        { name: 'quiet', description: '' },
      ],
    });
    expect(adminToolOf(null).parameters).toEqual([]);
  });

  it.each([
    ['read_only', 'var(--ok-tint)', 'var(--ok)'],
    ['local_write', 'var(--info-tint)', 'var(--blue-strong)'],
    ['external_send', 'var(--warn-tint)', 'var(--warn)'],
    ['operational', '#FFF1F2', '#E11D48'],
    ['destructive', 'var(--danger-tint)', 'var(--danger)'],
    ['apocalyptic', 'var(--ok-tint)', 'var(--ok)'],
    ['', 'var(--ok-tint)', 'var(--ok)'],
  ])('risk %j has %s on %s', (level, background, color) => {
    expect(riskBadge(level)).toEqual({ background, color });
  });

  it('an unknown level takes the read-only colours', () => {
    expect(riskBadge('unheard_of')).toBe(RISK_BADGES.read_only);
  });

  it('offers the first ten categories alphabetically', () => {
    const names = ['m', 'b', 'k', 'a', 'z', 'c', 'y', 'd', 'x', 'e', 'w', 'b'];
    expect(toolCategories(names.map((c, i) => tool(`t${i}`, c)))).toEqual(['a', 'b', 'c', 'd', 'e', 'k', 'm', 'w', 'x', 'y']);
  });

  it.each([
    [null, '', true],
    ['git', '', true],
    ['db', '', false],
    [null, 'STATUS', true],
    [null, 'working tree', true],
    ['git', 'redis', false],
    [null, '  ', true],
  ])('category %j and search %j shows it: %j', (category, search, shown) => {
    expect(toolShows(tool('git.status', 'git', 'The working tree state'), category, search)).toBe(shown);
  });
});

describe('memories and conversations', () => {
  it.each([
    [500, 500, false],
    [501, 500, true],
    [120, 120, false],
    [121, 120, true],
    [800, 800, false],
    [801, 800, true],
  ])('a text of %i characters cut at %i adds "...": %j', (length, max, added) => {
    const text = 'x'.repeat(length);
    expect(cut(text, max)).toBe(added ? `${'x'.repeat(max)}...` : text);
  });

  it('cuts by characters, never inside one', () => {
    expect(cut('😀'.repeat(3), 2)).toBe('😀😀...');
    expect([MEMORY_CUT, SUMMARY_CUT, MESSAGE_CUT]).toEqual([500, 120, 800]);
  });

  it('reads a memory with its score and recall count', () => {
    const memory = memoryOf({ id: 'm1', category: 'preference', content: 'Tea', relevance_score: 0.876, access_count: 3 });
    expect([relevanceText(memory), recalledText(memory)]).toEqual(['88% relevant', 'recalled 3x']);
    const bare = memoryOf({ id: 'm2', content: 'x', access_count: 0 });
    expect([relevanceText(bare), recalledText(bare)]).toEqual([null, null]);
  });

  it.each([
    ['fact', 'var(--info-tint)'],
    ['preference', 'var(--ok-tint)'],
    ['context', 'var(--warn-tint)'],
    ['instruction', 'var(--violet-tint)'],
    ['gossip', 'var(--info-tint)'],
  ])('a %s memory is drawn on %s', (category, background) => {
    expect(memoryBadge(category).background).toBe(background);
  });

  it.each([
    [{ id: 'abcdef0123456789', title: '' }, 'Conversation abcdef01'],
    [{ id: 'abc' }, 'Conversation abc'],
    [{ id: 'abcdef0123456789', title: 'Pricing talk' }, 'Pricing talk'],
  ])('%j is titled %j', (raw, title) => {
    expect(conversationTitle(conversationOf(raw))).toBe(title);
  });
});

describe('outcome cards', () => {
  it.each([
    ['partially_failed', 'problem'],
    ['blocked', 'problem'],
    ['unverifiable', 'problem'],
    ['planned', 'pending'],
    ['awaiting_approval', 'pending'],
    ['executing', 'pending'],
    ['verified', 'settled'],
    ['executed', 'settled'],
    ['', 'settled'],
  ])('%j reads as %j', (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });

  it('writes the status and the time plainly', () => {
    expect(statusText('awaiting_approval')).toBe('awaiting approval');
    expect(cardTime('2025-03-05T23:30:00.123456+00:00')).toBe('2025-03-05 23:30:00');
  });

  it('lists the nine fields in order, the claim type after the verification', () => {
    const card = outcomeCardOf({ trigger: 'Asked', verification: 'Checked the page', verification_claim: 'observed', cost_estimate: '$0.01' });
    const fields = cardFields(card, [{ id: 'observed', label: 'Observed', definition: 'Read directly.' }]);
    expect(fields.map((field) => field.label)).toEqual(['Trigger', 'Evidence', 'Proposed change', 'Risk', 'Cost', 'Authority', 'Execution', 'Verification', 'Recovery']);
    expect(fields[4]?.value).toBe('$0.01');
    expect(fields[7]).toEqual({ label: 'Verification', value: 'Checked the page', note: 'Observed' });
    expect(cardFields(card, [])[7]).toEqual({ label: 'Verification', value: 'Checked the page' });
  });
});
