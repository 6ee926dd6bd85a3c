// The tabs' own panels: summary cards and charts over the fields each report is known to carry.
// A field that is missing leaves its card empty ("—"); everything else in a report is drawn by
// the generic renderer.
import type { ReactNode } from 'react';
import { money } from '../../../lib/reportValues';
import { AreaTrend, ColumnBars, Donut, GOLD, GREYS, SideBars, type Slice } from './charts';

type Json = unknown;
type Fields = Record<string, Json>;

function fieldsOf(value: Json): Fields {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Fields) : {};
}
function num(record: Fields, key: string): number | null {
  const value = record[key];
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}
function str(record: Fields, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}
function rows(record: Fields, key: string): Fields[] {
  const value = record[key];
  return Array.isArray(value) ? value.map(fieldsOf) : [];
}
const shorten = (text: string, max: number) => (Array.from(text).length > max ? `${Array.from(text).slice(0, max).join('')}…` : text);
const moneyOr = (value: number | null) => (value === null ? '—' : money(value));
const plainOr = (value: number | null) => (value === null ? '—' : value.toLocaleString());
const percentOr = (rate: number | null, digits = 1) => (rate === null ? '—' : `${(rate * 100).toFixed(digits)}%`);

export function SummaryCard({ label, value, small }: { label: string; value: ReactNode; small?: ReactNode }) {
  return (
    <div className="flex min-w-0 flex-col gap-1 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="summary-card">
      <span className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">{label}</span>
      <span className="text-xl font-semibold text-qir-text" data-testid="summary-value">
        {value}
      </span>
      {small !== undefined && small !== null && small !== '' && <span className="text-xs text-qir-text-muted">{small}</span>}
    </div>
  );
}

const Cards = ({ children }: { children: ReactNode }) => <div className="grid grid-cols-4 gap-3 max-[1100px]:grid-cols-2">{children}</div>;
const Charts = ({ children }: { children: ReactNode }) => <div className="grid grid-cols-2 gap-3 max-[1100px]:grid-cols-1">{children}</div>;

const nonZero = (slices: Slice[]) => slices.filter((slice) => slice.value > 0);
const countBy = (list: Fields[], key: string, value: string) => list.filter((entry) => str(entry, key).toLowerCase() === value).length;

