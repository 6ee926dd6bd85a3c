import { describe, expect, it } from 'vitest';
import { cropBoxAfter, initialCropBox, MIN_CROP } from './cropBox';

describe('the crop box', () => {
  it('starts inset by a tenth, or whole on an image too small for it', () => {
    expect(initialCropBox(400, 300)).toEqual({ x: 0.1, y: 0.1, width: 0.8, height: 0.8 });
    expect(initialCropBox(20, 300)).toEqual({ x: 0, y: 0, width: 1, height: 1 });
  });

  const start = { x: 40, y: 30, width: 320, height: 240 };
  it.each([
    { handle: 'move', dx: 1000, dy: -1000, box: { x: 80, y: 0, width: 320, height: 240 } },
    { handle: 'se', dx: 500, dy: 500, box: { x: 40, y: 30, width: 360, height: 270 } },
    { handle: 'nw', dx: 1000, dy: 1000, box: { x: 360 - MIN_CROP, y: 270 - MIN_CROP, width: MIN_CROP, height: MIN_CROP } },
    { handle: 'ne', dx: -10, dy: -100, box: { x: 40, y: 0, width: 310, height: 270 } },
    { handle: 'sw', dx: -100, dy: 5, box: { x: 0, y: 30, width: 360, height: 245 } },
  ] as const)('$handle by ($dx, $dy) stays on a 400×300 image and above the minimum', ({ handle, dx, dy, box }) => {
    expect(cropBoxAfter(handle, start, dx, dy, 400, 300)).toEqual(box);
  });
});
