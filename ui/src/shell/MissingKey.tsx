import { KeyRound } from 'lucide-react';

/** The whole page when it was opened without its launch key: nothing else can work. */
export function MissingKeyNotice() {
  return (
    <main className="flex h-full items-center justify-center bg-qir-canvas p-6">
      <section
        className="max-w-lg rounded-2xl border border-qir-border bg-qir-surface p-6 text-qir-text shadow-sm"
        data-testid="missing-key"
        role="alert"
      >
        <h1 className="mb-3 flex items-center gap-2 text-lg font-semibold">
          <KeyRound size={20} className="text-qir-gold" aria-hidden="true" />
          This page needs its launch key
        </h1>
        <p className="text-sm leading-relaxed">
          Open the whole address that qir-desktop printed when it started, including its <code className="font-mono">#key=…</code> part.
          Each launch has a key of its own, so an address from an earlier launch no longer works.
        </p>
      </section>
    </main>
  );
}