function Executive({ p }: { p: Fields }) {
  const churn = fieldsOf(p.churn_risk);
  const overdue = fieldsOf(p.overdue_invoices);
  const containers = fieldsOf(p.containers);
  const trend = num(p, 'client_trend');
  const healthy = num(containers, 'healthy');
  const running = num(containers, 'running');
  const actions = Array.isArray(p.action_items) ? p.action_items.filter((item): item is string => typeof item === 'string') : [];
  const atRisk = rows(churn, 'top_clients');
  return (
    <>
      <Cards>
        <SummaryCard label="MRR" value={moneyOr(num(p, 'mrr'))} />
        <SummaryCard label="Active Clients" value={plainOr(num(p, 'active_clients'))} small={trend === null ? undefined : `${trend > 0 ? '+' : ''}${trend} vs last month`} />
        <SummaryCard label="Open Tickets" value={plainOr(num(p, 'open_tickets'))} />
        <SummaryCard label="Commits (7d)" value={plainOr(num(p, 'commits_7d'))} />
        <SummaryCard label="Critical Risk" value={plainOr(num(churn, 'critical_count'))} small={num(churn, 'at_risk_mrr') === null ? undefined : `${money(num(churn, 'at_risk_mrr') ?? 0)} MRR at risk`} />
        <SummaryCard label="At-Risk Clients" value={plainOr(num(churn, 'high_risk_count'))} />
        <SummaryCard label="Overdue Invoices" value={plainOr(num(overdue, 'count'))} small={num(overdue, 'total') === null ? undefined : money(num(overdue, 'total') ?? 0)} />
        <SummaryCard label="Containers" value={healthy === null && running === null ? '—' : `${healthy ?? 0}/${running ?? 0}`} small="healthy" />
      </Cards>
      <AreaTrend title="MRR Trend (6 months)" data={rows(p, 'mrr_trend').map((r) => ({ month: str(r, 'month'), mrr: num(r, 'mrr') ?? 0 }))} x="month" series={[{ key: 'mrr', name: 'MRR', colour: GOLD }]} money />
      <Charts>
        <section className="rounded-xl border border-qir-border bg-qir-surface p-4" aria-labelledby="exec-actions">
          <h3 id="exec-actions" className="mb-2 text-sm font-semibold text-qir-text">
            Action Items
          </h3>
          {actions.length === 0 ? <p className="text-sm text-qir-text-muted">—</p> : <ul className="list-disc pl-5 text-sm text-qir-text">{actions.map((item, i) => <li key={i}>{item}</li>)}</ul>}
        </section>
        <section className="rounded-xl border border-qir-border bg-qir-surface p-4" aria-labelledby="exec-risk">
          <h3 id="exec-risk" className="mb-2 text-sm font-semibold text-qir-text">
            Top At-Risk Clients
          </h3>
          {atRisk.length === 0 ? (
            <p className="text-sm text-qir-text-muted">—</p>
          ) : (
            <ul className="flex flex-col gap-1 text-sm text-qir-text">
              {atRisk.map((client, i) => (
                <li key={i} className="flex justify-between gap-2">
                  <span className="truncate">{str(client, 'name') || str(client, 'email')}</span>
                  <span>${(num(client, 'mrr') ?? 0).toLocaleString()}/mo</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      </Charts>
    </>
  );
}

const SCENARIOS = [
  { key: 'pessimistic', label: 'Pessimistic', rule: '1.5x churn, 0.5x growth, no pipeline' },
  { key: 'baseline', label: 'Baseline', rule: 'Current trends, 30% pipeline conversion' },
  { key: 'optimistic', label: 'Optimistic', rule: '0.5x churn, 1.5x growth, 60% pipeline' },
] as const;

function Forecast({ p }: { p: Fields }) {
  const projection = rows(p, 'projection');
  const quotation = num(p, 'quotation_mrr');
  const average = num(p, 'avg_new_revenue');
  const pipelineCount = num(p, 'pipeline_count');
  const newSubs = num(p, 'new_subs_per_month');
  const scenarios = fieldsOf(p.scenarios);
  return (
    <>
      <Cards>
        <SummaryCard label="Current MRR" value={moneyOr(num(p, 'current_mrr'))} small={quotation === null ? undefined : `${money(quotation)} from quotations`} />
        <SummaryCard label="Monthly Churn" value={percentOr(num(p, 'monthly_churn_rate'))} />
        <SummaryCard label="New Subs/Mo" value={newSubs === null ? '—' : newSubs.toFixed(1)} small={average === null ? undefined : `@ ${money(average)} avg`} />
        <SummaryCard label="Pipeline" value={moneyOr(num(p, 'pipeline_value'))} small={pipelineCount === null ? undefined : `${pipelineCount} quotations`} />
      </Cards>
      <AreaTrend
        title="MRR Forecast — 12 Month Projection"
        data={projection.map((r) => ({ month: str(r, 'month'), optimistic: num(r, 'optimistic') ?? 0, baseline: num(r, 'baseline') ?? 0, pessimistic: num(r, 'pessimistic') ?? 0 }))}
        x="month"
        series={[
          { key: 'optimistic', name: 'Optimistic', colour: 'var(--ok)', dashed: true },
          { key: 'baseline', name: 'Baseline', colour: 'var(--blue-strong)' },
          { key: 'pessimistic', name: 'Pessimistic', colour: 'var(--danger)', dashed: true },
        ]}
        money
      />
      <div className="grid grid-cols-3 gap-3 max-[1100px]:grid-cols-1">
        {SCENARIOS.map((scenario) => {
          const last = num(projection[projection.length - 1] ?? {}, scenario.key);
          const runRate = num(fieldsOf(scenarios[scenario.key]), 'annual_run_rate') ?? (last === null ? null : last * 12);
          return (
            <div key={scenario.key} className="flex flex-col gap-1 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="scenario-card">
              <span className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">{scenario.label}</span>
              <span className="text-xl font-semibold text-qir-text">{moneyOr(runRate)}</span>
              <span className="text-xs text-qir-text-muted">Annual Run Rate</span>
              <span className="text-sm text-qir-text">Month 12: {moneyOr(last)}/mo</span>
              <span className="text-xs text-qir-text-muted">{scenario.rule}</span>
            </div>
          );
        })}
      </div>
    </>
  );
}

function Revenue({ p }: { p: Fields }) {
  const plans = rows(p, 'mrr_by_plan').map((r) => ({ plan: str(r, 'plan'), mrr: num(r, 'mrr') ?? 0 }));
  const active = num(p, 'active_subscribers');
  return (
    <>
      <Cards>
        <SummaryCard label="Current MRR" value={moneyOr(num(p, 'current_mrr'))} />
        <SummaryCard label="ARR" value={moneyOr(num(p, 'arr'))} />
        <SummaryCard label="ARPU" value={moneyOr(num(p, 'arpu'))} />
        <SummaryCard label="Churn (30d)" value={percentOr(num(p, 'churn_rate_30d'))} small={active === null ? undefined : `${active} active subs`} />
      </Cards>
      <Charts>
        <SideBars title="MRR by Plan" data={plans} label="plan" value="mrr" name="MRR" money />
        <Donut title="Revenue Share" slices={plans.slice(0, 15).map((r) => ({ name: r.plan, value: r.mrr }))} />
      </Charts>
      <ColumnBars
        title="Monthly Trend"
        data={rows(p, 'monthly_trend').map((r) => ({ month: str(r, 'month'), new: num(r, 'new') ?? 0, churned: num(r, 'churned') ?? 0, net: num(r, 'net') ?? 0 }))}
        x="month"
        series={[
          { key: 'new', name: 'New', colour: GOLD },
          { key: 'churned', name: 'Churned', colour: GREYS[0] },
          { key: 'net', name: 'Net', colour: GREYS[2] },
        ]}
        money
      />
    </>
  );
}

function Churn({ p }: { p: Fields }) {
  const subscribers = rows(p, 'subscribers');
  const levels = [
    { key: 'critical', label: 'Critical' },
    { key: 'high', label: 'High Risk' },
    { key: 'medium', label: 'Medium Risk' },
    { key: 'low', label: 'Low Risk' },
  ];
  const counts = levels.map((level) => ({ ...level, count: countBy(subscribers, 'risk_level', level.key) }));
  return (
    <>
      <Cards>
        {counts.map((level) => (
          <SummaryCard key={level.key} label={level.label} value={level.count} />
        ))}
      </Cards>
      <Charts>
        <Donut title="Risk Distribution" slices={nonZero(counts.map((level) => ({ name: level.label, value: level.count })))} labelled />
        <SideBars
          title="Top Churn Risk (by score)"
          data={subscribers.slice(0, 10).map((s) => ({ name: shorten(str(s, 'name') || str(s, 'email'), 20), churn_risk: num(s, 'churn_risk') ?? 0 }))}
          label="name"
          value="churn_risk"
          name="Churn risk"
          colourOf={(v) => (v >= 70 ? '#6B7280' : v >= 50 ? '#666666' : GOLD)}
        />
      </Charts>
    </>
  );
}

function Engagement({ p }: { p: Fields }) {
  const clients = rows(p, 'clients');
  if (clients.length === 0) return null;
  const scores = clients.map((c) => num(c, 'score') ?? 0);
  const average = scores.reduce((a, b) => a + b, 0) / clients.length;
  const segments = [
    { key: 'power_user', label: 'Power User' },
    { key: 'regular', label: 'Regular' },
    { key: 'at_risk', label: 'At Risk' },
    { key: 'dormant', label: 'Dormant' },
  ];
  return (
    <>
      <Cards>
        <SummaryCard label="Total Clients" value={clients.length} />
        <SummaryCard label="Avg Score" value={Math.round(average)} />
        <SummaryCard label="Improving" value={countBy(clients, 'trend', 'improving')} small={`${countBy(clients, 'trend', 'declining')} declining`} />
        <SummaryCard label="Dormant" value={countBy(clients, 'segment', 'dormant')} />
      </Cards>
      <Charts>
        <SideBars
          title="Engagement Scores (Top 15)"
          data={clients.slice(0, 15).map((c) => ({ name: shorten(str(c, 'name'), 20), score: num(c, 'score') ?? 0 }))}
          label="name"
          value="score"
          name="Score"
          colourOf={(v) => (v >= 70 ? GOLD : v >= 40 ? '#8A9099' : '#9CA3AF')}
        />
        <Donut title="Segments" slices={nonZero(segments.map((s) => ({ name: s.label, value: countBy(clients, 'segment', s.key) })))} />
      </Charts>
    </>
  );
}

function Growth({ p }: { p: Fields }) {
  const months = rows(p, 'months');
  const totalChurn = num(p, 'total_churn');
  const net = num(p, 'net_change');
  return (
    <>
      <Cards>
        <SummaryCard label="Current MRR" value={moneyOr(num(p, 'current_mrr'))} />
        <SummaryCard label="Net Change" value={net === null ? '—' : `${net > 0 ? '+' : ''}${money(net)}`} />
        <SummaryCard label="Total New" value={moneyOr(num(p, 'total_new'))} />
        <SummaryCard label="Total Churn" value={totalChurn === null ? '—' : money(Math.abs(totalChurn))} />
      </Cards>
      <ColumnBars
        title="MRR Growth Decomposition"
        data={months.map((r) => ({
          month: str(r, 'month'),
          new: num(r, 'new') ?? 0,
          expansion: num(r, 'expansion') ?? 0,
          reactivation: num(r, 'reactivation') ?? 0,
          contraction: -Math.abs(num(r, 'contraction') ?? 0),
          churn: -Math.abs(num(r, 'churn') ?? 0),
        }))}
        x="month"
        series={[
          { key: 'new', name: 'New', colour: GOLD, stack: 'mrr' },
          { key: 'expansion', name: 'Expansion', colour: '#E8C872', stack: 'mrr' },
          { key: 'reactivation', name: 'Reactivation', colour: '#8B6914', stack: 'mrr' },
          { key: 'contraction', name: 'Contraction', colour: GREYS[2], stack: 'mrr' },
          { key: 'churn', name: 'Churn', colour: GREYS[0], stack: 'mrr' },
        ]}
        money
      />
    </>
  );
}

function breakdown(value: Json): Slice[] {
  if (Array.isArray(value)) return value.map(fieldsOf).map((r) => ({ name: str(r, 'status') || str(r, 'name'), value: num(r, 'count') ?? 0 }));
  return Object.entries(fieldsOf(value)).map(([name, count]) => ({ name, value: typeof count === 'number' ? count : 0 }));
}

function Billing({ p }: { p: Fields }) {
  const statuses = breakdown(p.status_breakdown);
  return (
    <>
      <Cards>
        <SummaryCard label="Total Invoiced" value={moneyOr(num(p, 'total_invoiced'))} />
        <SummaryCard label="Total Paid" value={moneyOr(num(p, 'total_paid'))} />
        <SummaryCard label="Outstanding" value={moneyOr(num(p, 'outstanding'))} />
        <SummaryCard label="Collection Rate" value={percentOr(num(p, 'collection_rate'))} />
      </Cards>
      <Charts>
        <Donut title="Invoice Status" slices={nonZero(statuses)} />
        <ColumnBars title="Status Breakdown" data={statuses.map((s) => ({ status: s.name, count: s.value }))} x="status" series={[{ key: 'count', name: 'Count', colour: GOLD }]} />
      </Charts>
    </>
  );
}

function SiteHealth({ p }: { p: Fields }) {
  const sites = rows(p, 'sites');
  const up = num(p, 'sites_up');
  const down = num(p, 'sites_down');
  const average = num(p, 'avg_response_ms');
  const timed = sites.filter((s) => num(s, 'response_time_ms') !== null).slice(0, 15);
  return (
    <>
      <Cards>
        <SummaryCard label="Total Sites" value={plainOr(num(p, 'total_sites'))} />
        <SummaryCard label="Sites Up" value={plainOr(up)} />
        <SummaryCard label="Sites Down" value={plainOr(down)} />
        <SummaryCard label="Avg Response" value={average === null ? '—' : `${Math.round(average)} ms`} />
      </Cards>
      <Charts>
        <Donut title="Site Status" slices={nonZero([{ name: 'Up', value: up ?? 0 }, { name: 'Down', value: down ?? 0 }])} />
        <SideBars
          title="Response Times"
          data={timed.map((s) => ({ name: shorten(str(s, 'name') || str(s, 'domain'), 15), response_time_ms: num(s, 'response_time_ms') ?? 0 }))}
          label="name"
          value="response_time_ms"
          name="Response (ms)"
          colourOf={(v) => (v > 2000 ? '#6B7280' : v > 500 ? '#8A9099' : GOLD)}
        />
      </Charts>
    </>
  );
}

function Alerts({ p }: { p: Fields }) {
  const alerts = rows(p, 'alerts');
  const bySeverity = fieldsOf(p.by_severity);
  const levels = ['critical', 'high', 'medium', 'low'];
  const counts = levels.map((level) => ({ severity: level.charAt(0).toUpperCase() + level.slice(1), count: num(bySeverity, level) ?? countBy(alerts, 'severity', level) }));
  return (
    <>
      <Cards>
        <SummaryCard label="Total Alerts" value={num(p, 'total_alerts') ?? alerts.length} />
      </Cards>
      <ColumnBars title="Alerts by Severity" data={counts} x="severity" series={[{ key: 'count', name: 'Alerts', colour: GOLD }]} />
    </>
  );
}

function Security({ p }: { p: Fields }) {
  const certificates = rows(p, 'ssl_certificates');
  const containers = fieldsOf(p.containers);
  const warned = certificates.filter((c) => ['warning', 'critical'].includes(str(c, 'status').toLowerCase())).length;
  const healthy = num(containers, 'healthy');
  const total = num(containers, 'total');
  const unhealthy = healthy !== null && total !== null && healthy < total;
  const warnings = warned > 0 || unhealthy;
  const clamav = p.clamav_running === true;
  return (
    <>
      <Cards>
        <div className="flex flex-col gap-1 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="security-status">
          <span className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">Status</span>
          <span className="text-xl font-semibold" style={{ color: warnings ? GOLD : '#16A34A' }}>
            {warnings ? 'WARNINGS' : 'HEALTHY'}
          </span>
        </div>
        <SummaryCard label="SSL Certs" value={`${certificates.length - warned} of ${certificates.length}`} small="ok" />
        <SummaryCard label="Containers" value={`${healthy ?? 0} of ${total ?? 0}`} small="healthy" />
        <SummaryCard label="ClamAV" value={clamav ? 'Running' : 'Not Detected'} />
      </Cards>
      <Charts>
        <Donut title="SSL Certificate Status" slices={nonZero([{ name: 'OK', value: certificates.length - warned }, { name: 'Warning/Critical', value: warned }])} />
        <SideBars
          title="SSL Expiry (days left)"
          data={certificates.slice(0, 10).map((c) => ({ domain: shorten(str(c, 'domain'), 20), days_left: num(c, 'days_left') ?? 0 }))}
          label="domain"
          value="days_left"
          name="Days left"
          colourOf={(v) => (v < 14 ? '#6B7280' : v < 30 ? '#8A9099' : GOLD)}
        />
      </Charts>
    </>
  );
}

const OWN_PANELS: Readonly<Record<string, (props: { p: Fields }) => ReactNode>> = {
  executive: Executive,
  forecast: Forecast,
  revenue: Revenue,
  churn: Churn,
  engagement: Engagement,
  growth: Growth,
  billing: Billing,
  site_health: SiteHealth,
  alerts: Alerts,
  security: Security,
};

/** The tabs whose own panel is all they show (no generic rendering below it). */
export const OWN_PANEL_ONLY: ReadonlySet<string> = new Set(['executive', 'forecast', 'revenue', 'growth', 'billing', 'site_health', 'security']);

export function OwnPanel({ tab, payload }: { tab: string; payload: Json }) {
  const Panel = OWN_PANELS[tab];
  if (!Panel) return null;
  return (
    <div className="flex flex-col gap-3" data-testid={`panel-${tab}`}>
      <Panel p={fieldsOf(payload)} />
    </div>
  );
}
