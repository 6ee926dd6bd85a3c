// "Client Comparison": one bar per client, its length the client's share of the largest value.
import { ReadFailure } from '../../controls/NotAvailable';
import { Section } from '../../controls/Section';
import type { ComparisonRow } from '../../lib/clientView';
import { useInsightStore } from '../../stores/insights';

export function Comparison({ metric, rows }: { metric: string; rows: readonly ComparisonRow[] }) {
  const error = useInsightStore((s) => s.compareError);
  const loaded = useInsightStore((s) => s.compareLoaded);
  let body;
  if (error !== null) body = <ReadFailure title="Client Comparison" error={error} />;
  else if (rows.length > 0)
    body = (
      <ul className="flex flex-col gap-2" aria-label={`Comparison by ${metric}`}>
        {rows.map((row) => (
          <li key={row.id} className="flex items-center gap-3" data-testid="comparison-row">
            <span className="w-40 shrink-0 truncate text-sm text-qir-text">{row.name}</span>
            <div className="h-3 flex-1 overflow-hidden rounded-full bg-qir-canvas">
              <div className="h-full rounded-full bg-qir-gold" data-testid="comparison-bar" style={{ width: `${row.width}%` }} />
            </div>
            <span className="w-20 shrink-0 text-right text-sm font-semibold text-qir-text">{row.formatted}</span>
          </li>
        ))}
      </ul>
    );
  else if (loaded) body = <p className="text-sm text-qir-text-muted">No comparison data available</p>;
  else body = null;
  return (
    <Section title="Client Comparison">
      <p className="text-sm text-qir-text-muted">
        Comparison: <span className="font-semibold text-qir-text">{metric}</span>
      </p>
      {body}
    </Section>
  );
}
