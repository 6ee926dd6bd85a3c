// "Cross-product intelligence": the business patterns mined from the assistant's activity,
// which the user reads, dismisses or asks to be found again.
import { useEffect } from 'react';
import { confirmedBadge, emptyPatternsText, NO_PATTERNS, patternType, RUN_ANALYSIS, SCORE_BAR_COLOURS, scoreBar, type BusinessPattern } from '../../lib/businessPatterns';
import { isDesktopShell } from '../../platform/bridge';
import { ReadFailure } from '../../controls/NotAvailable';
import { Placeholders, Section } from '../../controls/Section';
import { patternStore, usePatterns } from '../../stores/liveOnDemand';

function ScoreBar({ label, value }: { label: string; value: number }) {
  const bar = scoreBar(value);
  return (
    <div className="flex items-center gap-2 text-xs text-qir-text-muted">
      <span className="w-20">{label}</span>
      <div className="h-1.5 overflow-hidden rounded-full bg-qir-canvas" style={{ width: 60 }}>
        <div className="h-full rounded-full" data-testid={`${label.toLowerCase()}-bar`} data-tone={bar.tone} style={{ width: `${bar.percent}%`, background: SCORE_BAR_COLOURS[bar.tone] }} />
      </div>
      <span className="text-qir-text">{bar.percent}%</span>
    </div>
  );
}

function PatternCard({ pattern }: { pattern: BusinessPattern }) {
  const type = patternType(pattern.pattern_type);
  const badge = confirmedBadge(pattern.times_confirmed);
  return (
    <article className="flex flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" style={{ borderLeft: `3px solid ${type.colour}` }} data-testid="pattern-card">
      <div className="flex items-center gap-2">
        <span className="flex items-center gap-1.5 text-xs font-semibold text-qir-text">
          <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ background: type.colour }} />
          {type.label}
        </span>
        {badge && <span className="rounded-full bg-qir-canvas px-2 py-0.5 text-[11px] text-qir-text-muted">{badge}</span>}
        <button type="button" className="qir-text-button ml-auto" aria-label={`Dismiss ${pattern.title}`} onClick={() => void patternStore.getState().dismissPattern(pattern.id)}>
          Dismiss
        </button>
      </div>
      <h3 className="text-sm font-semibold text-qir-text">{pattern.title}</h3>
      <p className="text-sm text-qir-text-muted">{pattern.description}</p>
      {pattern.suggested_action && (
        <p className="text-sm text-qir-text">
          <span className="font-semibold">Suggested: </span>
          {pattern.suggested_action}
        </p>
      )}
      <ScoreBar label="Confidence" value={pattern.confidence} />
      <ScoreBar label="Impact" value={pattern.impact_score} />
    </article>
  );
}

export function PatternSection() {
  const patterns = usePatterns((s) => s.patterns);
  const loading = usePatterns((s) => s.isLoading);
  const analyzing = usePatterns((s) => s.isAnalyzing);
  const error = usePatterns((s) => s.error);
  const loaded = usePatterns((s) => s.loaded);
  const total = usePatterns((s) => s.stats?.total ?? null);
  const inApp = isDesktopShell();

  useEffect(() => {
    void patternStore.getState().fetchPatterns();
    void patternStore.getState().fetchStats(30);
  }, []);

  let body;
  if (loading) body = <Placeholders count={2} height={140} />;
  else if (error !== null && patterns.length === 0) body = <ReadFailure title="Cross-product intelligence" error={error} />;
  else if (patterns.length > 0)
    body = (
      <ul className="grid gap-3" aria-label="Business patterns">
        {patterns.map((pattern) => (
          <li key={pattern.id}>
            <PatternCard pattern={pattern} />
          </li>
        ))}
      </ul>
    );
  else if (loaded)
    body = (
      <p className="rounded-xl border border-dashed border-qir-border p-6 text-center text-sm text-qir-text-muted" data-testid="patterns-empty">
        {total === null ? NO_PATTERNS : emptyPatternsText(total)}
      </p>
    );
  else body = null;

  return (
    <Section
      title="Cross-product intelligence"
      description="Patterns QIR detects across your sessions: when you work, what you repeat and what tends to go together."
      testId="pattern-section"
      action={
        inApp ? (
          <button type="button" className="qir-secondary-button" disabled={analyzing || (error !== null && !loaded)} onClick={() => void patternStore.getState().runAnalysis()}>
            {analyzing ? 'Analyzing...' : RUN_ANALYSIS}
          </button>
        ) : (
          <button type="button" className="qir-secondary-button" disabled title="Pattern analysis runs in the installed QIR desktop app">
            Installed app only
          </button>
        )
      }
    >
      {body}
    </Section>
  );
}
