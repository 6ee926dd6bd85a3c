// The onboarding wizard stands here until its own view is built: it says so, and lets the
// user go on as the finished wizard's completion would.
export default function OnboardingScreen({ onComplete }: { onComplete: () => void }) {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-4 bg-qir-canvas p-6 text-qir-text" data-testid="onboarding">
      <h1 className="text-2xl font-bold">Welcome to QIR</h1>
      <p className="max-w-md text-center text-sm text-qir-text-muted">The onboarding wizard is not available yet.</p>
      <button type="button" className="rounded-lg bg-qir-gold px-4 py-2 text-sm font-semibold text-[var(--accent-foreground)]" onClick={onComplete}>
        Continue
      </button>
    </main>
  );
}
