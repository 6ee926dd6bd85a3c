// The business review of the active client: what is in scope for the active site, the product
// chips, the orders of metrics, alerts and insights, the change bars and the summary counts.

export interface ReportMetric {
  label: string;
  value: unknown;
  change: number | null;
  period: string;
  product: string;
}

export interface ReportAlert {
  message: string;
  product: string;
  timestamp: string;
  severity: string;
}

export interface ReportInsight {
  id: string;
  title: string;
  description: string;
  impact: string;
  category: string;
  product: string;
  suggested_action: string;
}

export interface ReportActivity {
  id: string;
  occurred_at: string;
  summary: string;
  product: string;
  event_type: string;
}

export type MetricSort = 'change' | 'name';

const PRODUCT_LABELS: Record<string, string> = {
  torvan: 'Torvan',
  wordpress: 'WordPress',
  google_ads: 'Google Ads',
  google_analytics: 'Google Analytics',
  search_console: 'Search Console',
  forms: 'Forms',
  crm: 'CRM',
  chat: 'Chat',
  seo: 'SEO',
  email: 'Email',
};

const PRODUCT_COLOURS = ['var(--info)', 'var(--violet)', 'var(--ok)', 'var(--warn)', 'var(--cyan-strong)', 'var(--danger)'];

/** The product's display label; an identifier without one shows itself. */
export function productLabel(product: string): string {
  return PRODUCT_LABELS[product] ?? product;
}

/** A stable colour per product identifier. */
export function productColour(product: string): string {
  let hash = 0;
  for (const ch of product) hash = (hash * 31 + ch.charCodeAt(0)) >>> 0;
  return PRODUCT_COLOURS[hash % PRODUCT_COLOURS.length] as string;
}

/** Keeps the items whose product the active site lists; a site listing none keeps all. */
export function inScope<T extends { product: string }>(items: readonly T[], siteProducts: readonly string[]): T[] {
  if (siteProducts.length === 0) return [...items];
  const scope = new Set(siteProducts);
  return items.filter((item) => scope.has(item.product));
}

export function byProduct<T extends { product: string }>(items: readonly T[], product: string | null): T[] {
  return product === null ? [...items] : items.filter((item) => item.product === product);
}

/** Distinct products in order of first appearance: scoped metrics, all insights, scoped alerts. */
export function productChips(metrics: readonly ReportMetric[], insights: readonly ReportInsight[], alerts: readonly ReportAlert[]): string[] {
  const seen = new Set<string>();
  for (const item of [...metrics, ...insights, ...alerts]) if (item.product) seen.add(item.product);
  return [...seen];
}

/** A chip sets the filter, or clears it when it is already the one set. */
export function toggleChip(current: string | null, chip: string): string | null {
  return current === chip ? null : chip;
}

const changeOf = (m: ReportMetric): number => (typeof m.change === 'number' && Number.isFinite(m.change) ? m.change : 0);

export function sortMetrics(metrics: readonly ReportMetric[], sort: MetricSort): ReportMetric[] {
  const list = [...metrics];
  if (sort === 'name') return list.sort((a, b) => a.label.localeCompare(b.label));
  return list.sort((a, b) => Math.abs(changeOf(b)) - Math.abs(changeOf(a)));
}

/** The bar of one metric in percent: its share of the largest change (at least 1), never under 3. */
export function changeBar(metric: ReportMetric, scoped: readonly ReportMetric[]): { width: number; rising: boolean } {
  const largest = Math.max(1, ...scoped.map((m) => Math.abs(changeOf(m))));
  const change = changeOf(metric);
  return { width: Math.max(3, (Math.abs(change) / largest) * 100), rising: change >= 0 };
}

/** "+12%" for a rise, "-3%" for a fall, "0%" for none. */
export function changeText(change: number | null): string {
  const value = change ?? 0;
  return `${value > 0 ? '+' : ''}${value}%`;
}

function rankBy<T>(items: readonly T[], key: (item: T) => string, order: readonly string[]): T[] {
  const rank = (item: T) => {
    const at = order.indexOf(key(item));
    return at === -1 ? order.length : at;
  };
  // Array.prototype.sort is stable, so equal ranks keep their order.
  return [...items].sort((a, b) => rank(a) - rank(b));
}

export function sortAlerts(alerts: readonly ReportAlert[]): ReportAlert[] {
  return rankBy(alerts, (a) => a.severity, ['critical', 'warning', 'info']);
}

export function sortInsights(insights: readonly ReportInsight[]): ReportInsight[] {
  return rankBy(insights, (i) => i.impact, ['high', 'medium', 'low']);
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** Activity times: "just now" .. "{d}d ago" under 30 days, else the short month and day. */
export function reportWhen(time: string, now: number): string {
  const at = Date.parse(time);
  if (Number.isNaN(at)) return '';
  const ago = Math.max(0, now - at);
  if (ago < MINUTE) return 'just now';
  if (ago < HOUR) return `${Math.floor(ago / MINUTE)}m ago`;
  if (ago < DAY) return `${Math.floor(ago / HOUR)}h ago`;
  if (ago < 30 * DAY) return `${Math.floor(ago / DAY)}d ago`;
  return shortDate(time);
}

export function shortDate(time: string): string {
  const at = new Date(time);
  if (Number.isNaN(at.getTime())) return '';
  return `${MONTHS[at.getMonth()]} ${at.getDate()}`;
}

export interface ReportInput {
  metrics: readonly ReportMetric[];
  alerts: readonly ReportAlert[];
  insights: readonly ReportInsight[];
  activity: readonly ReportActivity[];
  siteProducts: readonly string[];
  product: string | null;
  sort: MetricSort;
}

export interface Report {
  chips: string[];
  scopedMetrics: ReportMetric[];
  metrics: ReportMetric[];
  alerts: ReportAlert[];
  insights: ReportInsight[];
  activity: ReportActivity[];
  cards: { critical: number; totalAlerts: number; warnings: number; highImpact: number; allInsights: number; allActivity: number; scopedMetrics: number };
}

/** Everything the view shows, computed once per change of its inputs. */
export function buildReport(input: ReportInput): Report {
  const scopedMetrics = inScope(input.metrics, input.siteProducts);
  const scopedAlerts = inScope(input.alerts, input.siteProducts);
  const scopedInsights = inScope(input.insights, input.siteProducts);
  const scopedActivity = inScope(input.activity, input.siteProducts);
  const chips = productChips(scopedMetrics, input.insights, scopedAlerts);
  const alerts = sortAlerts(byProduct(scopedAlerts, input.product));
  const insights = sortInsights(byProduct(scopedInsights, input.product));
  return {
    chips,
    scopedMetrics,
    metrics: sortMetrics(byProduct(scopedMetrics, input.product), input.sort),
    alerts,
    insights,
    activity: byProduct(scopedActivity, input.product),
    cards: {
      critical: scopedAlerts.filter((a) => a.severity === 'critical').length,
      totalAlerts: scopedAlerts.length,
      warnings: scopedAlerts.filter((a) => a.severity === 'warning').length,
      highImpact: scopedInsights.filter((i) => i.impact === 'high').length,
      allInsights: input.insights.length,
      allActivity: input.activity.length,
      scopedMetrics: scopedMetrics.length,
    },
  };
}
