import { describe, expect, it } from 'vitest';
import { tabKeyTarget } from './Tabs';
import { menuKeyTarget, menuPosition } from './usePopover';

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

describe('menu keys', () => {
  it.each([
    ['ArrowDown', 0, 1],
    ['ArrowDown', 3, 0],
    ['ArrowUp', 0, 3],
    ['ArrowUp', 2, 1],
    // With the focus outside the items (on the menu itself), the arrows start at the ends.
    ['ArrowDown', -1, 0],
    ['ArrowUp', -1, 3],
    ['Home', 2, 0],
    ['End', 1, 3],
    // Left and right belong to the text or the page, not to a menu of one column.
    ['ArrowRight', 1, null],
    ['Tab', 1, null],
  ] as const)('%s from item %d of four goes to %j', (key, from, to) => {
    expect(menuKeyTarget(key, from, 4)).toBe(to);
  });

  it('does nothing in an empty menu', () => {
    expect(menuKeyTarget('ArrowDown', -1, 0)).toBeNull();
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
