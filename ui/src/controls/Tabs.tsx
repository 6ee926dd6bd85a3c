// A view's tab row. The open tab lives in the address's "tab" parameter (replacing the history
// entry, so Back leaves the view rather than stepping through tabs); the row is one keyboard
// stop and the arrows, Home and End move between tabs, wrapping at the ends.
import { useRef, type KeyboardEvent, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';

export interface TabItem<Id extends string> {
  id: Id;
  label: ReactNode;
}

/**
 * The open tab from the address, and the way to open another. `read` turns the parameter into a
 * tab (by default one of `ids`, else `fallback`), for a view whose rule lives beside its tabs.
 */
export function useTabParam<Id extends string>(ids: readonly Id[], fallback: Id, read?: (value: string | null) => Id): [Id, (id: Id) => void] {
  const [params, setParams] = useSearchParams();
  const value = params.get('tab');
  const current = read ? read(value) : (ids.find((id) => id === value) ?? fallback);
  const choose = (id: Id) => {
    setParams(
      (previous) => {
        const next = new URLSearchParams(previous);
        next.set('tab', id);
        return next;
      },
      { replace: true },
    );
  };
  return [current, choose];
}

/** The index a key moves to from `index` among `count` tabs, or null for other keys. */
export function tabKeyTarget(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

export interface TabsProps<Id extends string> {
  label: string;
  tabs: readonly TabItem<Id>[];
  current: Id;
  onChange: (id: Id) => void;
  /** Prefix of the tab and panel ids. */
  idPrefix: string;
  /** Each tab controls a panel of its own ("<prefix>-panel-<id>") instead of one shared panel. */
  panelPerTab?: boolean;
  trailing?: ReactNode;
}

function panelId(idPrefix: string, tab: string, perTab: boolean): string {
  return perTab ? `${idPrefix}-panel-${tab}` : `${idPrefix}-panel`;
}

export function Tabs<Id extends string>({ label, tabs, current, onChange, idPrefix, panelPerTab = false, trailing }: TabsProps<Id>) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const target = tabKeyTarget(event.key, index, tabs.length);
    if (target === null) return;
    event.preventDefault();
    const tab = tabs[target];
    if (!tab) return;
    onChange(tab.id);
    refs.current[target]?.focus();
  };
  return (
    <div className="flex items-center gap-3 border-b border-qir-border">
      <div role="tablist" aria-label={label} className="qir-tabs min-w-0 flex-1 border-b-0">
        {tabs.map((tab, index) => {
          const selected = tab.id === current;
          return (
            <button
              key={tab.id}
              ref={(el) => {
                refs.current[index] = el;
              }}
              type="button"
              role="tab"
              id={`${idPrefix}-tab-${tab.id}`}
              aria-controls={panelId(idPrefix, tab.id, panelPerTab)}
              aria-selected={selected}
              tabIndex={selected ? 0 : -1}
              className={`qir-tab inline-flex items-center gap-1.5 border-b-2 px-3 text-sm font-medium ${selected ? 'border-qir-gold text-qir-text' : 'border-transparent text-qir-text-muted hover:text-qir-text'}`}
              onClick={() => onChange(tab.id)}
              onKeyDown={(e) => onKeyDown(e, index)}
            >
              {tab.label}
            </button>
          );
        })}
      </div>
      {trailing}
    </div>
  );
}

export function TabPanel({ idPrefix, current, panelPerTab = false, children }: { idPrefix: string; current: string; panelPerTab?: boolean; children: ReactNode }) {
  return (
    <div role="tabpanel" id={panelId(idPrefix, current, panelPerTab)} aria-labelledby={`${idPrefix}-tab-${current}`} className="pt-4">
      {children}
    </div>
  );
}
