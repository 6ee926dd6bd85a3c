import { describe, expect, it } from 'vitest';
import { firstStackLine } from './ErrorBoundary';
import { firstRunDone } from './firstRun';
import { stepItem } from './PreviewMenuBar';
import { inlinePieces } from '../lib/inlineText';
import { connectionsTab } from './routes';
import { tabKeyTarget } from './Tabs';
import { menuPosition } from './usePopover';

describe('first run', () => {
  const engine = (installed: boolean, running: boolean, names: string[]) => ({ installed, running, models: names.map((name) => ({ name })), selected_model: null });
  it.each([
    ['set-up completed once', true, [{ ready: false }], engine(false, false, []), true],
    ['everything ready', false, [{ ready: true }], engine(true, true, ['qwen3:8b']), true],
    ['no speech models to wait for', false, [], engine(true, true, ['qwen3:4b']), true],
    ['a speech model missing', false, [{ ready: true }, { ready: false }], engine(true, true, ['qwen3:8b']), false],
    ['engine not running', false, [{ ready: true }], engine(true, false, ['qwen3:8b']), false],
    ['no qwen3 model', false, [{ ready: true }], engine(true, true, ['llama3:8b', 'qwen2.5:7b']), false],
  ] as const)('%s', (_name, setupComplete, speech, status, done) => {
    expect(firstRunDone(setupComplete, speech, status)).toBe(done);
  });
});

describe('small helpers of the frame', () => {
  it('names the failing component by the first non-empty stack line', () => {
    expect(firstStackLine('\n   \n    at Dashboard (x.js:1)\n    at App')).toBe('at Dashboard (x.js:1)');
    expect(firstStackLine(undefined)).toBe('');
  });

  it('reads the tab parameters', () => {
    expect(connectionsTab('mcp')).toBe('servers');
    expect(connectionsTab('webhooks')).toBe('webhooks');
    expect(connectionsTab('general')).toBe('servers');
  });

  it('moves through a menu skipping separators, wrapping at both ends', () => {
    const items = [
      { kind: 'item', label: 'a', run: () => {} },
      { kind: 'separator' },
      { kind: 'item', label: 'b', run: () => {} },
    ] as const;
    expect(stepItem([...items], 0, 1)).toBe(2);
    expect(stepItem([...items], 2, 1)).toBe(0);
    expect(stepItem([...items], 0, -1)).toBe(2);
    expect(stepItem([...items], -1, 1)).toBe(0);
    expect(stepItem([...items], 3, -1)).toBe(2);
  });
});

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

describe('tab keys', () => {
  it.each([
    ['ArrowRight', 0, 1],
    ['ArrowRight', 3, 0],
    ['ArrowLeft', 0, 3],
    ['ArrowUp', 2, 1],
    ['ArrowDown', 3, 0],
    ['Home', 2, 0],
    ['End', 1, 3],
    ['Enter', 1, null],
  ] as const)('%s from tab %d of four goes to %j', (key, from, to) => {
    expect(tabKeyTarget(key, from, 4)).toBe(to);
  });
});

describe('where a rail menu opens', () => {
  it.each([
    // Beside the button, level with its top.
    [{ top: 100, right: 200 }, 1280, 900, { left: 205, top: 100 }],
    // Pushed in from the right and bottom edges.
    [{ top: 800, right: 1200 }, 1280, 900, { left: 1280 - 228 - 8, top: 900 - 340 - 8 }],
    // A window smaller than the menu keeps it 8 px from the top left.
    [{ top: 50, right: 20 }, 200, 300, { left: 8, top: 8 }],
  ])('button %j in %d × %d', (button, width, height, place) => {
    expect(menuPosition(button, { width: 228, height: 340 }, width, height)).toEqual(place);
  });
});
