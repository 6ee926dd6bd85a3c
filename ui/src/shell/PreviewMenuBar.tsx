import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { startNewChat } from '../platform/menus';
import { previewHelpTopic } from '../platform/platform';

type Item =
  | { kind: 'item'; label: string; shortcut?: string; run: (go: (path: string) => void, path: string) => string | void }
  | { kind: 'separator' };

interface Menu {
  title: string;
  items: Item[];
}

const edit = (command: string) => () => {
  // execCommand is deprecated but remains the only way a page can drive its own editing menu.
  document.execCommand(command);
};

const nav = (label: string, shortcut: string, path: string): Item => ({ kind: 'item', label, shortcut, run: (go) => go(path) });

export const PREVIEW_MENUS: readonly Menu[] = [
  {
    title: 'File',
    items: [
      {
        kind: 'item',
        label: 'New Chat',
        shortcut: 'Ctrl+N',
        run: (go) => {
          startNewChat();
          go('/');
        },
      },
      nav('Settings…', 'Ctrl+,', '/settings'),
      { kind: 'item', label: 'Exit', run: () => 'Exit is available in the installed QIR Desktop application.' },
    ],
  },
  {
    title: 'Edit',
    items: [
      { kind: 'item', label: 'Undo', shortcut: 'Ctrl+Z', run: edit('undo') },
      { kind: 'item', label: 'Redo', shortcut: 'Ctrl+Y', run: edit('redo') },
      { kind: 'item', label: 'Cut', shortcut: 'Ctrl+X', run: edit('cut') },
      { kind: 'item', label: 'Copy', shortcut: 'Ctrl+C', run: edit('copy') },
      { kind: 'item', label: 'Paste', shortcut: 'Ctrl+V', run: edit('paste') },
      { kind: 'item', label: 'Select All', shortcut: 'Ctrl+A', run: edit('selectAll') },
    ],
  },
  {
    title: 'View',
    items: [
      nav('Chat', 'Ctrl+1', '/'),
      nav('Dashboard', 'Ctrl+2', '/dashboard'),
      nav('Code', 'Ctrl+3', '/code'),
      nav('AI Farm', 'Ctrl+4', '/farm'),
      nav('Jobs', 'Ctrl+5', '/jobs'),
      nav('Automations', 'Ctrl+6', '/automations'),
      nav('Reports', 'Ctrl+7', '/reports'),
      nav('Connections', 'Ctrl+8', '/connections'),
      { kind: 'separator' },
      nav('Leads', 'Ctrl+9', '/leads'),
      nav('Clients', 'Ctrl+0', '/clients'),
      nav('Intelligence', 'Ctrl+Shift+I', '/intelligence'),
    ],
  },
  {
    title: 'Help',
    items: [
      { kind: 'item', label: 'Help for This Page', shortcut: 'F1', run: (go, path) => go(`/help?topic=${previewHelpTopic(path)}`) },
      nav('QIR Help', '', '/help'),
      { kind: 'item', label: 'Keyboard Shortcuts', run: () => 'Navigation: Ctrl+1–8 · New Chat: Ctrl+N · Search: Ctrl+K · Help: F1' },
    ],
  },
];

const STATUS_MS = 2600;

/** Index of the next (or previous) real item, wrapping, skipping separators. */
export function stepItem(items: readonly Item[], from: number, step: 1 | -1): number {
  const count = items.length;
  for (let i = 1; i <= count; i++) {
    const index = (((from + step * i) % count) + count) % count;
    if (items[index]?.kind === 'item') return index;
  }
  return from;
}

