// The one block a view shows where its command answered "<command> is not available yet.":
// a state of this build, not a failure, so it comes without a toast and its actions are off.
import { Info } from 'lucide-react';
import { isNotAvailableYet } from '../lib/notAvailable';
import { isDesktopShell } from '../platform/bridge';
import { PREVIEW_TEXT } from '../platform/preview';

export const NOT_IN_BUILD = 'Not available in this build yet.';

export function NotAvailable({ title, sentence }: { title: string; sentence: string }) {
  // In the browser preview nothing is built: the preview sentence says why.
  const detail = isDesktopShell() ? sentence : PREVIEW_TEXT;
  return (
    <div role="status" className="qir-not-available flex items-start gap-3 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="not-available">
      <Info size={18} aria-hidden="true" className="mt-0.5 shrink-0 text-qir-text-muted" />
      <div className="min-w-0">
        <p className="text-sm font-semibold text-qir-text">{title}</p>
        <p className="text-sm text-qir-text">{NOT_IN_BUILD}</p>
        <p className="text-xs text-qir-text-muted">{detail}</p>
      </div>
    </div>
  );
}

/**
 * A failed read as a block: the shared "not available yet" state for that sentence, else the
 * failure's own text (never an empty state: nothing was learned).
 */
export function ReadFailure({ title, error }: { title: string; error: string }) {
  if (isNotAvailableYet(error)) return <NotAvailable title={title} sentence={error} />;
  return (
    <div role="alert" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="read-failure">
      <p className="text-sm font-semibold text-qir-text">{title}</p>
      <p className="text-sm" style={{ color: 'var(--danger)' }}>
        {error}
      </p>
    </div>
  );
}
