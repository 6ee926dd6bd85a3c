import { describe, expect, it } from 'vitest';
import { shownContributions } from './CouncilPanel';

const c = (engine: string, round: number, failed = false) => ({ engine, label: engine, round, content: `${engine} r${round}`, failed });

describe('the council panel', () => {
  it('shows per engine the highest round, unless a failed revision would replace a good draft', () => {
    const shown = shownContributions([c('claude', 1), c('gemini', 1), c('claude', 2), c('gemini', 2, true), c('codex', 1, true), c('codex', 2)]);
    expect(shown.map((x) => [x.engine, x.round, x.failed])).toEqual([
      ['claude', 2, false],
      ['gemini', 1, false],
      ['codex', 2, false],
    ]);
  });
});
