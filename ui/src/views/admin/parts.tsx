// Pieces the admin views share: the page frame with its header, the first load after the
// page has painted, and preformatted values.
import { useEffect, useRef, type ReactNode } from 'react';
import { preformatted } from '../../lib/adminRecords';

/** A button of a choice row (filters, categories): the chosen one is marked. */
export const CHOICE_BUTTON = 'qir-secondary-button aria-pressed:border-qir-gold aria-pressed:bg-qir-canvas aria-pressed:font-semibold';

export function AdminPage({ title, subtitle, actions, children, testId }: { title: string; subtitle?: ReactNode; actions?: ReactNode; children: ReactNode; testId: string }) {
  return (
    <div className="qir-page-scroll" data-testid={testId}>
      <div className="qir-page-content mx-auto flex flex-col gap-5">
        <header className="flex flex-wrap items-end gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="qir-page-title text-qir-text">{title}</h2>
            {subtitle !== undefined && <p className="text-sm text-qir-text-muted">{subtitle}</p>}
          </div>
          {actions}
        </header>
        {children}
      </div>
    </div>
  );
}

/**
 * Runs `load` once, in a zero-delay timer after mounting, so the page paints first; leaving the
 * page before the timer fires cancels it and nothing is sent.
 */
export function useLoadAfterPaint(load: () => void): void {
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    const timer = setTimeout(() => latest.current(), 0);
    return () => clearTimeout(timer);
  }, []);
}

export function Preformatted({ value, testId }: { value: unknown; testId?: string }) {
  return (
    <pre className="max-h-80 overflow-auto whitespace-pre-wrap break-words rounded-lg bg-qir-canvas p-3 font-mono text-xs text-qir-text" data-testid={testId} tabIndex={0}>
      {preformatted(value)}
    </pre>
  );
}

export function Busy({ label }: { label: string }) {
  return (
    <p role="status" className="text-sm text-qir-text-muted">
      {label}
    </p>
  );
}
