// /reports: the active client's business review, scoped to the products of the active site
// and filterable by one product.
import { AlertTriangle, Lightbulb, Target, TrendingUp } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { buildReport, changeBar, changeText, productColour, productLabel, reportWhen, shortDate, toggleChip, type MetricSort, type ReportActivity, type ReportAlert, type ReportInsight, type ReportMetric } from '../../lib/reports';
import { ReadFailure } from '../../controls/NotAvailable';
import { CentredSpinner } from '../../controls/Spinner';
import { VirtualList } from '../../controls/VirtualList';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { useClientStore } from '../../stores/clients';
import { useInsightStore } from '../../stores/insights';
import type { ReadState } from '../../stores/readState';
import { useSiteStore } from '../../stores/sites';

const EMPTY: never[] = [];
const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : (EMPTY as T[]));
const SEVERITY_TAGS: Record<string, [string, string]> = { critical: ['CRITICAL', 'var(--danger-strong)'], warning: ['WARNING', 'var(--warn-strong)'], info: ['INFO', 'var(--info-strong)'] };
const IMPACT_COLOURS: Record<string, string> = { high: 'var(--danger-strong)', medium: 'var(--warn-strong)', low: 'var(--info-strong)' };
const CATEGORY_ICONS = { opportunity: TrendingUp, warning: AlertTriangle, action: Target } as const;

function ProductTag({ product }: { product: string }) {
  return (
    <span className="inline-flex items-center gap-1 rounded-full border border-qir-border px-1.5 text-xs text-qir-text">
      <span aria-hidden="true" className="inline-block h-1.5 w-1.5 rounded-full" style={{ background: productColour(product) }} />
      {productLabel(product)}
    </span>
  );
}

function Card({ title, value, line, tint }: { title: string; value: number; line: string; tint?: string | undefined }) {
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-3" data-testid="report-card">
      <p className="text-xs text-qir-text-muted">{title}</p>
      <p className="text-2xl font-semibold" style={{ color: tint ?? 'var(--text)' }}>
        {value}
      </p>
      <p className="text-xs text-qir-text-muted">{line}</p>
    </div>
  );
}

function Section({ title, badge, read, children, testId, extra }: { title: string; badge?: React.ReactNode; read: ReadState; children: React.ReactNode; testId: string; extra?: React.ReactNode }) {
  if (read.status === 'failed' || read.status === 'unavailable') {
    return (
      <div data-testid={testId} data-state={read.status}>
        <ReadFailure title={title} error={read.error ?? ''} />
      </div>
    );
  }
  return (
    <section aria-label={title} className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid={testId}>
      <div className="mb-2 flex items-center gap-2">
        <h2 className="text-sm font-semibold text-qir-text">{title}</h2>
        {badge}
        {extra}
      </div>
      {read.status === 'ready' ? (
        children
      ) : (
        <p role="status" className="text-xs text-qir-text-muted">
          Loading…
        </p>
      )}
    </section>
  );
}

function MetricRow({ metric, scoped }: { metric: ReportMetric; scoped: readonly ReportMetric[] }) {
  const bar = changeBar(metric, scoped);
  const change = metric.change ?? 0;
  const colour = change > 0 ? 'var(--ok-strong)' : change < 0 ? 'var(--danger-strong)' : 'var(--muted)';
  return (
    <div className="grid h-full grid-cols-[2fr_1fr_1fr_1fr_2fr_1fr] items-center gap-2 border-b border-qir-border px-1 text-sm" data-testid="metric-row">
      <span className="truncate text-qir-text">{metric.label}</span>
      <span className="truncate">
        <ProductTag product={metric.product} />
      </span>
      <span className="text-qir-text">{typeof metric.value === 'number' || typeof metric.value === 'string' ? String(metric.value) : ''}</span>
      <span style={{ color: colour }}>{changeText(metric.change)}</span>
      <span className="h-2 rounded bg-qir-canvas" aria-hidden="true">
        <span className="block h-2 rounded" data-bar={bar.width} style={{ width: `${bar.width}%`, background: bar.rising ? 'var(--ok)' : 'var(--danger)' }} />
      </span>
      <span className="truncate text-xs text-qir-text-muted">{metric.period}</span>
    </div>
  );
}

