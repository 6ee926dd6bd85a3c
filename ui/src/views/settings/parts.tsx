// Pieces every Settings section shares: the card, the owner-check notice and a refusal line.
import { useEffect, useState, type ReactNode } from 'react';
import { isDesktopShell } from '../../platform/bridge';
import { methodWords, ownerMethod } from '../../platform/ownerCheck';

export function Section({ title, id, children, testId }: { title: string; id?: string; children: ReactNode; testId?: string }) {
  return (
    <section className="rounded-xl border border-qir-border bg-qir-surface p-5" aria-labelledby={id} data-testid={testId}>
      <h2 id={id} className="text-base font-semibold text-qir-text">
        {title}
      </h2>
      {children}
    </section>
  );
}

/** The wording of the device-owner method, as the owner-check wrapper learned it. */
export function useOwnerMethodWords(): string {
  const [method, setMethod] = useState<string | null>(null);
  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    void ownerMethod().then((known) => {
      if (live) setMethod(known);
    });
    return () => {
      live = false;
    };
  }, []);
  return methodWords(method);
}

/**
 * "Waiting for {method} to {action}." under a section whose protected change waits for the
 * device owner; rendered only while that change is in flight.
 */
export function OwnerCheckNotice({ action }: { action: string | null }) {
  const words = useOwnerMethodWords();
  if (action === null) return null;
  return (
    <p role="status" className="mt-3 text-sm text-qir-text" data-testid="device-check-notice">
      Waiting for {words} to {action}.
    </p>
  );
}

export function Refusal({ text }: { text: string }) {
  if (text === '') return null;
  return (
    <p role="alert" className="mt-3 text-sm text-qir-danger">
      {text}
    </p>
  );
}

export function Badge({ children, tone }: { children: ReactNode; tone: 'ok' | 'off' | 'plain' }) {
  const color = tone === 'ok' ? 'text-qir-success' : tone === 'off' ? 'text-qir-danger' : 'text-qir-text-muted';
  return <span className={`rounded border border-qir-border px-1.5 py-0.5 text-xs font-semibold ${color}`}>{children}</span>;
}
