// The MCP Servers tab: the configured servers with their live health, their switches, retries,
// details and credentials, and the three ways to add a server.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { healthText } from '../../lib/connectionHealth';
import {
  FILTER_HEADINGS,
  FILTER_LABELS,
  SERVER_FILTERS,
  failureState,
  listedServers,
  matchesFilter,
  matchesSearch,
  readinessBanner,
  serverSummary,
  toolsText,
  type LiveServer,
  type ServerFilter,
} from '../../lib/mcpServers';
import type { McpServerEntry } from '../../lib/preferencesRecord';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { errorText, isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { NotAvailable, ReadFailure } from '../../controls/NotAvailable';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { useAdobeCheckStore } from '../../stores/adobeCheck';
import { serverStatusStore, useServerStatus } from '../../stores/live';
import { mcpServerStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';
import { AutomationWizard } from './AutomationWizard';
import { ExternalServerDialog } from './ExternalServerDialog';
import { MarketplaceDialog } from './MarketplaceDialog';
import { ServerRow } from './ServerRow';
import { readStoredKeys, useServerSwitch } from './useServerSwitch';

type Dialog = 'marketplace' | 'external' | 'custom' | null;

export function McpServersTab() {
  const navigate = useNavigate();
  const inShell = isDesktopShell();
  const loaded = usePreferencesStore((s) => s.loaded);
  const servers = usePreferencesStore((s) => s.mcpServers);
  const byId = useServerStatus((s) => s.byId);
  const unavailable = useServerStatus((s) => s.unavailable);
  const read = useServerStatus((s) => s.read);
  const readError = useServerStatus((s) => s.readError);
  const live: Record<string, LiveServer> = byId;
  const adobe = useAdobeCheckStore();
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<ServerFilter>('active');
  const [retrying, setRetrying] = useState<ReadonlySet<string>>(new Set());
  const [expanded, setExpanded] = useState<string | null>(null);
  const [stored, setStored] = useState<Record<string, string[]>>({});
  const [dialog, setDialog] = useState<Dialog>(null);
  const unbuilt = inShell && isUnbuilt('mcp_get_status');

  useEffect(() => {
    if (inShell && !unbuilt) void serverStatusStore.getState().refresh();
  }, [inShell, unbuilt]);
  // Judged from the stored list: read again whenever the list changes.
  useEffect(() => {
    if (inShell) void serverStatusStore.getState().readUnavailable();
  }, [inShell, servers]);

  // The Adobe apps are checked once while the Adobe connector runs, and forgotten when it stops.
  const adobeRunning = inShell && servers.some((s) => s.id === 'adobe-cc' && s.enabled) && live['adobe-cc']?.status === 'running';
  useEffect(() => {
    if (adobeRunning && adobe.status === 'idle') void adobe.run(false);
    else if (!adobeRunning && adobe.status !== 'idle') adobe.reset();
  }, [adobeRunning, adobe]);

  const { busy, switchServer, prompt } = useServerSwitch((id, keys) => setStored((current) => ({ ...current, [id]: keys })));

  const mark = (id: string, on: boolean) =>
    setRetrying((current) => {
      const next = new Set(current);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  async function readStored(server: McpServerEntry): Promise<void> {
    const keys = await readStoredKeys(server);
    if (keys !== null && server.secureKeys.length > 0) setStored((current) => ({ ...current, [server.id]: keys }));
  }

  async function retry(server: McpServerEntry): Promise<void> {
    mark(server.id, true);
    try {
      const count = await mcpServerStore.getState().start(server.id);
      serverStatusStore.getState().put(server.id, { status: 'running', toolCount: count, error: null, code: null });
      toast(`${server.name} recovered — ${toolsText(count)} available.`, 'success', 4000);
    } catch (error) {
      let text = errorText(error);
      let code: string | null = null;
      try {
        const failure = await serverStatusStore.getState().failureOf(server.id);
        if (failure.code !== null) code = failure.code;
        if (failure.error !== null) text = failure.error;
      } catch {
        // The retry's own failure text stands.
      }
      serverStatusStore.getState().put(server.id, { status: 'error', toolCount: 0, error: text, code });
      toast(`${server.name} is still failing — ${healthText(failureState(code, text), text)}`, 'error', 7000);
    } finally {
      mark(server.id, false);
    }
  }

  function retryAll(ids: readonly string[]): void {
    for (const id of ids) {
      const server = servers.find((entry) => entry.id === id);
      if (server) void retry(server);
    }
  }

  if (unbuilt || (read === 'failed' && isNotAvailableYet(readError, 'mcp_get_status'))) {
    return <NotAvailable title="MCP servers" sentence="mcp_get_status is not available yet." />;
  }
  if (!loaded || (inShell && (read === 'idle' || read === 'loading'))) {
    return (
      <p role="status" className="text-sm text-qir-text-muted" data-testid="servers-loading">
        Loading MCP servers…
      </p>
    );
  }

  const listed = listedServers(servers);
  const summary = serverSummary(servers, live, inShell);
  const banner = readinessBanner(servers, live, inShell);
  const counts = Object.fromEntries(SERVER_FILTERS.map((f) => [f, listed.filter((s) => matchesFilter(s, f, live[s.id])).length])) as Record<ServerFilter, number>;
  const shown = listed.filter((s) => matchesFilter(s, filter, live[s.id]) && matchesSearch(s, search));
  const diagnostics = () => navigate('/settings?tab=diagnostics');

  return (
    <div className="flex flex-col gap-4" data-testid="mcp-servers-tab">
      {read === 'failed' && readError !== null && <ReadFailure title="Live server health could not be read" error={readError} />}
      {summary && (
        <div className="flex flex-wrap items-center gap-x-3 gap-y-1 rounded-xl border border-qir-border bg-qir-surface px-4 py-3 text-sm" data-testid="servers-summary">
          <p role="status" aria-live="polite" className="min-w-0 flex-1 text-qir-text">
            <span>{summary.headline}</span>
            {summary.groups.length > 0 && <span className="text-qir-text-muted"> · {summary.groups.join(' · ')}</span>}
            {summary.starting !== '' && <span className="text-qir-text-muted"> · {summary.starting}</span>}
            {summary.note !== '' && <span className="block text-xs text-qir-text-muted">{summary.note}</span>}
          </p>
          {summary.retryLabel !== '' && (
            <button type="button" className="qir-secondary-button" onClick={() => retryAll(summary.retryIds)}>
              {summary.retryLabel}
            </button>
          )}
        </div>
      )}

      <div className="flex flex-wrap items-center gap-2">
        <input
          type="search"
          aria-label="Search servers"
          placeholder="Search servers..."
          className="min-w-48 flex-1 rounded-lg border border-qir-border bg-qir-canvas px-3 py-1.5 text-sm text-qir-text placeholder:text-qir-text-muted"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <button type="button" className="qir-secondary-button" onClick={() => setDialog('marketplace')}>
          Marketplace
        </button>
        <button type="button" className="qir-secondary-button" onClick={() => setDialog('external')}>
          Add Server
        </button>
        <button type="button" className="qir-secondary-button" onClick={() => setDialog('custom')}>
          Build Custom
        </button>
      </div>

      <div className="flex flex-col gap-1">
        <div role="group" aria-label="Filter MCP servers by status" className="flex flex-wrap gap-1">
          {SERVER_FILTERS.map((f) => (
            <button
              key={f}
              type="button"
              aria-pressed={filter === f}
              className={`rounded-full border px-3 py-1 text-xs font-medium ${filter === f ? 'border-qir-gold text-qir-text' : 'border-qir-border text-qir-text-muted'}`}
              onClick={() => setFilter(f)}
            >
              {FILTER_LABELS[f]} <span className="text-qir-text-muted">{counts[f]}</span>
            </button>
          ))}
        </div>
        <p className="text-xs text-qir-text-muted">
          Showing {shown.length} of {listed.length}. Disabled servers stay available under the Disabled filter.
        </p>
      </div>

      <section aria-labelledby="mcp-list-heading" className="flex flex-col gap-2">
        <h2 id="mcp-list-heading" className="text-sm font-semibold text-qir-text">
          {FILTER_HEADINGS[filter]} ({shown.length})
        </h2>
        {shown.length === 0 ? (
          <div className="rounded-xl border border-qir-border bg-qir-surface p-6 text-center" data-testid="servers-empty">
            <p className="text-sm text-qir-text-muted">No servers match this status and search.</p>
            <button
              type="button"
              className="qir-secondary-button mt-2"
              onClick={() => {
                setFilter('all');
                setSearch('');
              }}
            >
              Show all servers
            </button>
          </div>
        ) : (
          <ul className="flex flex-col gap-2">
            {shown.map((server) => (
              <ServerRow
                key={server.id}
                server={server}
                live={live[server.id]}
                unavailable={inShell ? (unavailable[server.id] ?? null) : null}
                inShell={inShell}
                busy={busy.has(server.id)}
                retrying={retrying.has(server.id)}
                expanded={expanded === server.id}
                stored={stored[server.id] ?? []}
                onToggle={() => void switchServer(server)}
                onRetry={() => void retry(server)}
                onExpand={() => {
                  const opening = expanded !== server.id;
                  setExpanded(opening ? server.id : null);
                  if (opening) void readStored(server);
                }}
                onStoredChanged={() => void readStored(server)}
                onDiagnostics={diagnostics}
              />
            ))}
          </ul>
        )}
      </section>

      <WorkflowClosure
        id="mcp-server-readiness"
        tone={banner.tone}
        title={banner.title}
        description={banner.description}
        detail={banner.detail}
        actions={[
          ...(banner.retryLabel !== '' ? [{ label: banner.retryLabel, onClick: () => retryAll(banner.retryIds) }] : []),
          { label: 'Open diagnostics', onClick: diagnostics },
        ]}
      />

      {prompt}
      {dialog === 'marketplace' && <MarketplaceDialog onClose={() => setDialog(null)} />}
      {dialog === 'external' && <ExternalServerDialog onClose={() => setDialog(null)} />}
      {dialog === 'custom' && <AutomationWizard onClose={() => setDialog(null)} />}
    </div>
  );
}
