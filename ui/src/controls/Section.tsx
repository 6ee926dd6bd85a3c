// Pieces the views share: a titled section, loading placeholders and rows of cards for a windowed list.
import type { ReactNode } from 'react';

export function Section({ title, description, action, children, testId }: { title: string; description?: string; action?: ReactNode; children: ReactNode; testId?: string }) {
  const id = `section-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  return (
    <section aria-labelledby={id} className="flex flex-col gap-3" data-testid={testId}>
      <div className="flex items-end justify-between gap-3">
        <div>
          <h2 id={id} className="text-base font-semibold text-qir-text">
            {title}
          </h2>
          {description && <p className="text-sm text-qir-text-muted">{description}</p>}
        </div>
        {action}
      </div>
      {children}
    </section>
  );
}

export function Placeholders({ count, height }: { count: number; height: number }) {
  return (
    <div role="status" aria-label="Loading" className="grid gap-3" data-testid="placeholders">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="animate-pulse rounded-xl border border-qir-border bg-qir-surface" style={{ height }} />
      ))}
    </div>
  );
}

/** Splits a list into rows of `size`, so a windowed list can lay several cards side by side. */
export function rowsOf<T>(items: readonly T[], size: number): T[][] {
  const rows: T[][] = [];
  for (let i = 0; i < items.length; i += size) rows.push(items.slice(i, i + size));
  return rows;
}
