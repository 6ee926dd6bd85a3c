// The crop box's rules, in pixels of the shown image: where it starts, and where a drag of its
// body or one of its corners takes it (never smaller than the minimum, never off the image).

export interface CropBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type CropHandle = 'move' | 'nw' | 'ne' | 'sw' | 'se';

export const MIN_CROP = 24;
const INSET = 0.1;

/** The starting box in fractions of the image: inset by a tenth on each side, or the whole image when it is too small for that. */
export function initialCropBox(width: number, height: number): CropBox {
  if (width < MIN_CROP || height < MIN_CROP) return { x: 0, y: 0, width: 1, height: 1 };
  return { x: INSET, y: INSET, width: 1 - 2 * INSET, height: 1 - 2 * INSET };
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), Math.max(low, high));
}

/** The box after dragging `handle` by (dx, dy), inside an image of `width` by `height`. */
export function cropBoxAfter(handle: CropHandle, start: CropBox, dx: number, dy: number, width: number, height: number): CropBox {
  if (handle === 'move') {
    return { ...start, x: clamp(start.x + dx, 0, width - start.width), y: clamp(start.y + dy, 0, height - start.height) };
  }
  let left = start.x;
  let top = start.y;
  let right = start.x + start.width;
  let bottom = start.y + start.height;
  if (handle.endsWith('w')) left = clamp(left + dx, 0, right - MIN_CROP);
  else right = clamp(right + dx, left + MIN_CROP, width);
  if (handle.startsWith('n')) top = clamp(top + dy, 0, bottom - MIN_CROP);
  else bottom = clamp(bottom + dy, top + MIN_CROP, height);
  return { x: left, y: top, width: right - left, height: bottom - top };
}
