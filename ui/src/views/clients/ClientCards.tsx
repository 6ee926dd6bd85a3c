// "All Clients": one card per client; the active one shows its summary's first metrics. The
// cards sit in a windowed list, so an account with thousands of clients stays quick.
import { useMemo } from 'react';
import { useNavigate } from 'react-router';
import { cardMetrics, changeText, clientStatusColour } from '../../lib/clientView';
import { ReadFailure } from '../../controls/NotAvailable';
import { Placeholders, rowsOf, Section } from '../../controls/Section';
import { VirtualList } from '../../controls/VirtualList';
import { useClientStore, type ClientRecord } from '../../stores/clients';

const PER_ROW = 3;
const ROW_HEIGHT = 148;

function ClientCard({ client, active }: { client: ClientRecord; active: boolean }) {
  const navigate = useNavigate();
  const summary = useClientStore((s) => (active ? s.activeClientSummary : null));
  const metrics = useMemo(() => cardMetrics(client.id, active ? client.id : null, summary), [client.id, active, summary]);
  const dot = clientStatusColour(client.status);
  return (
    <button
      type="button"
      aria-pressed={active}
      data-testid="client-card"
      className={`flex h-full w-full flex-col gap-2 rounded-xl border bg-qir-surface p-4 text-left ${active ? 'border-qir-gold ring-1 ring-qir-gold' : 'border-qir-border hover:border-qir-gold'}`}
      onClick={() => {
        void useClientStore.getState().setActiveClient(client.id);
        navigate('/dashboard');
      }}
    >
      <span className="flex items-center gap-2">
        <span aria-hidden="true" className="inline-block h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: dot ?? 'var(--dim)' }} />
        <span className="truncate text-sm font-semibold text-qir-text">{client.name}</span>
      </span>
      {client.domain ? <span className="truncate text-xs text-qir-text-muted">{client.domain}</span> : null}
      {metrics.length > 0 && (
        <span className="mt-auto grid grid-cols-3 gap-2" data-testid="client-metrics">
          {metrics.map((metric, index) => (
            <span key={`${metric.label}-${index}`} className="min-w-0">
              <span className="block truncate text-[11px] text-qir-text-muted">{metric.label}</span>
              <span className="block truncate text-sm font-semibold text-qir-text">{metric.value}</span>
              {metric.change !== null && <span className="block text-[11px] text-qir-text-muted">{changeText(metric.change)}</span>}
            </span>
          ))}
        </span>
      )}
    </button>
  );
}

export function ClientCards() {
  const clients = useClientStore((s) => s.clients);
  const activeClientId = useClientStore((s) => s.activeClientId);
  const loading = useClientStore((s) => s.isLoading);
  const error = useClientStore((s) => s.clientsRead.error);
  const loaded = useClientStore((s) => s.clientsRead.status === 'ready');
  const rows = useMemo(() => rowsOf(clients, PER_ROW), [clients]);
  let body;
  if (clients.length > 0)
    body = (
      <VirtualList
        items={rows}
        rowHeight={ROW_HEIGHT}
        maxHeight={ROW_HEIGHT * 4}
        label="Clients"
        testId="client-cards"
        rowKey={(row) => row[0]?.id ?? ''}
        renderRow={(row) => (
          <div className="grid h-full grid-cols-3 gap-3 pb-3">
            {row.map((client) => (
              <ClientCard key={client.id} client={client} active={client.id === activeClientId} />
            ))}
          </div>
        )}
      />
    );
  else if (loading) body = <Placeholders count={3} height={96} />;
  else if (error !== null) body = <ReadFailure title="All Clients" error={error} />;
  else if (loaded)
    body = (
      <div className="rounded-xl border border-dashed border-qir-border p-6 text-center" data-testid="clients-empty">
        <p className="text-sm font-semibold text-qir-text">No clients found</p>
        <p className="text-sm text-qir-text-muted">Connect your Torvan account to see your clients</p>
      </div>
    );
  else body = null;
  return <Section title="All Clients">{body}</Section>;
}
