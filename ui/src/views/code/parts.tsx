// Small pieces the code view's tabs share.
import { Loader2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { refusedByFileAccess, type DiffLine, type Tone } from '../../lib/projectSetup';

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

const TONE_BADGE = { ok: 'green', warn: 'amber', danger: 'red', info: 'cyan', muted: 'muted' } as const;

/** A badge in one of the design's tones. */
export function ToneBadge({ tone, children }: { tone: Tone; children: ReactNode }) {
  return <Badge tone={TONE_BADGE[tone]}>{children}</Badge>;
}

const BOX_COLOURS: Record<'warn' | 'danger' | 'ok' | 'info', { border: string; background: string; color: string }> = {
  warn: { border: 'var(--warn-border)', background: 'var(--warn-tint)', color: 'var(--warn-strong)' },
  danger: { border: 'var(--danger-border)', background: 'var(--danger-tint)', color: 'var(--danger-strong)' },
  ok: { border: 'var(--ok-border)', background: 'var(--ok-tint)', color: 'var(--ok-strong)' },
  info: { border: 'var(--info-border)', background: 'var(--info-tint)', color: 'var(--info-strong)' },
};

/** Where a folder is granted, for a refusal that says the folder lies outside File Access; nothing for any other. */
export function GrantAccess({ refusal }: { refusal: string }) {
  const navigate = useNavigate();
  if (!refusedByFileAccess(refusal)) return null;
  return (
    <button type="button" className="qir-secondary-button mt-2" onClick={() => navigate('/settings?tab=general')}>
      Grant access in Settings → File Access
    </button>
  );
}

/** A tinted box for a warning, a refusal or an outcome under a card's body. */
export function ToneBox({ tone, children, alert = false, testId }: { tone: 'warn' | 'danger' | 'ok' | 'info'; children: ReactNode; alert?: boolean; testId?: string }) {
  const colours = BOX_COLOURS[tone];
  return (
    <div
      role={alert ? 'alert' : undefined}
      className="mt-2 rounded-lg border px-3 py-2 text-sm"
      style={{ borderColor: colours.border, background: colours.background, color: colours.color }}
      data-testid={testId}
    >
      {children}
    </div>
  );
}

/** A line diff as the back end cuts it: "+ ", "- " or a blank before each line, skips in italics. */
export function LineDiff({ lines, maxHeight, label, blank = '  ' }: { lines: readonly DiffLine[]; maxHeight: number; label: string; blank?: string }) {
  return (
    <div role="group" aria-label={label} tabIndex={0} className="mt-2 overflow-auto rounded-lg border border-qir-border font-mono text-xs" style={{ maxHeight }} data-testid="line-diff">
      {lines.map((line, index) => (
        <div
          // Lines are shown in order and never reordered: the index is their identity.
          key={index}
          className={`qir-diff-line ${line.kind === 'add' ? 'is-add' : line.kind === 'remove' ? 'is-remove' : line.kind === 'skip' ? 'is-meta italic' : ''}`}
          data-kind={line.kind}
        >
          {line.kind === 'add' ? '+ ' : line.kind === 'remove' ? '- ' : blank}
          {line.text}
        </div>
      ))}
    </div>
  );
}

/** A card of the active workspace's project cards. */
export function ProjectCard({ label, children, testId, border }: { label: string; children: ReactNode; testId: string; border?: string | undefined }) {
  return (
    <section aria-label={label} className="rounded-xl border bg-qir-surface p-4" style={{ borderColor: border ?? 'var(--border)' }} data-testid={testId}>
      {children}
    </section>
  );
}
