// The rules of the clients view: status dots, metric changes, relationship cards (initials, days
// since the last interaction, health bars), insights, the comparison bars and the closing banner.
import { wholeDaysBefore } from './times';

export const CLIENT_STATUS_COLOURS: Readonly<Record<string, string>> = {
  healthy: '#22c55e',
  warning: '#eab308',
  critical: '#ef4444',
};

/** A status the dot knows its colour for, else none (the dot then shows the muted token). */
export function clientStatusColour(status: unknown): string | null {
  return typeof status === 'string' ? (CLIENT_STATUS_COLOURS[status] ?? null) : null;
}

export interface Metric {
  label: string;
  value: string;
  change: number | null;
}

function rec(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

/** Up to three metrics of a summary. */
export function summaryMetrics(summary: unknown): Metric[] {
  const metrics = rec(summary).metrics;
  if (!Array.isArray(metrics)) return [];
  return metrics.slice(0, 3).map((m) => {
    const r = rec(m);
    return { label: text(r.label), value: text(r.value), change: typeof r.change === 'number' && Number.isFinite(r.change) ? r.change : null };
  });
}

/**
 * The metrics a client card shows: only the active client's, and only from a summary of that
 * client (a summary still loading for the previous one shows nothing).
 */
export function cardMetrics(clientId: string, activeClientId: string | null, summary: unknown): Metric[] {
  if (clientId !== activeClientId) return [];
  const summaryClient = rec(rec(summary).client).id;
  if (summaryClient !== undefined && summaryClient !== null && String(summaryClient) !== clientId) return [];
  return summaryMetrics(summary);
}

/** "↑ 5%", "↓ 3.5%", "— 0%"; nothing for a metric without a change. */
export function changeText(change: number | null): string {
  if (change === null) return '';
  const arrow = change > 0 ? '↑' : change < 0 ? '↓' : '—';
  return `${arrow} ${Math.abs(change)}%`;
}

export interface RelationshipScore {
  contact_id: string;
  contact_name: string;
  client_id: string;
  health_score: number;
  decay_rate: number;
  interaction_count_30d: number;
  interaction_count_90d: number;
  trend: string;
  last_interaction: string | null;
  suggested_action: string | null;
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function scoreOf(raw: unknown): RelationshipScore {
  const r = rec(raw);
  const action = text(r.suggested_action);
  const last = text(r.last_interaction);
  return {
    contact_id: text(r.contact_id),
    contact_name: text(r.contact_name),
    client_id: text(r.client_id),
    health_score: num(r.health_score),
    decay_rate: num(r.decay_rate),
    interaction_count_30d: num(r.interaction_count_30d),
    interaction_count_90d: num(r.interaction_count_90d),
    trend: text(r.trend),
    last_interaction: last === '' ? null : last,
    suggested_action: action === '' ? null : action,
  };
}

/** First letters of the name's words, at most two, upper-cased. */
export function initials(name: string): string {
  const letters = name
    .split(/\s+/)
    .filter((word) => word !== '')
    .slice(0, 2)
    .map((word) => Array.from(word)[0] ?? '');
  return letters.join('').toUpperCase() || '?';
}

/** "today", "{n}d ago", counted in whole days up to the moment the page opened; "—" unreadable. */
export function lastInteractionText(lastInteraction: string | null, pageOpenedAt: number): string {
  const days = wholeDaysBefore(lastInteraction, pageOpenedAt);
  if (days === null) return '—';
  return days === 0 ? 'today' : `${days}d ago`;
}

export type HealthTone = 'green' | 'gold' | 'orange' | 'red';

export const HEALTH_COLOURS: Readonly<Record<HealthTone, string>> = {
  green: '#22c55e',
  gold: 'var(--color-qir-gold)',
  orange: '#f97316',
  red: '#ef4444',
};

export function healthBar(score: number): { percent: number; tone: HealthTone } {
  const percent = Math.min(100, Math.max(0, Math.round(score * 100)));
  const tone: HealthTone = score >= 0.7 ? 'green' : score >= 0.4 ? 'gold' : score >= 0.2 ? 'orange' : 'red';
  return { percent, tone };
}

export interface Insight {
  id: string;
  title: string;
  description: string;
  category: string;
  impact: string;
  suggested_action: string | null;
  /** The key of the service the insight concerns. */
  product: string;
}

export function insightOf(raw: unknown, index: number): Insight {
  const r = rec(raw);
  const action = text(r.suggested_action);
  return {
    id: text(r.id) || `insight-${index}`,
    title: text(r.title),
    description: text(r.description),
    category: text(r.category),
    impact: text(r.impact),
    suggested_action: action === '' ? null : action,
    product: text(r.product),
  };
}

export type ImpactTone = 'danger' | 'warning' | 'success';

export function impactTone(impact: string): ImpactTone {
  if (impact === 'high') return 'danger';
  if (impact === 'low') return 'success';
  return 'warning';
}

export interface ServiceLabel {
  label: string;
  colour: string | null;
}

/** Service names and colours from the clients' product catalogues; a key without one is its own label. */
export function serviceLabels(clients: readonly unknown[]): ReadonlyMap<string, ServiceLabel> {
  const labels = new Map<string, ServiceLabel>();
  for (const client of clients) {
    const catalog = rec(client).product_catalog;
    if (!Array.isArray(catalog)) continue;
    for (const item of catalog) {
      const r = rec(item);
      const slug = text(r.slug);
      const name = text(r.name);
      if (slug === '' || name === '' || labels.has(slug)) continue;
      labels.set(slug, { label: name, colour: text(r.color) || null });
    }
  }
  return labels;
}

export function serviceLabel(labels: ReadonlyMap<string, ServiceLabel>, key: string): ServiceLabel {
  return labels.get(key) ?? { label: key, colour: null };
}

/** What an insight's action sends to the chat. */
export function insightMessage(service: string, insight: Pick<Insight, 'title' | 'suggested_action'>): string {
  return `Regarding ${service} — ${insight.title}: ${insight.suggested_action ?? ''}`;
}

export interface ComparisonRow {
  id: string;
  name: string;
  value: number;
  formatted: string;
  /** Bar length in percent of the largest value (at least 1), never below 2. */
  width: number;
}

function numeric(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value === 'string') {
    const read = Number(value.trim().replace(/,/g, ''));
    return value.trim() !== '' && Number.isFinite(read) ? read : 0;
  }
  return 0;
}

const THOUSANDS = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });

