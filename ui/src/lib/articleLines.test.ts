import { describe, expect, it } from 'vitest';
import { articleBlocks, sectionHeadings } from './articleLines';

describe('the article line format', () => {
  it.each([
    ['', [{ kind: 'spacer' }]],
    ['   ', [{ kind: 'spacer' }]],
    ['• Keep it short', [{ kind: 'bullet', pieces: [{ kind: 'text', text: 'Keep it short' }] }]],
    ['  • trimmed first  ', [{ kind: 'bullet', pieces: [{ kind: 'text', text: 'trimmed first' }] }]],
    ['•no space is a paragraph', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: '•no space is a paragraph' }] }]],
    ['12. Twelfth step', [{ kind: 'numbered', number: '12', pieces: [{ kind: 'text', text: 'Twelfth step' }] }]],
    ['3.\tTabbed', [{ kind: 'numbered', number: '3', pieces: [{ kind: 'text', text: 'Tabbed' }] }]],
    ['3.5 is a number, not an item', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: '3.5 is a number, not an item' }] }]],
    ['Plain words.', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: 'Plain words.' }] }]],
    [
      'Run `ollama serve`, then **Retry** or *wait*',
      [
        {
          kind: 'paragraph',
          heading: false,
          pieces: [
            { kind: 'text', text: 'Run ' },
            { kind: 'code', text: 'ollama serve' },
            { kind: 'text', text: ', then ' },
            { kind: 'strong', text: 'Retry' },
            { kind: 'text', text: ' or ' },
            { kind: 'em', text: 'wait' },
          ],
        },
      ],
    ],
    ['an *unclosed mark and a `tick', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: 'an *unclosed mark and a `tick' }] }]],
    // The outer mark would hold another's stars: it stays text, the inner one reads.
    ['**bold *inner* bold**', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: '**bold ' }, { kind: 'em', text: 'inner' }, { kind: 'text', text: ' bold**' }] }]],
    ['*a **b** c*', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: '*a ' }, { kind: 'strong', text: 'b' }, { kind: 'text', text: ' c*' }] }]],
    ['`**not bold**`', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'code', text: '**not bold**' }] }]],
    ['**Section heading**', [{ kind: 'paragraph', heading: true, pieces: [{ kind: 'strong', text: 'Section heading' }] }]],
    ['**Strong** then text', [{ kind: 'paragraph', heading: false, pieces: [{ kind: 'strong', text: 'Strong' }, { kind: 'text', text: ' then text' }] }]],
    ['**1. Open the builder**', [{ kind: 'paragraph', heading: true, pieces: [{ kind: 'strong', text: '1. Open the builder' }] }]],
  ])('%j', (line, blocks) => {
    expect(articleBlocks(line)).toEqual(blocks);
  });

  it('marks never cross a line end', () => {
    expect(articleBlocks('**open\nclosed**')).toEqual([
      { kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: '**open' }] },
      { kind: 'paragraph', heading: false, pieces: [{ kind: 'text', text: 'closed**' }] },
    ]);
  });

  it('lists the headings in order, and only whole strong lines', () => {
    expect(sectionHeadings('**One**\ntext **not one**\n\n• **not a bullet heading**\n**Two**')).toEqual(['One', 'Two']);
  });
});
