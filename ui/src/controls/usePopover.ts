import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type RefObject } from 'react';

/** A popover that closes on a press outside or Escape. */
export function usePopover(): [boolean, (open: boolean) => void, RefObject<HTMLDivElement | null>] {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !box.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener('keydown', close);
    window.addEventListener('pointerdown', close);
    return () => {
      window.removeEventListener('keydown', close);
      window.removeEventListener('pointerdown', close);
    };
  }, [open]);
  return [open, setOpen, box];
}

export interface MenuSize {
  width: number;
  height: number;
}

interface Rect {
  top: number;
  right: number;
}

/**
 * Where a menu opens beside its button: just right of it and level with its top, moved in
 * so that the whole menu stays at least 8 px inside the window.
 */
export function menuPosition(button: Rect, menu: MenuSize, windowWidth: number, windowHeight: number): { left: number; top: number } {
  return {
    left: Math.max(8, Math.min(button.right + 5, windowWidth - menu.width - 8)),
    top: Math.max(8, Math.min(button.top, windowHeight - menu.height - 8)),
  };
}

/** The index a key moves to from `index` among a menu's `count` items (wrapping), or null for other keys. */
export function menuKeyTarget(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return index < 0 ? 0 : (index + 1) % count;
    case 'ArrowUp':
      return index < 0 ? count - 1 : (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/** Moves the focus among the menu's items with the arrows, Home and End. */
export function onMenuKeyDown(event: KeyboardEvent<HTMLElement>) {
  const items = [...event.currentTarget.querySelectorAll<HTMLElement>('[role=menuitem], [role=menuitemcheckbox], [role=menuitemradio]')];
  const target = menuKeyTarget(event.key, items.indexOf(document.activeElement as HTMLElement), items.length);
  if (target === null) return;
  event.preventDefault();
  items[target]?.focus();
}

/** A popover menu placed beside the button that opened it (fixed to the window). */
export function usePlacedMenu(size: MenuSize): {
  open: boolean;
  setOpen: (open: boolean) => void;
  box: RefObject<HTMLDivElement | null>;
  style: CSSProperties;
  toggleFrom: (button: HTMLElement) => void;
} {
  const [open, setOpen, box] = usePopover();
  const [place, setPlace] = useState({ left: 8, top: 8 });
  const opener = useRef<HTMLElement | null>(null);
  // A menu closed from the keyboard hands the focus back to its button, not to the page.
  useEffect(() => {
    if (open || opener.current === null) return;
    const focused = document.activeElement;
    if (focused === null || focused === document.body) opener.current.focus();
  }, [open]);
  const toggleFrom = (button: HTMLElement) => {
    if (open) {
      setOpen(false);
      return;
    }
    opener.current = button;
    setPlace(menuPosition(button.getBoundingClientRect(), size, window.innerWidth, window.innerHeight));
    setOpen(true);
  };
  return { open, setOpen, box, style: { position: 'fixed', left: place.left, top: place.top, width: size.width, maxHeight: size.height, overflowY: 'auto' }, toggleFrom };
}
