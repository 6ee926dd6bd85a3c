// The first-run set-up screen stands here until its own view is built: it says so, and
// lets the user go on as the finished screen's completion would.
export default function FirstRunScreen({ onComplete }: { onComplete: () => void }) {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-4 bg-qir-canvas p-6 text-qir-text" data-testid="first-run">
      <h1 className="text-2xl font-bold">Set up QIR</h1>
      <p className="max-w-md text-center text-sm text-qir-text-muted">The set-up screen is not available yet.</p>
      <button type="button" className="rounded-lg bg-qir-gold px-4 py-2 text-sm font-semibold text-[var(--accent-foreground)]" onClick={onComplete}>
        Continue
      </button>
    </main>
  );
}
