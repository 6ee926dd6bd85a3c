// The crop dialog for an attached image: a box over the image that can be moved and resized
// by its corners; the image is attached whole or as the boxed region at full resolution.
import { X } from 'lucide-react';
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { Attachment } from '../../lib/chatModel';
import { cropBoxAfter, initialCropBox, type CropBox, type CropHandle } from './cropBox';

/** The boxed region of an image as a PNG attachment, at the image's own resolution. */
async function croppedAttachment(image: Attachment, element: HTMLImageElement, box: CropBox): Promise<Attachment> {
  const scaleX = element.naturalWidth / element.clientWidth;
  const scaleY = element.naturalHeight / element.clientHeight;
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(box.width * scaleX));
  canvas.height = Math.max(1, Math.round(box.height * scaleY));
  canvas.getContext('2d')?.drawImage(element, box.x * scaleX, box.y * scaleY, canvas.width, canvas.height, 0, 0, canvas.width, canvas.height);
  const data = canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
  const base = image.name.includes('.') ? image.name.slice(0, image.name.lastIndexOf('.')) : image.name;
  return { type: 'image', name: `${base}-crop.png`, mediaType: 'image/png', data };
}

export function CropDialog({ image, onDone }: { image: Attachment; onDone: (attachment: Attachment | null) => void }) {
  const picture = useRef<HTMLImageElement>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  // The box in fractions of the shown image, so it scales with the dialog.
  const [box, setBox] = useState<CropBox | null>(null);
  const drag = useRef<{ handle: CropHandle; startX: number; startY: number; start: CropBox } | null>(null);

  useEffect(() => {
    const element = picture.current;
    if (!element) return;
    const measure = () => setSize({ width: element.clientWidth, height: element.clientHeight });
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (size && box === null && size.width > 0) setBox(initialCropBox(size.width, size.height));
  }, [size, box]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && onDone(null);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onDone]);

  const shown = box && size ? { x: box.x * size.width, y: box.y * size.height, width: box.width * size.width, height: box.height * size.height } : null;

  const begin = (handle: CropHandle) => (event: ReactPointerEvent) => {
    if (!shown) return;
    event.preventDefault();
    event.stopPropagation();
    (event.target as Element).setPointerCapture(event.pointerId);
    drag.current = { handle, startX: event.clientX, startY: event.clientY, start: shown };
  };
  const move = (event: ReactPointerEvent) => {
    const current = drag.current;
    if (!current || !size) return;
    const next = cropBoxAfter(current.handle, current.start, event.clientX - current.startX, event.clientY - current.startY, size.width, size.height);
    setBox({ x: next.x / size.width, y: next.y / size.height, width: next.width / size.width, height: next.height / size.height });
  };
  const end = () => {
    drag.current = null;
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6" onClick={() => onDone(null)}>
      <div role="dialog" aria-modal="true" aria-label="Crop image" className="flex max-h-full w-full max-w-3xl flex-col gap-3 rounded-2xl bg-qir-surface p-4" onClick={(e) => e.stopPropagation()}>
        <div className="flex items-center gap-2">
          <h2 className="text-base font-semibold text-qir-text">Crop image</h2>
          <button type="button" className="qir-icon-button ml-auto" title="Don't attach this image" aria-label="Don't attach this image" onClick={() => onDone(null)}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <p className="text-xs text-qir-text-muted">{image.name} — drag the box to move, corners to resize</p>
        <div className="relative mx-auto min-h-0 select-none" onPointerMove={move} onPointerUp={end} onPointerCancel={end}>
          <img ref={picture} src={`data:${image.mediaType};base64,${image.data}`} alt={image.name} className="block max-h-[60vh] max-w-full" draggable={false} />
          {shown && (
            <div
              className="absolute cursor-move border-2 border-[var(--accent-text)] shadow-[0_0_0_9999px_rgba(0,0,0,0.45)]"
              style={{ left: shown.x, top: shown.y, width: shown.width, height: shown.height }}
              onPointerDown={begin('move')}
              data-testid="crop-box"
            >
              {(['nw', 'ne', 'sw', 'se'] as const).map((corner) => (
                <span
                  key={corner}
                  aria-hidden="true"
                  className={`absolute h-3 w-3 rounded-sm bg-[var(--accent-text)] ${corner.startsWith('n') ? '-top-1.5' : '-bottom-1.5'} ${corner.endsWith('w') ? '-left-1.5' : '-right-1.5'} ${corner === 'nw' || corner === 'se' ? 'cursor-nwse-resize' : 'cursor-nesw-resize'}`}
                  onPointerDown={begin(corner)}
                />
              ))}
            </div>
          )}
        </div>
        <div className="flex justify-end gap-2">
          <button type="button" className="qir-secondary-button" onClick={() => onDone(null)}>
            Cancel
          </button>
          <button type="button" className="qir-secondary-button" onClick={() => onDone(image)}>
            Attach full image
          </button>
          <button
            type="button"
            className="qir-secondary-button"
            disabled={!shown}
            onClick={() => {
              const element = picture.current;
              if (!element || !shown) return;
              void croppedAttachment(image, element, shown).then(onDone);
            }}
          >
            Attach cropped
          </button>
        </div>
      </div>
    </div>
  );
}
