// Pieces the Connections tabs share: the dialog frame, labelled fields and the health badge.
import { X } from 'lucide-react';
import { useEffect, useId, useRef, type ReactNode } from 'react';
import type { HealthTone } from '../../lib/connectionHealth';

/** A field's look without its width, for fields that sit beside others in a row. */
export const FIELD_CLASS = 'rounded-lg border border-qir-border bg-qir-canvas px-2 py-1.5 text-sm text-qir-text placeholder:text-qir-text-muted';
export const INPUT_CLASS = `w-full ${FIELD_CLASS}`;
export const PRIMARY_CLASS = 'qir-primary-button rounded-lg bg-qir-gold px-3 py-1.5 text-sm font-semibold text-black disabled:opacity-50';

const TONE_STYLES: Readonly<Record<HealthTone, { color: string; background: string }>> = {
  good: { color: 'var(--ok-strong)', background: 'var(--ok-tint)' },
  warn: { color: 'var(--warn-strong)', background: 'var(--warn-tint)' },
  bad: { color: 'var(--danger-strong)', background: 'var(--danger-tint)' },
  neutral: { color: 'var(--muted)', background: 'var(--surface)' },
};

export function ToneBadge({ tone, label, title, testId }: { tone: HealthTone; label: string; title?: string; testId?: string }) {
  return (
    <span
      className="inline-flex items-center rounded-full border border-qir-border px-2 py-0.5 text-xs font-medium"
      style={TONE_STYLES[tone]}
      title={title || undefined}
      data-testid={testId}
    >
      {label}
    </span>
  );
}

/** A modal dialog: Escape and the close button call onClose; focus starts inside. */
export function Dialog({ title, subtitle, onClose, children, wide = false, testId }: { title: string; subtitle?: string; onClose: () => void; children: ReactNode; wide?: boolean; testId?: string }) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>('input, select, textarea, button:not([data-close])')?.focus();
  }, []);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6" onClick={onClose}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid={testId}
        className={`flex max-h-full w-full flex-col gap-3 overflow-y-auto rounded-2xl border border-qir-border bg-qir-surface p-5 ${wide ? 'max-w-3xl' : 'max-w-lg'}`}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            onClose();
          }
        }}
      >
        <div className="flex items-start gap-2">
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="text-base font-semibold text-qir-text">
              {title}
            </h2>
            {subtitle && <p className="text-sm text-qir-text-muted">{subtitle}</p>}
          </div>
          <button type="button" data-close className="qir-icon-button" aria-label="Close" title="Close" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function Field({ label, children, help }: { label: string; children: ReactNode; help?: ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-sm text-qir-text">
      <span className="text-xs font-medium text-qir-text-muted">{label}</span>
      {children}
      {help && <span className="text-xs text-qir-text-muted">{help}</span>}
    </label>
  );
}