export function comparisonRows(data: readonly unknown[], metric: string): ComparisonRow[] {
  const rows = data.map((raw, index) => {
    const r = rec(raw);
    const value = numeric(metric in r ? r[metric] : r.value);
    const formatted = text(r[`${metric}_formatted`]) || text(r.formatted_value) || THOUSANDS.format(value);
    const name = text(r.client_name) || text(r.name) || `Client ${index + 1}`;
    return { id: text(r.id) || `row-${index}`, name, value, formatted };
  });
  const largest = Math.max(1, ...rows.map((row) => row.value));
  return rows.map((row) => ({ ...row, width: Math.min(100, Math.max(2, (row.value / largest) * 100)) }));
}

export interface PortfolioBanner {
  tone: 'ready' | 'neutral';
  title: string;
  description: string;
  detail: string;
}

export function portfolioBanner(clients: number, insights: number, activeClient: boolean): PortfolioBanner {
  return {
    tone: clients > 0 ? 'ready' : 'neutral',
    title: clients > 0 ? 'Your client portfolio is connected' : 'Connect a client to begin',
    description: `${clients} client ${clients === 1 ? 'account' : 'accounts'} · ${insights} cross-client ${insights === 1 ? 'insight' : 'insights'} available.`,
    detail: activeClient ? 'The active client drives dashboard metrics, reports, and product intelligence.' : 'Choose a client to establish the active workspace context.',
  };
}
