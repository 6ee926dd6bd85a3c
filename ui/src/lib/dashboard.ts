// The day's overview: what needs a decision (in a fixed order, four at most), the greeting,
// and the four operating metrics, each read from what the stores already hold.

export type AttentionTone = 'danger' | 'warning' | 'info';

export interface AttentionItem {
  id: string;
  title: string;
  description: string;
  context: string;
  tone: AttentionTone;
  action: string;
  /** Where choosing it goes; null for the one item that syncs instead. */
  route: string | null;
}

export interface ServerHealth {
  server_id: string;
  name: string;
  status: string;
  tool_count: number;
  error: string | null;
}

export interface SummaryAlert {
  message: string;
  product: string;
  timestamp: string;
  severity: string;
}

export interface SummaryMetric {
  label: string;
  value: unknown;
  change: number | null;
  period: string;
  product: string;
}

const MAX_ITEMS = 4;
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** The dashboard's relative time: "Not yet" without a time, "Recently" for one it cannot read. */
export function dashboardWhen(time: string | null | undefined, now: number): string {
  if (time === null || time === undefined || time === '') return 'Not yet';
  const at = Date.parse(time);
  if (Number.isNaN(at)) return 'Recently';
  const ago = Math.max(0, now - at);
  if (ago < MINUTE) return 'Just now';
  if (ago < HOUR) return `${Math.floor(ago / MINUTE)}m ago`;
  if (ago < DAY) return `${Math.floor(ago / HOUR)}h ago`;
  const days = Math.floor(ago / DAY);
  return days === 1 ? 'Yesterday' : `${days}d ago`;
}

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

export interface AttentionInput {
  servers: readonly ServerHealth[];
  alerts: readonly SummaryAlert[];
  pendingApprovals: number;
  failedTasks: number;
  syncError: string | null;
  now: number;
}

/** Everything that needs a decision, in the order it matters, cut to the first four. */
export function attentionItems(input: AttentionInput): AttentionItem[] {
  const items: AttentionItem[] = [];
  for (const server of input.servers) {
    if (server.status !== 'error') continue;
    items.push({
      id: `mcp-${server.server_id}`,
      title: `${server.name} needs attention`,
      description: server.error || 'The latest runtime health check did not complete successfully.',
      context: 'Connections / MCP Servers',
      tone: 'warning',
      action: 'Check server',
      route: '/connections?tab=mcp',
    });
  }
  input.alerts.forEach((alert, index) => {
    items.push({
      id: `alert-${index}`,
      title: alert.message,
      description: `${alert.product} reported this signal ${dashboardWhen(alert.timestamp, input.now).toLowerCase()}.`,
      context: 'Intelligence',
      tone: alert.severity === 'critical' ? 'danger' : alert.severity === 'warning' ? 'warning' : 'info',
      action: 'Review insight',
      route: '/intelligence',
    });
  });
  if (input.pendingApprovals > 0) {
    const n = input.pendingApprovals;
    items.push({
      id: 'approvals',
      title: `${n} ${plural(n, 'action is', 'actions are')} waiting for approval`,
      description: 'Review the proposed changes before QIR can continue.',
      context: 'Approval queue',
      tone: 'warning',
      action: 'Review actions',
      route: '/',
    });
  }
  if (input.failedTasks > 0) {
    const n = input.failedTasks;
    items.push({
      id: 'failed-tasks',
      title: `${n} background ${plural(n, 'task has', 'tasks have')} failed`,
      description: 'Open the job history to inspect the failure details and retry safely.',
      context: 'Mobile Jobs',
      tone: 'danger',
      action: 'Open jobs',
      route: '/jobs',
    });
  }
  if (input.syncError !== null) {
    items.push({
      id: 'sync-error',
      title: 'The latest data sync did not finish',
      description: input.syncError,
      context: 'Account sync',
      tone: 'danger',
      action: 'Retry sync',
      route: null,
    });
  }
  return items.slice(0, MAX_ITEMS);
}

/** The bell's badge: the count, never more than 9. */
export function badgeCount(count: number): number {
  return Math.min(count, 9);
}

export function greeting(hour: number, firstName: string | null | undefined): string {
  const part = hour < 12 ? 'Good morning' : hour < 18 ? 'Good afternoon' : 'Good evening';
  const name = firstName?.trim();
  return `${part}, ${name ? name : 'there'}`;
}

export interface Metric {
  label: string;
  value: string;
  detail: string;
  positive?: boolean;
}

export function siteMetric(activeSite: { domain: string; products: readonly string[] } | null, siteCount: number): Metric {
  if (activeSite) {
    const n = activeSite.products.length;
    return { label: 'Active site', value: activeSite.domain, detail: `${n} ${plural(n, 'product', 'products')} connected` };
  }
  return { label: 'Active site', value: siteCount > 0 ? 'No site selected' : 'No sites', detail: 'Choose a site to begin' };
}

export function activityMetric(metrics: readonly SummaryMetric[], activityCount: number): Metric {
  const found = metrics.find((m) => /form|submission/i.test(m.label));
  if (!found) return { label: 'Recent activity', value: String(activityCount), detail: `${activityCount} recorded events` };
  const change = typeof found.change === 'number' && Number.isFinite(found.change) ? found.change : null;
  const value = typeof found.value === 'number' || typeof found.value === 'string' ? String(found.value) : '';
  if (change === null) return { label: found.label, value, detail: `${activityCount} recorded events` };
  return { label: found.label, value, detail: `${change > 0 ? '+' : ''}${change}% in ${found.period}`, positive: change > 0 };
}

export interface ServerEntry {
  id: string;
  enabled: boolean;
  userUrl?: boolean;
}

/** Running servers against those that count (the application's own, or enabled ones); null statuses: unreadable. */
export function mcpMetric(servers: readonly ServerEntry[], statuses: Readonly<Record<string, ServerHealth>> | null): Metric {
  if (statuses === null) return { label: 'MCP servers', value: 'Unknown', detail: "Couldn't read server health" };
  const counted = servers.filter((s) => !s.userUrl || s.enabled);
  const running = Object.values(statuses).filter((s) => s.status === 'running').length;
  const failing = Object.values(statuses).filter((s) => s.status === 'error').length;
  const enabled = servers.filter((s) => s.enabled).length;
  const detail = failing > 0 ? `${failing} needs attention` : `${enabled} enabled`;
  return { label: 'MCP servers', value: `${running} of ${counted.length}`, detail };
}

export function engineMetric(engine: string, model: string, codeMode: boolean, localRunning: boolean): Metric {
  const value = engine === 'ollama' ? 'On-device' : `${engine.charAt(0).toUpperCase()}${engine.slice(1)} CLI`;
  let detail = model || 'Default model';
  if (codeMode) detail += ', Code Mode on';
  if (engine === 'ollama' && !localRunning) detail += ', offline';
  return { label: 'AI engine', value, detail };
}
