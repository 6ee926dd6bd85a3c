// Relationship Health: each contact's score, how long since the last interaction and what to
// do next. Hidden until there is something to show; a failed first read says so.
import { ArrowDown, ArrowRight, ArrowUp } from 'lucide-react';
import { useEffect, useMemo } from 'react';
import { HEALTH_COLOURS, healthBar, initials, lastInteractionText, type RelationshipScore } from '../../lib/clientView';
import { PAGE_OPENED_AT } from '../../platform/startup';
import { ReadFailure } from '../../controls/NotAvailable';
import { Placeholders, rowsOf, Section } from '../../controls/Section';
import { VirtualList } from '../../controls/VirtualList';
import { relationshipStore, useRelationships } from '../../stores/liveOnDemand';

const PER_ROW = 2;
const ROW_HEIGHT = 168;

const TREND = {
  improving: { Icon: ArrowUp, label: 'Improving', colour: '#22c55e' },
  declining: { Icon: ArrowDown, label: 'Declining', colour: '#ef4444' },
  stable: { Icon: ArrowRight, label: 'Stable', colour: 'var(--muted)' },
} as const;

function ScoreCard({ score }: { score: RelationshipScore }) {
  const bar = healthBar(score.health_score);
  const trend = score.trend === 'improving' || score.trend === 'declining' ? TREND[score.trend] : TREND.stable;
  return (
    <article className="flex h-full flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="relationship-card" aria-label={score.contact_name}>
      <div className="flex items-center gap-3">
        <span aria-hidden="true" className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-qir-canvas text-xs font-semibold text-qir-text">
          {initials(score.contact_name)}
        </span>
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-semibold text-qir-text">{score.contact_name}</p>
          <p className="text-xs text-qir-text-muted" data-testid="last-interaction">
            {lastInteractionText(score.last_interaction, PAGE_OPENED_AT)}
          </p>
        </div>
        <trend.Icon size={16} aria-label={trend.label} role="img" style={{ color: trend.colour }} />
      </div>
      <div className="flex items-center gap-2">
        <div className="h-2 flex-1 overflow-hidden rounded-full bg-qir-canvas">
          <div data-testid="health-bar" data-tone={bar.tone} className="h-full rounded-full" style={{ width: `${bar.percent}%`, background: HEALTH_COLOURS[bar.tone] }} />
        </div>
        <span className="w-10 text-right text-xs font-semibold text-qir-text">{bar.percent}%</span>
      </div>
      {score.suggested_action && <p className="line-clamp-2 text-xs text-qir-text">{score.suggested_action}</p>}
      <p className="mt-auto flex gap-4 text-xs text-qir-text-muted">
        <span>
          30d: <strong className="text-qir-text">{score.interaction_count_30d}</strong> interactions
        </span>
        <span>
          90d: <strong className="text-qir-text">{score.interaction_count_90d}</strong> interactions
        </span>
      </p>
    </article>
  );
}

export function RelationshipHealth() {
  const scores = useRelationships((s) => s.scores);
  const loading = useRelationships((s) => s.isLoading);
  const checking = useRelationships((s) => s.isChecking);
  const error = useRelationships((s) => s.error);
  const rows = useMemo(() => rowsOf(scores, PER_ROW), [scores]);

  useEffect(() => {
    void relationshipStore.getState().fetchHealth();
  }, []);

  if (scores.length === 0 && !loading && error === null) return null;
  let body;
  if (loading && scores.length === 0) body = <Placeholders count={2} height={120} />;
  else if (scores.length === 0 && error !== null) body = <ReadFailure title="Relationship Health" error={error} />;
  else
    body = (
      <VirtualList
        items={rows}
        rowHeight={ROW_HEIGHT}
        maxHeight={ROW_HEIGHT * 3}
        label="Contacts"
        testId="relationship-cards"
        rowKey={(row) => row[0]?.contact_id ?? ''}
        renderRow={(row) => (
          <div className="grid h-full grid-cols-2 gap-3 pb-3">
            {row.map((score) => (
              <ScoreCard key={score.contact_id} score={score} />
            ))}
          </div>
        )}
      />
    );
  const unavailable = error !== null && scores.length === 0;
  return (
    <Section
      title="Relationship Health"
      description="Contact engagement tracked by exponential decay"
      testId="relationship-health"
      action={
        <button type="button" className="qir-secondary-button" disabled={checking || unavailable} onClick={() => void relationshipStore.getState().runCheck()}>
          {checking ? 'Checking...' : 'Run Check'}
        </button>
      }
    >
      {body}
    </Section>
  );
}
