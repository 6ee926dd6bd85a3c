import { describe, expect, it } from 'vitest';
import { firstStackLine } from './ErrorBoundary';
import { stepItem } from './PreviewMenuBar';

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
