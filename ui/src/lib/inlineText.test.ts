import { describe, expect, it } from 'vitest';
import { inlinePieces } from './inlineText';

describe('inline text', () => {
  it.each([
    ['plain', [{ kind: 'text', text: 'plain' }]],
    [
      'run `npm ci` then **build** it *now*',
      [
        { kind: 'text', text: 'run ' },
        { kind: 'code', text: 'npm ci' },
        { kind: 'text', text: ' then ' },
        { kind: 'strong', text: 'build' },
        { kind: 'text', text: ' it ' },
        { kind: 'em', text: 'now' },
      ],
    ],
    ['`**not bold**`', [{ kind: 'code', text: '**not bold**' }]],
    ['a * b * c', [{ kind: 'text', text: 'a ' }, { kind: 'em', text: ' b ' }, { kind: 'text', text: ' c' }]],
    ['unclosed `tick and **star', [{ kind: 'text', text: 'unclosed `tick and **star' }]],
  ])('%j', (text, pieces) => {
    expect(inlinePieces(text)).toEqual(pieces);
  });
});