/** The menu bar that stands in for the native menus in the browser preview. */
export function PreviewMenuBar() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [open, setOpen] = useState<number | null>(null);
  const [status, setStatus] = useState('');
  const bar = useRef<HTMLDivElement>(null);
  const titles = useRef<(HTMLButtonElement | null)[]>([]);
  const items = useRef<(HTMLButtonElement | null)[]>([]);

  useEffect(() => {
    if (status === '') return;
    const timer = setTimeout(() => setStatus(''), STATUS_MS);
    return () => clearTimeout(timer);
  }, [status]);

  useEffect(() => {
    if (open === null) return;
    const onPointer = (event: PointerEvent) => {
      if (!bar.current?.contains(event.target as Node)) setOpen(null);
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  }, [open]);

  const focusItem = (index: number) => requestAnimationFrame(() => items.current[index]?.focus());
  const openMenu = (index: number, focusFirst: boolean) => {
    setOpen(index);
    if (focusFirst) focusItem(stepItem(PREVIEW_MENUS[index]?.items ?? [], -1, 1));
  };
  const close = (menu: number) => {
    setOpen(null);
    titles.current[menu]?.focus();
  };

  const run = (item: Item) => {
    if (item.kind !== 'item') return;
    setOpen(null);
    const text = item.run((path) => navigate(path), pathname);
    if (typeof text === 'string') setStatus(text);
  };

  const onTitleKey = (event: KeyboardEvent, index: number) => {
    const count = PREVIEW_MENUS.length;
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      openMenu(index, true);
    } else if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
      event.preventDefault();
      const next = (index + (event.key === 'ArrowRight' ? 1 : -1) + count) % count;
      titles.current[next]?.focus();
      if (open !== null) openMenu(next, true);
    } else if (event.key === 'Escape') {
      setOpen(null);
    }
  };

  const onItemKey = (event: KeyboardEvent, menu: number, index: number) => {
    const list = PREVIEW_MENUS[menu]?.items ?? [];
    const count = PREVIEW_MENUS.length;
    let target: number | null = null;
    if (event.key === 'ArrowDown') target = stepItem(list, index, 1);
    else if (event.key === 'ArrowUp') target = stepItem(list, index, -1);
    else if (event.key === 'Home') target = stepItem(list, -1, 1);
    else if (event.key === 'End') target = stepItem(list, list.length, -1);
    else if (event.key === 'Escape') {
      event.preventDefault();
      close(menu);
      return;
    } else if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
      event.preventDefault();
      const next = (menu + (event.key === 'ArrowRight' ? 1 : -1) + count) % count;
      titles.current[next]?.focus();
      openMenu(next, true);
      return;
    }
    if (target !== null) {
      event.preventDefault();
      focusItem(target);
    }
  };

  return (
    <div ref={bar} className="border-b border-qir-border bg-[var(--surface-2)]" role="banner" aria-label="QIR Desktop preview window">
      <div className="flex items-center gap-3 px-3 pt-1.5 text-xs text-qir-text-muted">
        <span className="font-semibold text-qir-text">QIR Desktop</span>
        <span>Local preview</span>
      </div>
      <div role="menubar" className="flex gap-1 px-2 pb-1">
        {PREVIEW_MENUS.map((menu, menuIndex) => (
          <div key={menu.title} className="relative">
            <button
              ref={(element) => {
                titles.current[menuIndex] = element;
              }}
              type="button"
              role="menuitem"
              aria-haspopup="menu"
              aria-expanded={open === menuIndex}
              className="rounded px-2 py-0.5 text-xs text-qir-text hover:bg-[var(--surface-4)]"
              onClick={() => (open === menuIndex ? setOpen(null) : openMenu(menuIndex, false))}
              onPointerEnter={() => open !== null && open !== menuIndex && setOpen(menuIndex)}
              onKeyDown={(event) => onTitleKey(event, menuIndex)}
            >
              {menu.title}
            </button>
            {open === menuIndex && (
              <div role="menu" aria-label={menu.title} className="absolute top-full left-0 z-40 min-w-56 rounded-lg border border-qir-border bg-qir-surface py-1 shadow-lg">
                {menu.items.map((item, itemIndex) =>
                  item.kind === 'separator' ? (
                    <div key={`sep-${itemIndex}`} role="separator" className="my-1 border-t border-qir-border" />
                  ) : (
                    <button
                      key={item.label}
                      ref={(element) => {
                        items.current[itemIndex] = element;
                      }}
                      type="button"
                      role="menuitem"
                      className="flex w-full items-center justify-between gap-6 px-3 py-1 text-left text-xs text-qir-text hover:bg-[var(--accent-tint)] focus:bg-[var(--accent-tint)]"
                      onClick={() => run(item)}
                      onKeyDown={(event) => onItemKey(event, menuIndex, itemIndex)}
                    >
                      <span>{item.label}</span>
                      {item.shortcut && <span className="text-qir-text-muted">{item.shortcut}</span>}
                    </button>
                  ),
                )}
              </div>
            )}
          </div>
        ))}
      </div>
      <p className="min-h-4 px-3 pb-1 text-xs text-qir-text-muted" aria-live="polite" data-testid="preview-menu-status">
        {status}
      </p>
    </div>
  );
}
