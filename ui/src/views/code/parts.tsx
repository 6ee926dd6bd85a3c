// Small pieces the code view's tabs share.
import { Loader2 } from 'lucide-react';
import type { ReactNode } from 'react';

export function Waiting({ label }: { label: string }) {
  return (
    <p role="status" className="flex items-center gap-2 py-6 text-sm text-qir-text-muted">
      <Loader2 size={16} className="animate-spin text-qir-gold" aria-hidden="true" />
      {label}
    </p>
  );
}

export function EmptyNote({ title, detail, children }: { title: string; detail?: string; children?: ReactNode }) {
  return (
    <div className="rounded-xl border border-dashed border-qir-border p-6 text-center">
      <p className="text-sm font-semibold text-qir-text">{title}</p>
      {detail && <p className="mt-1 text-sm text-qir-text-muted">{detail}</p>}
      {children}
    </div>
  );
}

export function Badge({ children, tone = 'muted' }: { children: ReactNode; tone?: 'muted' | 'green' | 'amber' | 'red' | 'indigo' | 'cyan' | 'gold' }) {
  return <span className={`qir-code-badge is-${tone}`}>{children}</span>;
}
