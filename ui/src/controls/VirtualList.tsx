// A windowed list: only the rows in view (and a few beyond) are in the page, so a patch of
// fifty thousand lines or ten thousand changed files scrolls like a short one. Rows are of one
// height, or, with `measured`, each is measured once drawn (a row that opens grows in place).
import { useVirtualizer } from '@tanstack/react-virtual';
import { useRef, type ReactNode } from 'react';

export interface VirtualListProps<T> {
  items: readonly T[];
  /** Each row's height in pixels (rows are of one height), or the estimate of a measured row. */
  rowHeight: number;
  /** Rows differ in height: each is measured in the page. */
  measured?: boolean;
  /** The most the list grows before it scrolls. */
  maxHeight: number;
  renderRow: (item: T, index: number) => ReactNode;
  rowKey?: (item: T, index: number) => string | number;
  label?: string;
  className?: string;
  role?: 'list' | 'group';
  testId?: string;
}

export function VirtualList<T>({ items, rowHeight, measured = false, maxHeight, renderRow, rowKey, label, className = '', role = 'list', testId }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: 12,
    initialRect: { width: 800, height: maxHeight },
    // Measured sizes follow the row, not its position, when rows come and go.
    ...(rowKey ? { getItemKey: (index: number) => rowKey(items[index] as T, index) } : {}),
  });
  const total = virtualizer.getTotalSize();
  return (
    <div
      ref={scroller}
      className={`overflow-auto ${className}`}
      style={{ maxHeight, height: Math.min(total, maxHeight) }}
      role={role}
      aria-label={label}
      data-testid={testId}
      // A scrolling region must be reachable by keyboard.
      tabIndex={total > maxHeight ? 0 : undefined}
    >
      <div style={{ height: total, position: 'relative', minWidth: '100%' }}>
        {virtualizer.getVirtualItems().map((row) => {
          const item = items[row.index] as T;
          return (
            <div
              key={rowKey ? rowKey(item, row.index) : row.key}
              role={role === 'list' ? 'listitem' : undefined}
              data-index={row.index}
              ref={measured ? virtualizer.measureElement : undefined}
              style={{ position: 'absolute', top: 0, left: 0, ...(measured ? { width: '100%' } : { minWidth: '100%', height: rowHeight }), transform: `translateY(${row.start}px)` }}
            >
              {renderRow(item, row.index)}
            </div>
          );
        })}
      </div>
    </div>
  );
}
