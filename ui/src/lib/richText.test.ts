import { describe, expect, it } from 'vitest';
import { parseBlocks, parseInline } from './richText';

describe('chat text', () => {
  it('reads a table with its alignment, escaped pipes and short rows', () => {
    const blocks = parseBlocks('Intro\n| A | B | C |\n|:--|--:|:-:|\n| 1 | x \\| y |\n\nAfter');
    expect(blocks).toEqual([
      { kind: 'text', text: 'Intro' },
      { kind: 'table', header: ['A', 'B', 'C'], align: ['left', 'right', 'center'], rows: [['1', 'x | y', '']] },
      { kind: 'text', text: '\nAfter' },
    ]);
  });

  it('a table inside a fenced block stays code', () => {
    const blocks = parseBlocks('````md\n| A | B |\n|---|---|\n```\n| 1 | 2 |\n````\ndone');
    expect(blocks).toEqual([
      { kind: 'code', text: '| A | B |\n|---|---|\n```\n| 1 | 2 |' },
      { kind: 'text', text: 'done' },
    ]);
  });

  it('a pipe line without a separator is plain text', () => {
    expect(parseBlocks('a | b\nc | d')).toEqual([{ kind: 'text', text: 'a | b\nc | d' }]);
  });

  it('renders code, strong and emphasis without nesting', () => {
    expect(parseInline('use `a*b*` and **bold** or *soft* ok')).toEqual([
      { kind: 'text', text: 'use ' },
      { kind: 'code', text: 'a*b*' },
      { kind: 'text', text: ' and ' },
      { kind: 'strong', text: 'bold' },
      { kind: 'text', text: ' or ' },
      { kind: 'em', text: 'soft' },
      { kind: 'text', text: ' ok' },
    ]);
  });
});
