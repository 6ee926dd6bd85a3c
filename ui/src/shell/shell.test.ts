import { describe, expect, it } from 'vitest';
import { firstStackLine } from './ErrorBoundary';
import { firstRunDone } from './firstRun';
import { stepItem } from './PreviewMenuBar';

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
