// /admin/analytics: the admin side's twenty business reports, one per tab. A tab's report is
// read once, when the tab is first shown; "Refresh" asks the admin side for a fresh one.
import { useEffect, useRef, useState } from 'react';
import { isKeptReport, unwrapReport } from '../../../lib/reportValues';
import { failureOf } from '../../../lib/adminRecords';
import { errorText } from '../../../platform/bridge';
import { CentredSpinner } from '../../../controls/Spinner';
import { TabPanel, Tabs, useTabParam } from '../../../controls/Tabs';
import { adminDataStore } from '../../../stores/adminData';
import { AdminOnly } from '../AdminOnly';
import { AdminPage } from '../parts';
import { GenericReport } from './GenericReport';
import { OWN_PANEL_ONLY, OwnPanel } from './panels';

const ANALYTICS_TABS = [
  { id: 'executive', label: 'Executive', tool: 'intelligence.executive_dashboard' },
  { id: 'briefing', label: 'Briefing', tool: 'intelligence.morning_briefing' },
  { id: 'forecast', label: 'Forecast', tool: 'intelligence.revenue_forecast' },
  { id: 'revenue', label: 'Revenue', tool: 'intelligence.revenue' },
  { id: 'churn', label: 'Churn Risk', tool: 'intelligence.churn_risk' },
  { id: 'engagement', label: 'Engagement', tool: 'intelligence.engagement_scores' },
  { id: 'client_health', label: 'Client Health', tool: 'intelligence.client_health' },
  { id: 'growth', label: 'Growth', tool: 'intelligence.growth_accounting' },
  { id: 'infrastructure', label: 'Infrastructure', tool: 'intelligence.infrastructure' },
  { id: 'ai_ops', label: 'AI Ops', tool: 'intelligence.ai_operations' },
  { id: 'site_health', label: 'Site Health', tool: 'intelligence.site_health' },
  { id: 'billing', label: 'Billing', tool: 'intelligence.billing' },
  { id: 'security', label: 'Security', tool: 'intelligence.security_dashboard' },
  { id: 'alerts', label: 'Alerts', tool: 'intelligence.smart_alerts' },
  { id: 'pipeline', label: 'Pipeline', tool: 'intelligence.quotation_pipeline' },
  { id: 'cohorts', label: 'Cohorts', tool: 'intelligence.cohort_analysis' },
  { id: 'costs', label: 'Costs', tool: 'intelligence.cost_margins' },
  { id: 'attribution', label: 'Attribution', tool: 'intelligence.revenue_attribution' },
  { id: 'lifecycle', label: 'Lifecycle', tool: 'intelligence.client_lifecycle' },
  { id: 'benchmarks', label: 'Benchmarks', tool: 'intelligence.benchmarks' },
] as const;

type TabId = (typeof ANALYTICS_TABS)[number]['id'];
const TAB_IDS: readonly TabId[] = ANALYTICS_TABS.map((tab) => tab.id);
// Twenty tabs scroll sideways in their row; a label never breaks over two lines.
const TAB_ITEMS = ANALYTICS_TABS.map((tab) => ({ id: tab.id, label: <span className="whitespace-nowrap">{tab.label}</span> }));

function Report({ tab, report }: { tab: TabId; report: unknown }) {
  const payload = unwrapReport(report);
  const failure = failureOf(report);
  const ownOnly = OWN_PANEL_ONLY.has(tab);
  return (
    <div className="flex flex-col gap-4" data-testid="analytics-report">
      {/* A tab that shows only its own panel would hide a failed load behind empty cards. */}
      {ownOnly && failure !== null && (
        <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="analytics-failure">
          ⚠ {failure}
        </p>
      )}
      <OwnPanel tab={tab} payload={payload} />
      {!ownOnly && <GenericReport payload={payload} />}
    </div>
  );
}

function AnalyticsPage() {
  const [tab, setTab] = useTabParam<TabId>(TAB_IDS, 'executive');
  const [reports, setReports] = useState<Partial<Record<TabId, unknown>>>({});
  const [loading, setLoading] = useState<Partial<Record<TabId, boolean>>>({});
  const [refreshedAt, setRefreshedAt] = useState<string | null>(null);
  // Tabs read once while the view stays, even when the answer was empty.
  const asked = useRef(new Set<TabId>());

  const tool = ANALYTICS_TABS.find((entry) => entry.id === tab)?.tool ?? ANALYTICS_TABS[0].tool;

  useEffect(() => {
    if (asked.current.has(tab)) return;
    asked.current.add(tab);
    setLoading((now) => ({ ...now, [tab]: true }));
    adminDataStore
      .getState()
      .getIntelligence(tool)
      .then(
        (reply) => {
          if (isKeptReport(reply)) setReports((now) => ({ ...now, [tab]: reply }));
        },
        (error: unknown) => setReports((now) => ({ ...now, [tab]: { error: errorText(error) } })),
      )
      .finally(() => setLoading((now) => ({ ...now, [tab]: false })));
  }, [tab, tool]);

  const refresh = () => {
    const current = tab;
    asked.current.add(current);
    setLoading((now) => ({ ...now, [current]: true }));
    adminDataStore
      .getState()
      .refreshIntelligence(tool)
      .then(
        (reply) => setReports((now) => ({ ...now, [current]: reply })),
        (error: unknown) => setReports((now) => ({ ...now, [current]: { error: errorText(error) } })),
      )
      .finally(() => {
        setLoading((now) => ({ ...now, [current]: false }));
        setRefreshedAt(new Date().toLocaleTimeString());
      });
  };

  const report = reports[tab];
  let body;
  if (loading[tab]) body = <CentredSpinner label="Loading report" />;
  else if (report !== undefined && (isKeptReport(report) || failureOf(report) !== null)) body = <Report tab={tab} report={report} />;
  else
    body = (
      <p className="rounded-xl border border-dashed border-qir-border p-6 text-center text-sm text-qir-text-muted" data-testid="analytics-empty">
        Select a tab to load data
      </p>
    );

  return (
    <AdminPage
      title="Analytics"
      subtitle="Business intelligence across all products and clients."
      testId="admin-analytics"
      actions={
        <div className="flex items-center gap-3">
          {refreshedAt !== null && <span className="text-xs text-qir-text-muted">Refreshed {refreshedAt}</span>}
          <button type="button" className="qir-secondary-button" onClick={refresh}>
            Refresh
          </button>
        </div>
      }
    >
      <Tabs label="Analytics reports" tabs={TAB_ITEMS} current={tab} onChange={setTab} idPrefix="analytics" />
      <TabPanel idPrefix="analytics" current={tab}>
        {body}
      </TabPanel>
    </AdminPage>
  );
}

export default function AnalyticsView() {
  return (
    <AdminOnly title="Analytics">
      <AnalyticsPage />
    </AdminOnly>
  );
}
