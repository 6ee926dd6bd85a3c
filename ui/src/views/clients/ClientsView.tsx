// /clients: the account's clients, the relationship health of the user's contacts, insights
// across clients and the comparison of clients by leads. Choosing a client makes it the active
// one and opens the dashboard.
import { useEffect, useMemo } from 'react';
import { useNavigate } from 'react-router';
import { comparisonRows, insightOf, portfolioBanner, serviceLabels } from '../../lib/clientView';
import { ReadFailure } from '../../controls/NotAvailable';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { useClientStore } from '../../stores/clients';
import { useInsightStore } from '../../stores/insights';
import { ClientCards } from './ClientCards';
import { Comparison } from './Comparison';
import { InsightCard } from './InsightCard';
import { RelationshipHealth } from './RelationshipHealth';
import { Placeholders, Section } from '../../controls/Section';

export const COMPARISON_METRIC = 'leads';

function Insights() {
  const raw = useInsightStore((s) => s.insights);
  const loading = useInsightStore((s) => s.isLoadingInsights);
  const error = useInsightStore((s) => s.insightsRead.error);
  const loaded = useInsightStore((s) => s.insightsRead.status === 'ready');
  const clients = useClientStore((s) => s.clients);
  const insights = useMemo(() => raw.map(insightOf), [raw]);
  const labels = useMemo(() => serviceLabels(clients), [clients]);
  let body;
  if (loading) body = <Placeholders count={2} height={96} />;
  else if (error !== null) body = <ReadFailure title="Cross-Client Insights" error={error} />;
  else if (loaded && insights.length === 0) body = <p className="text-sm text-qir-text-muted">No cross-client insights available yet</p>;
  else
    body = (
      <ul className="grid gap-3" aria-label="Insights">
        {insights.map((insight) => (
          <li key={insight.id}>
            <InsightCard insight={insight} labels={labels} />
          </li>
        ))}
      </ul>
    );
  return <Section title="Cross-Client Insights">{body}</Section>;
}

export default function ClientsView() {
  const navigate = useNavigate();
  const clients = useClientStore((s) => s.clients);
  const activeClientId = useClientStore((s) => s.activeClientId);
  const insightCount = useInsightStore((s) => s.insights.length);
  const compareData = useInsightStore((s) => s.compareData);
  const rows = useMemo(() => comparisonRows(compareData, COMPARISON_METRIC), [compareData]);

  useEffect(() => {
    void useClientStore.getState().fetchClients();
    void useInsightStore.getState().fetchInsights('');
    void useInsightStore.getState().compareClients(COMPARISON_METRIC);
  }, []);

  const active = activeClientId !== null && clients.some((client) => client.id === activeClientId);
  const banner = portfolioBanner(clients.length, insightCount, active);
  return (
    <div className="qir-page-scroll" data-testid="clients-view">
      <div className="mx-auto flex w-full max-w-6xl flex-col gap-6">
        <header>
          <h1 className="qir-page-title text-qir-text">Clients</h1>
          <p className="text-sm text-qir-text-muted">Manage your sites and client accounts</p>
        </header>
        <ClientCards />
        <RelationshipHealth />
        <Insights />
        <Comparison metric={COMPARISON_METRIC} rows={rows} />
        <WorkflowClosure
          id="client-portfolio-status"
          {...banner}
          actions={clients.length > 0 ? [{ label: 'Open active dashboard', onClick: () => navigate('/dashboard') }] : []}
        />
      </div>
    </div>
  );
}
