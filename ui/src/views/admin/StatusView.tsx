// /admin/status: the services on this computer, the admin side's system panels, and the local
// audit log with its chain check and export. "Refresh All" runs every probe and read again at
// once; each row and panel follows its own answer.
import { Loader2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { isEmptyAnswer, type AuditRow } from '../../lib/adminRecords';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { readTime } from '../../lib/times';
import { errorText } from '../../platform/bridge';
import { NotAvailable } from '../../controls/NotAvailable';
import { adminDataStore, PANEL_FAILED } from '../../stores/adminData';
import { AdminOnly } from './AdminOnly';
import { AdminPage, Preformatted, useLoadAfterPaint } from './parts';

const SERVICES = [
  { name: 'FastAPI (QIR)', port: 65432, path: '/health' },
  { name: 'Framework Backend', port: 4035, path: '/health/' },
  { name: 'Framework UI', port: 3035, path: '/' },
  { name: 'v5 Backend', port: 4040, path: '/health/' },
  { name: 'v5 UI', port: 3041, path: '/' },
  { name: 'QIR UI', port: 3060, path: '/' },
  { name: 'Ollama', port: 11434, path: '/api/version' },
  { name: 'SearXNG', port: 8888, path: '/' },
  { name: 'MailHog', port: 8025, path: '/' },
  { name: 'RabbitMQ', port: 15672, path: '/' },
  { name: 'Flower', port: 6010, path: '/' },
] as const;

const PANELS = [
  { title: 'Docker Containers', tool: 'docker.list_containers' },
  { title: 'Celery Queues', tool: 'celery.queue_status' },
  { title: 'Database Status', tool: 'db.status' },
  { title: 'Redis Info', tool: 'redis.info' },
  { title: 'Disk Usage', tool: 'disk.usage' },
  { title: 'Git Status', tool: 'git.status' },
] as const;

type ServiceState = 'loading' | 'online' | 'offline';
type PanelState = { loading: true } | { loading: false; value: unknown };
type ChainState = { kind: 'loading' } | { kind: 'verified'; count: number } | { kind: 'broken'; text: string };
type AuditState = { kind: 'loading' } | { kind: 'rows'; rows: AuditRow[] } | { kind: 'unbuilt'; sentence: string };

const serviceUrl = (service: (typeof SERVICES)[number]) => `http://127.0.0.1:${service.port}${service.path}`;

const allLoading = <T,>(names: readonly string[], value: T): Record<string, T> => Object.fromEntries(names.map((name) => [name, value]));

// A panel's answer, with the one retry when its first answer is empty.
async function panelValue(tool: string): Promise<unknown> {
  const first = await adminDataStore.getState().getSystemPanel(tool);
  if (!isEmptyAnswer(first)) return first;
  try {
    const retried = await adminDataStore.getState().executeTool(tool, {});
    return isEmptyAnswer(retried) ? { error: PANEL_FAILED } : retried;
  } catch {
    return { error: PANEL_FAILED };
  }
}

function auditTime(ts: string): string {
  const ms = readTime(ts);
  return ms === null ? ts : new Date(ms).toLocaleString();
}

function StatusPage() {
  const [services, setServices] = useState<Record<string, ServiceState>>(() => allLoading(SERVICES.map((s) => s.name), 'loading'));
  const [panels, setPanels] = useState<Record<string, PanelState>>(() => allLoading(PANELS.map((p) => p.tool), { loading: true }));
  const [audit, setAudit] = useState<AuditState>({ kind: 'loading' });
  const [chain, setChain] = useState<ChainState>({ kind: 'loading' });
  const [exported, setExported] = useState<{ ok: boolean; text: string } | null>(null);

  // Answers of an earlier round that arrive after "Refresh All" are dropped.
  const round = useRef(0);

  const refreshAll = () => {
    const mine = ++round.current;
    const current = () => round.current === mine;
    setServices(allLoading(SERVICES.map((s) => s.name), 'loading'));
    setPanels(allLoading(PANELS.map((p) => p.tool), { loading: true }));
    setAudit({ kind: 'loading' });
    setChain({ kind: 'loading' });
    for (const service of SERVICES) {
      adminDataStore
        .getState()
        .checkService(serviceUrl(service))
        .then(
          (up) => current() && setServices((now) => ({ ...now, [service.name]: up ? 'online' : 'offline' })),
          () => current() && setServices((now) => ({ ...now, [service.name]: 'offline' })),
        );
    }
    for (const panel of PANELS) {
      void panelValue(panel.tool).then((value) => current() && setPanels((now) => ({ ...now, [panel.tool]: { loading: false, value } })));
    }
    const adminData = adminDataStore.getState();
    adminData.auditLog(200).then(
      (rows) => current() && setAudit({ kind: 'rows', rows }),
      // A failed read counts as an empty log; a build without the command says so instead.
      (error: unknown) => current() && setAudit(isNotAvailableYet(error) ? { kind: 'unbuilt', sentence: errorText(error) } : { kind: 'rows', rows: [] }),
    );
    adminData.verifyAuditLog().then(
      (count) => current() && setChain({ kind: 'verified', count }),
      (error: unknown) => current() && setChain({ kind: 'broken', text: errorText(error) }),
    );
  };
  useLoadAfterPaint(refreshAll);

  const exportLog = () => {
    adminDataStore.getState().exportAuditLog().then(
      (path) => setExported({ ok: true, text: `Exported → ${path}` }),
      (error: unknown) => setExported({ ok: false, text: `Export failed: ${errorText(error)}` }),
    );
  };

  const online = SERVICES.filter((service) => services[service.name] === 'online').length;
  const rows = audit.kind === 'rows' ? audit.rows : [];

  return (
    <AdminPage
      title="System Status"
      subtitle={`${online} / ${SERVICES.length} services online`}
      testId="admin-status"
      actions={
        <button type="button" className="qir-secondary-button" onClick={refreshAll}>
          Refresh All
        </button>
      }
    >
      <section aria-label="Services" className="rounded-xl border border-qir-border bg-qir-surface p-4">
        <ul className="grid grid-cols-2 gap-2 max-[760px]:grid-cols-1">
          {SERVICES.map((service) => {
            const state = services[service.name] ?? 'loading';
            const dot = state === 'online' ? 'var(--ok)' : state === 'offline' ? 'var(--danger)' : 'var(--muted)';
            return (
              <li key={service.name} className="flex items-center gap-2 text-sm" data-testid="service-row" data-state={state}>
                <span aria-hidden="true" className="h-2 w-2 shrink-0 rounded-full" style={{ background: dot }} />
                <span className="min-w-0 flex-1 text-qir-text">{service.name}</span>
                <span className="text-qir-text-muted">{state}</span>
              </li>
            );
          })}
        </ul>
      </section>

      <div className="grid grid-cols-2 gap-3 max-[1100px]:grid-cols-1">
        {PANELS.map((panel) => {
          const state = panels[panel.tool] ?? { loading: true };
          return (
            <section key={panel.tool} aria-label={panel.title} className="flex min-w-0 flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="system-panel">
              <h3 className="text-sm font-semibold text-qir-text">{panel.title}</h3>
              {state.loading ? (
                <span role="status" aria-label={`Loading ${panel.title}`}>
                  <Loader2 size={18} aria-hidden="true" className="animate-spin text-qir-gold" />
                </span>
              ) : (
                <Preformatted value={state.value} />
              )}
            </section>
          );
        })}
      </div>

      <section aria-labelledby="audit-title" className="flex flex-col gap-3 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="audit-block">
        <div className="flex flex-wrap items-center gap-3">
          <h3 id="audit-title" className="text-sm font-semibold text-qir-text">
            Audit Log — Sensitive Actions ({rows.length})
          </h3>
          {chain.kind === 'verified' && (
            <span className="text-xs" style={{ color: 'var(--ok-strong)' }} data-testid="audit-chain">
              ✓ chain verified ({chain.count} entries)
            </span>
          )}
          {chain.kind === 'broken' && (
            <span className="text-xs" style={{ color: 'var(--danger-strong)' }} data-testid="audit-chain">
              ⚠ {chain.text}
            </span>
          )}
          <button type="button" className="qir-secondary-button ml-auto" onClick={exportLog}>
            Export
          </button>
        </div>
        {exported !== null && (
          <p className="text-xs" style={{ color: exported.ok ? 'var(--ok-strong)' : 'var(--danger-strong)' }} data-testid="audit-export" role="status">
            {exported.text}
          </p>
        )}
        {audit.kind === 'loading' && (
          <span role="status" aria-label="Loading the audit log">
            <Loader2 size={18} aria-hidden="true" className="animate-spin text-qir-gold" />
          </span>
        )}
        {audit.kind === 'unbuilt' && <NotAvailable title="Audit Log" sentence={audit.sentence} />}
        {audit.kind === 'rows' && rows.length === 0 && <p className="text-sm text-qir-text-muted">No sensitive actions recorded yet.</p>}
        {rows.length > 0 && (
          <div className="max-h-96 overflow-auto" tabIndex={0} role="region" aria-label="Audit entries">
            <table className="w-full text-left text-xs">
              <thead>
                <tr className="text-qir-text-muted">
                  <th className="py-1 pr-3 font-semibold">Time</th>
                  <th className="py-1 pr-3 font-semibold">Action</th>
                  <th className="py-1 pr-3 font-semibold">Detail</th>
                  <th className="py-1 font-semibold">Outcome</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((row, index) => (
                  <tr key={index} className="border-t border-qir-border text-qir-text" data-testid="audit-row">
                    <td className="whitespace-nowrap py-1 pr-3">{auditTime(row.ts)}</td>
                    <td className="py-1 pr-3">{row.target}</td>
                    <td className="max-w-xs truncate py-1 pr-3" title={row.detail}>
                      {row.detail}
                    </td>
                    <td className="py-1">{row.outcome}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>
    </AdminPage>
  );
}

export default function StatusView() {
  return (
    <AdminOnly title="System Status">
      <StatusPage />
    </AdminOnly>
  );
}
