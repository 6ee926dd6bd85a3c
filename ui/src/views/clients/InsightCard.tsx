// One insight across clients: its category, impact and service, and an action that hands the
// suggestion to the chat.
import { AlertTriangle, Info, Lightbulb } from 'lucide-react';
import { useNavigate } from 'react-router';
import { impactTone, insightMessage, serviceLabel, type Insight, type ServiceLabel } from '../../lib/clientView';
import { chatStore } from '../../stores/live';

const IMPACT_STYLE = {
  danger: { background: 'var(--danger-tint)', color: 'var(--danger-strong)' },
  warning: { background: 'var(--warn-tint)', color: 'var(--warn-strong)' },
  success: { background: 'var(--ok-tint)', color: 'var(--ok-strong)' },
} as const;

function CategoryIcon({ category }: { category: string }) {
  if (category === 'opportunity') return <Lightbulb size={18} aria-label="Opportunity" role="img" className="shrink-0 text-qir-gold" />;
  if (category === 'warning') return <AlertTriangle size={18} aria-label="Warning" role="img" className="shrink-0" style={{ color: 'var(--warn)' }} />;
  return <Info size={18} aria-label="Insight" role="img" className="shrink-0 text-qir-text-muted" />;
}

export function InsightCard({ insight, labels }: { insight: Insight; labels: ReadonlyMap<string, ServiceLabel> }) {
  const navigate = useNavigate();
  const service = serviceLabel(labels, insight.product);
  return (
    <article className="flex gap-3 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="insight-card">
      <CategoryIcon category={insight.category} />
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          {insight.impact !== '' && (
            <span className="rounded-full px-2 py-0.5 text-[11px] font-semibold" style={IMPACT_STYLE[impactTone(insight.impact)]}>
              {insight.impact}
            </span>
          )}
          {service.label !== '' && (
            <span className="flex items-center gap-1 text-xs text-qir-text-muted">
              {service.colour && <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ background: service.colour }} />}
              {service.label}
            </span>
          )}
        </div>
        <h3 className="mt-1 text-sm font-semibold text-qir-text">{insight.title}</h3>
        <p className="text-sm text-qir-text-muted">{insight.description}</p>
        {insight.suggested_action && (
          <button
            type="button"
            className="qir-secondary-button mt-2"
            onClick={() => {
              void chatStore.getState().sendMessage(insightMessage(service.label, insight));
              navigate('/');
            }}
          >
            {insight.suggested_action}
          </button>
        )}
      </div>
    </article>
  );
}
