// /leads: the active client's pipeline (only the active site's leads and those without a
// site), its figures, filters and search, the leads table and the pipeline columns.
import { useEffect, useMemo, useState } from 'react';
import { dollars, filterLeads, LEAD_STATUSES, leadBanner, leadFigures, leadsOfSite, pipelineColumns, type LeadFilter } from '../../lib/leads';
import { ReadFailure } from '../../controls/NotAvailable';
import { CentredSpinner } from '../../controls/Spinner';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { useClientStore } from '../../stores/clients';
import { leadStore, useLeads } from '../../stores/liveOnDemand';
import { useSiteStore } from '../../stores/sites';
import { LeadForm } from './LeadForm';
import { LeadTable } from './LeadTable';

// Large figures (24 px bold) keep their colour readable on both themes' surfaces.
const FIGURE_COLOURS = { new: '#3B82F6', qualified: '#D97706', won: '#16A34A' } as const;

function Figure({ label, value, note, colour, accent }: { label: string; value: string; note: string; colour?: string; accent?: boolean }) {
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-4" style={accent ? { borderColor: 'var(--color-qir-gold)' } : undefined} data-testid="lead-figure">
      <p className="text-xs text-qir-text-muted">{label}</p>
      <p className="text-2xl font-bold text-qir-text" style={colour ? { color: colour } : undefined}>
        {value}
      </p>
      {note && <p className="text-xs text-qir-text-muted">{note}</p>}
    </div>
  );
}

export default function LeadsView() {
  const clients = useClientStore((s) => s.clients);
  const activeClientId = useClientStore((s) => s.activeClientId);
  const clientsError = useClientStore((s) => s.clientsRead.error);
  const clientsLoaded = useClientStore((s) => s.clientsRead.status === 'ready');
  const siteDomain = useSiteStore((s) => s.activeSite?.domain ?? null);
  const leads = useLeads((s) => s.leads);
  const loading = useLeads((s) => s.isLoading);
  const error = useLeads((s) => s.error);
  const filter = useLeads((s) => s.filter);
  const answered = useLeads((s) => s.loadedFor !== null);
  const [search, setSearch] = useState('');
  const [adding, setAdding] = useState(false);

  const clientId = activeClientId ?? clients[0]?.id ?? null;
  useEffect(() => {
    const client = useClientStore.getState();
    if (client.clientsRead.status !== 'ready' && !client.isLoading) void client.fetchClients();
  }, []);
  useEffect(() => {
    if (clientId !== null) void leadStore.getState().fetchLeads(clientId);
  }, [clientId, clients]);

  const shown = useMemo(() => leadsOfSite(leads, siteDomain), [leads, siteDomain]);
  const figures = useMemo(() => leadFigures(shown), [shown]);
  const filtered = useMemo(() => filterLeads(shown, filter, search), [shown, filter, search]);
  const columns = useMemo(() => pipelineColumns(shown), [shown]);
  const banner = leadBanner(shown, figures, siteDomain);

  const setFilter = (next: LeadFilter) => leadStore.getState().setFilter(next);
  const failure = clientId === null ? clientsError : error;
  let list;
  if (loading) list = <CentredSpinner label="Loading leads" />;
  else if (failure !== null) list = <ReadFailure title="Leads" error={failure} />;
  // Nothing is said about leads before an answer: a list not read yet is not an empty one.
  else if (clientId === null ? !clientsLoaded : !answered) list = null;
  else if (filtered.length === 0 && leads.length === 0)
    list = (
      <div className="rounded-xl border border-dashed border-qir-border p-6 text-center" data-testid="leads-empty">
        <p className="text-sm font-semibold text-qir-text">No leads yet</p>
        <p className="text-sm text-qir-text-muted">Leads synced from your Torvan account appear here automatically.</p>
      </div>
    );
  else if (filtered.length === 0)
    list = (
      <div className="rounded-xl border border-dashed border-qir-border p-6 text-center" data-testid="leads-no-match">
        <p className="text-sm font-semibold text-qir-text">No leads match your filter</p>
        <p className="text-sm text-qir-text-muted">Try a different filter or search term</p>
      </div>
    );
  else list = <LeadTable leads={filtered} />;

  return (
    <div className="qir-page-scroll" data-testid="leads-view">
      <div className="mx-auto flex w-full max-w-6xl flex-col gap-5">
        <header className="flex items-start justify-between gap-3">
          <div>
            <h1 className="qir-page-title text-qir-text">Leads</h1>
            <p className="text-sm text-qir-text-muted">Manage your pipeline — track, qualify, and convert.</p>
          </div>
          <button type="button" className="qir-secondary-button" aria-expanded={adding} onClick={() => setAdding(!adding)}>
            + Add Lead
          </button>
        </header>
        {adding && <LeadForm onClose={() => setAdding(false)} />}
        <div className="grid grid-cols-5 gap-3" data-testid="lead-figures">
          <Figure label="Total Leads" value={String(figures.total)} note="" />
          <Figure label="New" value={String(figures.new_count)} note="awaiting contact" colour={FIGURE_COLOURS.new} />
          <Figure label="Qualified" value={String(figures.qualified)} note="ready for proposal" colour={FIGURE_COLOURS.qualified} />
          <Figure label="Won" value={String(figures.won)} note="converted" colour={FIGURE_COLOURS.won} />
          <Figure label="Pipeline Value" value={dollars(figures.total_value)} note={`avg score: ${figures.avg_score}`} accent />
        </div>
        <div className="flex flex-wrap items-center gap-2">
          <div role="group" aria-label="Filter by status" className="flex flex-wrap gap-1">
            {[{ id: 'all' as const, label: 'All' }, ...LEAD_STATUSES].map((chip) => (
              <button
                key={chip.id}
                type="button"
                aria-pressed={filter === chip.id}
                className={`rounded-full border px-3 py-1 text-xs font-semibold ${filter === chip.id ? 'border-qir-gold bg-qir-canvas text-qir-text' : 'border-qir-border text-qir-text-muted'}`}
                onClick={() => setFilter(chip.id)}
              >
                {chip.label}
              </button>
            ))}
          </div>
          <input
            type="search"
            aria-label="Search leads"
            placeholder="Search leads..."
            className="ml-auto w-64 rounded-lg border border-qir-border bg-qir-surface px-3 py-1.5 text-sm text-qir-text"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        {list}
        {shown.length > 0 && (
          <section aria-labelledby="pipeline-title" className="rounded-xl border border-qir-border bg-qir-surface p-4">
            <h2 id="pipeline-title" className="text-base font-semibold text-qir-text">
              Pipeline
            </h2>
            <div className="mt-3 grid grid-cols-6 gap-3" data-testid="pipeline">
              {columns.map((column) => (
                <div key={column.id} className="flex flex-col items-center gap-1" data-testid="pipeline-column">
                  <span className="text-sm font-semibold text-qir-text">{column.count}</span>
                  <div className="flex h-24 w-full items-end rounded-lg bg-qir-canvas">
                    <div className="w-full rounded-lg bg-qir-gold" style={{ height: `${column.height}%` }} />
                  </div>
                  <span className="text-xs text-qir-text-muted">{column.label}</span>
                </div>
              ))}
            </div>
          </section>
        )}
        <WorkflowClosure
          id="lead-pipeline-status"
          {...banner}
          actions={[
            {
              label: 'Review new leads',
              onClick: () => {
                setFilter('new');
                setSearch('');
              },
            },
            { label: 'Add a lead', onClick: () => setAdding(true) },
          ]}
        />
      </div>
    </div>
  );
}
