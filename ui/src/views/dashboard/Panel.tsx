// One panel of the dashboard: its title, and in place of its body the state of its read
// (loading, not built in this version, or the failure's sentence).
import type { ReactNode } from 'react';
import { NotAvailable, ReadFailure } from '../../controls/NotAvailable';
import type { ReadState } from '../../stores/readState';

export function Panel({ title, read, extra, children, testId, wide = false }: { title: string; read: ReadState; extra?: ReactNode; children: ReactNode; testId: string; wide?: boolean }) {
  const span = wide ? 'lg:col-span-2' : '';
  if (read.status === 'unavailable') {
    return (
      <div className={span} data-testid={testId} data-state="unavailable">
        <NotAvailable title={title} sentence={read.error ?? ''} />
      </div>
    );
  }
  if (read.status === 'failed') {
    return (
      <div className={span} data-testid={testId} data-state="failed">
        <ReadFailure title={title} error={read.error ?? ''} />
      </div>
    );
  }
  const loading = read.status === 'loading' || read.status === 'idle';
  return (
    <section aria-label={title} className={`qir-dashboard-panel rounded-xl border border-qir-border bg-qir-surface p-4 ${span}`} data-testid={testId} data-state={loading ? 'loading' : 'ready'}>
      <div className="mb-2 flex items-center gap-2">
        <h3 className="text-sm font-semibold text-qir-text">{title}</h3>
        {extra}
      </div>
      {loading ? (
        <p role="status" className="text-xs text-qir-text-muted">
          Loading…
        </p>
      ) : (
        children
      )}
    </section>
  );
}

export function Count({ n, label }: { n: number; label?: string }) {
  return (
    <span className="rounded-full border border-qir-border px-1.5 text-xs text-qir-text-muted" aria-label={label}>
      {n}
    </span>
  );
}

export const SEVERITY_COLOURS: Record<string, string> = { critical: 'var(--danger)', warning: 'var(--warn)', info: 'var(--info)' };

export function Dot({ colour }: { colour: string }) {
  return <span aria-hidden="true" className="inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: colour }} />;
}