export default function ReportsView() {
  const clients = useClientStore((s) => s.clients);
  const clientsRead = useClientStore((s) => s.clientsRead);
  const activeClientId = useClientStore((s) => s.activeClientId);
  const summary = useClientStore((s) => s.activeClientSummary);
  const summaryRead = useClientStore((s) => s.summaryRead);
  const feed = useClientStore((s) => s.activityFeed);
  const feedRead = useClientStore((s) => s.feedRead);
  const isLoading = useClientStore((s) => s.isLoading);
  const insightsRaw = useInsightStore((s) => s.insights);
  const insightsRead = useInsightStore((s) => s.insightsRead);
  const activeSite = useSiteStore((s) => s.activeSite);
  const [product, setProduct] = useState<string | null>(null);
  const [sort, setSort] = useState<MetricSort>('change');

  useEffect(() => {
    void (async () => {
      await useClientStore.getState().fetchClients();
      const { clients: loaded, activeClientId: active } = useClientStore.getState();
      const first = loaded[0];
      if (active === null && first) await useClientStore.getState().setActiveClient(first.id);
    })();
  }, []);
  useEffect(() => {
    if (activeClientId === null) return;
    void useClientStore.getState().fetchClientSummary();
    void useClientStore.getState().fetchActivityFeed();
    void useInsightStore.getState().fetchInsights(activeClientId);
  }, [activeClientId]);

  const siteProducts = activeSite?.products ?? EMPTY;
  const metricsIn = list<ReportMetric>(summary?.metrics);
  const alertsIn = list<ReportAlert>(summary?.alerts);
  const insightsIn = list<ReportInsight>(insightsRaw);
  const activityIn = list<ReportActivity>(feed);
  const report = useMemo(
    () => buildReport({ metrics: metricsIn, alerts: alertsIn, insights: insightsIn, activity: activityIn, siteProducts, product, sort }),
    // The lists are the stores' own arrays: a new report only when one of them changes.
    [summary, insightsRaw, feed, siteProducts, product, sort],
  );

  if (isLoading && summary === null && clientsRead.status !== 'ready') return <CentredSpinner label="Loading reports" />;

  const noClient = clientsRead.status === 'ready' && clients.length === 0;
  const clientGate: ReadState | null = clientsRead.status === 'failed' || clientsRead.status === 'unavailable' ? clientsRead : noClient ? { status: 'ready', error: null } : null;
  const summaryState = clientGate ?? summaryRead;
  const feedState = clientGate ?? feedRead;
  const insightState = clientGate ?? insightsRead;
  const client = summary?.client ?? clients[0] ?? null;
  const status = typeof client?.status === 'string' ? client.status : '';
  const statusColour = status === 'healthy' ? 'var(--ok)' : status === 'warning' ? 'var(--warn)' : 'var(--danger)';
  const { cards } = report;
  const now = Date.now();

  return (
    <div className="qir-page-scroll">
      <div className="mx-auto max-w-7xl space-y-4 p-6">
        <header className="flex flex-wrap items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="text-2xl font-semibold text-qir-text">Reports</h2>
            <p className="text-sm text-qir-text-muted">{activeSite ? `Reports for ${activeSite.domain}` : 'Full business overview'} — metrics, alerts, insights, and activity.</p>
          </div>
          {client && (
            <span className="flex items-center gap-2 text-sm text-qir-text">
              <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ background: statusColour }} />
              {activeSite?.domain ?? client.domain ?? ''}
            </span>
          )}
        </header>
        {report.chips.length > 0 && (
          <div className="flex flex-wrap gap-2" role="group" aria-label="Products">
            <button type="button" className="qir-secondary-button text-xs" aria-pressed={product === null} onClick={() => setProduct(null)}>
              All Products
            </button>
            {report.chips.map((chip) => (
              <button key={chip} type="button" className="qir-secondary-button text-xs" data-chip={chip} aria-pressed={product === chip} onClick={() => setProduct(toggleChip(product, chip))}>
                <span aria-hidden="true" className="mr-1 inline-block h-1.5 w-1.5 rounded-full" style={{ background: productColour(chip) }} />
                {productLabel(chip)}
              </button>
            ))}
          </div>
        )}

        {summaryState.status === 'ready' && (
          <div className="grid grid-cols-2 gap-3 lg:grid-cols-5">
            <Card title="Total Metrics" value={cards.scopedMetrics} line={`across ${report.chips.length} products`} />
            <Card title="Critical Alerts" value={cards.critical} line={`of ${cards.totalAlerts} total alerts`} tint={cards.critical > 0 ? 'var(--danger-strong)' : undefined} />
            <Card title="Warnings" value={cards.warnings} line="needs attention" tint={cards.warnings > 0 ? 'var(--warn-strong)' : undefined} />
            <Card title="High-Impact Insights" value={cards.highImpact} line={`of ${cards.allInsights} total`} tint={cards.highImpact > 0 ? 'var(--accent-text)' : undefined} />
            <Card title="Recent Activity" value={cards.allActivity} line="events tracked" />
          </div>
        )}

        <Section
          title="All Metrics"
          read={summaryState}
          testId="report-metrics"
          extra={
            <div className="ml-auto flex gap-1" role="group" aria-label="Sort metrics">
              <button type="button" className="qir-text-button text-xs" aria-pressed={sort === 'change'} onClick={() => setSort('change')}>
                By Change
              </button>
              <button type="button" className="qir-text-button text-xs" aria-pressed={sort === 'name'} onClick={() => setSort('name')}>
                A-Z
              </button>
            </div>
          }
        >
          {report.metrics.length === 0 ? (
            <p className="text-sm text-qir-text-muted">No metrics available. Sync data to populate.</p>
          ) : (
            <>
              <div className="grid grid-cols-[2fr_1fr_1fr_1fr_2fr_1fr] gap-2 px-1 text-xs font-semibold text-qir-text-muted" aria-hidden="true">
                <span>Metric</span>
                <span>Product</span>
                <span>Value</span>
                <span>Change</span>
                <span />
                <span>Period</span>
              </div>
              <VirtualList items={report.metrics} rowHeight={36} maxHeight={500} label="Metrics" testId="metric-list" renderRow={(metric) => <MetricRow metric={metric} scoped={report.scopedMetrics} />} />
            </>
          )}
        </Section>

        <div className="grid gap-4 lg:grid-cols-2">
          <Section
            title="Alerts"
            read={summaryState}
            testId="report-alerts"
            badge={
              <span className="rounded-full border px-1.5 text-xs" style={{ color: report.alerts.length > 0 ? 'var(--danger-strong)' : 'var(--ok-strong)' }}>
                {report.alerts.length}
              </span>
            }
          >
            {report.alerts.length === 0 ? (
              <p className="text-sm text-qir-text-muted">All clear — no active alerts</p>
            ) : (
              <VirtualList
                items={report.alerts}
                rowHeight={56}
                maxHeight={400}
                label="Alerts"
                renderRow={(alert) => {
                  const [tag, colour] = SEVERITY_TAGS[alert.severity] ?? [alert.severity.toUpperCase(), 'var(--muted)'];
                  return (
                    <div className="border-b border-qir-border py-1 text-sm" data-testid="alert-row">
                      <p className="flex items-center gap-2">
                        <span className="text-xs font-semibold" style={{ color: colour }}>
                          {tag}
                        </span>
                        <span className="truncate text-qir-text">{alert.message}</span>
                      </p>
                      <p className="text-xs text-qir-text-muted">
                        {productLabel(alert.product)} · {shortDate(alert.timestamp)}
                      </p>
                    </div>
                  );
                }}
              />
            )}
          </Section>

          <Section title="AI Insights" read={insightState} testId="report-insights" badge={<span className="rounded-full border border-qir-border px-1.5 text-xs text-qir-text-muted">{report.insights.length}</span>}>
            {report.insights.length === 0 ? (
              <p className="text-sm text-qir-text-muted">No insights yet</p>
            ) : (
              <VirtualList
                items={report.insights}
                rowHeight={88}
                maxHeight={400}
                label="Insights"
                renderRow={(insight) => {
                  const Icon = CATEGORY_ICONS[insight.category as keyof typeof CATEGORY_ICONS] ?? Lightbulb;
                  const colour = IMPACT_COLOURS[insight.impact] ?? IMPACT_COLOURS.medium;
                  return (
                    <div className="flex gap-2 border-b border-qir-border py-1 text-sm" data-testid="insight-row">
                      <Icon size={16} aria-hidden="true" style={{ color: colour }} className="mt-0.5 shrink-0" />
                      <div className="min-w-0">
                        <p className="flex items-center gap-2">
                          <span className="truncate font-medium text-qir-text">{insight.title}</span>
                          <span className="rounded-full border px-1.5 text-xs" style={{ color: colour }}>
                            {insight.impact}
                          </span>
                        </p>
                        <p className="truncate text-xs text-qir-text-muted">{insight.description}</p>
                        <p className="truncate text-xs text-qir-text-muted">
                          {productLabel(insight.product)} · {insight.suggested_action}
                        </p>
                      </div>
                    </div>
                  );
                }}
              />
            )}
          </Section>
        </div>

        <Section title="Activity Timeline" read={feedState} testId="report-activity" badge={<span className="text-xs text-qir-text-muted">{report.activity.length} events</span>}>
          {report.activity.length === 0 ? (
            <p className="text-sm text-qir-text-muted">No activity recorded yet</p>
          ) : (
            <VirtualList
              items={report.activity}
              rowHeight={40}
              maxHeight={500}
              label="Activity"
              testId="activity-list"
              rowKey={(entry, index) => `${entry.id}-${index}`}
              renderRow={(entry) => (
                <div className="flex h-full items-center gap-2 border-b border-qir-border text-sm" data-testid="activity-row">
                  <span aria-hidden="true" className="inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: productColour(entry.product) }} />
                  <span className="min-w-0 flex-1 truncate text-qir-text">{entry.summary}</span>
                  <span className="shrink-0 text-xs text-qir-text-muted">
                    {productLabel(entry.product)} · {entry.event_type} · {reportWhen(entry.occurred_at, now)}
                  </span>
                </div>
              )}
            />
          )}
        </Section>

        <WorkflowClosure
          id="report-review-status"
          tone={cards.critical > 0 ? 'attention' : client ? 'ready' : 'neutral'}
          title={
            cards.critical > 0
              ? `${cards.critical} critical ${cards.critical === 1 ? 'item' : 'items'} need review`
              : client
                ? 'The business review is assembled'
                : 'Select a client to build the report'
          }
          description={`${report.metrics.length} metrics · ${cards.warnings} warnings · ${cards.highImpact} high-impact insights · ${report.activity.length} activity events in this view.`}
          detail={product ? `Filtered to ${productLabel(product)}.` : 'Showing all available products for the active workspace.'}
          actions={product ? [{ label: 'Clear product filter', onClick: () => setProduct(null) }] : []}
        />
      </div>
    </div>
  );
}
