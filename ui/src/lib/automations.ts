// What an automation is as the interface shows it: its triggers, actions and templates, the
// sentences its card builds, and the consent manifest's words.
import { PLATFORM_ADDRESS } from './platformAddress';

export type Config = Record<string, unknown>;

export interface Trigger {
  type: string;
  config: Config;
}

export interface Action {
  type: string;
  config: Config;
}

export interface Automation {
  id: string;
  name: string;
  description: string;
  enabled: boolean;
  site: string;
  trigger: Trigger;
  actions: Action[];
  run_count: number;
  last_run: string | null;
}

/** What the editor sends (as JSON text in `data`). */
export interface AutomationDefinition {
  name: string;
  description: string;
  enabled: boolean;
  site: string;
  trigger: Trigger;
  actions: Action[];
}

export type RunMode = 'consented' | 'asks_every_run' | 'runs_as_configured' | 'invalid';

export interface ManifestEntry {
  index: number;
  run_mode: string;
  summary: string;
  details: string[];
}

export interface ConsentPreview {
  needs_consent: boolean;
  hash: string;
  manifest: { entries: ManifestEntry[] };
}

export interface ConsentStatus {
  state: string;
  reasons: string[];
  asks_every_run: number;
}

export interface AutomationRun {
  id: string;
  started_at: string;
  completed_at: string | null;
  status: string;
  error: string | null;
}

export const TRIGGER_TYPES = [
  { type: 'schedule', label: 'Schedule', description: 'Run on a recurring schedule' },
  { type: 'event', label: 'Event', description: 'Triggered by a specific event' },
  { type: 'threshold', label: 'Threshold', description: 'Triggers when a metric crosses a value' },
  { type: 'webhook', label: 'Webhook', description: 'Triggered by an incoming webhook' },
] as const;

export const SCHEDULE_UNITS = [
  { value: 'minutes', label: 'Minutes' },
  { value: 'hours', label: 'Hours' },
  { value: 'days', label: 'Days' },
  { value: 'weeks', label: 'Weeks' },
] as const;

export const WEEKDAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'] as const;

export const EVENT_TYPES = [
  { value: 'site_down', label: 'Site Down' },
  { value: 'new_lead', label: 'New Lead Captured' },
  { value: 'lead_qualified', label: 'Lead Qualified' },
  { value: 'form_submitted', label: 'Form Submitted' },
  { value: 'metric_alert', label: 'Metric Alert Fired' },
  { value: 'payment_received', label: 'Payment Received' },
  { value: 'report_ready', label: 'Report Ready' },
  { value: 'security_alert', label: 'Security Alert' },
] as const;

export const OPERATORS = [
  { value: '>', label: 'Greater than' },
  { value: '<', label: 'Less than' },
  { value: '>=', label: 'Greater or equal' },
  { value: '<=', label: 'Less or equal' },
  { value: '=', label: 'Equals' },
] as const;

export const ACTION_TYPES = [
  { type: 'email', label: 'Send Email' },
  { type: 'notification', label: 'Push Notification' },
  { type: 'report', label: 'Generate Report' },
  { type: 'webhook', label: 'Call Webhook' },
  { type: 'mcp_tool', label: 'MCP Tool' },
] as const;

export const EMAIL_TEMPLATES = [
  { value: 'custom', label: 'Custom' },
  { value: 'renewal_reminder', label: 'Renewal Reminder' },
  { value: 'weekly_report', label: 'Weekly Report' },
  { value: 'downtime_alert', label: 'Downtime Alert' },
  { value: 'lead_notification', label: 'Lead Notification' },
] as const;

export const URGENCIES = [
  { value: 'normal', label: 'Normal' },
  { value: 'high', label: 'High' },
  { value: 'critical', label: 'Critical' },
] as const;

export const REPORT_TYPES = [
  { value: 'weekly_summary', label: 'Weekly Summary' },
  { value: 'monthly_overview', label: 'Monthly Overview' },
  { value: 'seo_audit', label: 'SEO Audit' },
  { value: 'lead_pipeline', label: 'Lead Pipeline' },
] as const;

export const REPORT_FORMATS = [
  { value: 'email', label: 'Email' },
  { value: 'dashboard', label: 'Dashboard Only' },
] as const;

export const WEBHOOK_METHODS = ['POST', 'GET', 'PUT'] as const;

export interface Template {
  name: string;
  description: string;
  trigger: Trigger;
  actions: Action[];
}

export const TEMPLATES: readonly Template[] = [
  {
    name: 'Client Renewal Reminder',
    description: 'Send email reminders to clients approaching renewal date',
    trigger: { type: 'schedule', config: { interval: '1', unit: 'days', time: '09:00' } },
    actions: [{ type: 'email', config: { to: '', subject: 'Renewal Reminder', template: 'renewal_reminder' } }],
  },
  {
    name: 'Lead Score Alert',
    description: 'Get notified when a new lead scores above 80',
    trigger: { type: 'threshold', config: { metric: 'lead_score', operator: '>', value: '80' } },
    actions: [{ type: 'notification', config: { title: 'Hot Lead Alert', message: 'A new lead scored above 80', urgency: 'high' } }],
  },
  {
    name: 'Weekly Performance Report',
    description: 'Auto-generate and email a weekly performance report every Monday',
    trigger: { type: 'schedule', config: { interval: '1', unit: 'weeks', day: 'monday', time: '08:00' } },
    actions: [{ type: 'report', config: { report_type: 'weekly_summary', format: 'email' } }],
  },
  {
    name: 'Site Down Alert',
    description: 'Send an immediate notification when downtime is detected on your site',
    trigger: { type: 'event', config: { event: 'site_down' } },
    actions: [{ type: 'notification', config: { title: 'Site Down!', message: 'Downtime detected', urgency: 'critical' } }],
  },
  {
    name: 'Slack on New Lead (MCP)',
    description: 'Post to Slack channel when a new lead is captured via MCP',
    trigger: { type: 'event', config: { event: 'new_lead' } },
    actions: [{ type: 'mcp_tool', config: { server_id: 'slack', tool: 'send_message', args: JSON.stringify({ channel: '#leads', text: 'New lead captured!' }, null, 2) } }],
  },
  {
    name: 'GitHub Issue on Downtime (MCP)',
    description: 'Create a GitHub issue when site goes down via MCP',
    trigger: { type: 'event', config: { event: 'site_down' } },
    actions: [
      {
        type: 'mcp_tool',
        config: { server_id: 'github', tool: 'create_issue', args: JSON.stringify({ repo: '', title: 'Site Down Alert', body: 'Automated: downtime detected' }, null, 2) },
      },
    ],
  },
];

export function hasMcpAction(actions: readonly Action[]): boolean {
  return actions.some((action) => action.type === 'mcp_tool');
}

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return '';
}

export function triggerLabel(type: string): string {
  return TRIGGER_TYPES.find((t) => t.type === type)?.label ?? type;
}

export function actionLabel(type: string): string {
  return ACTION_TYPES.find((a) => a.type === type)?.label ?? type;
}

export function eventLabel(value: string): string {
  return EVENT_TYPES.find((e) => e.value === value)?.label ?? '';
}

/** The one-line summary of a trigger on its card. */
export function triggerSummary(trigger: Trigger): string {
  const c = trigger.config ?? {};
  switch (trigger.type) {
    case 'schedule': {
      const every = `Every ${text(c.interval) || '1'} ${text(c.unit) || 'hours'}`;
      const time = text(c.time);
      return time ? `${every} at ${time}` : every;
    }
    case 'event': {
      const value = text(c.event);
      return eventLabel(value) || value || 'Event';
    }
    case 'threshold':
      return `${text(c.metric) || 'metric'} ${text(c.operator) || '>'} ${text(c.value) || '?'}`;
    case 'webhook':
      return 'Webhook';
    default:
      return triggerLabel(trigger.type);
  }
}

/** A run's length: milliseconds under a second, else seconds with one decimal. */
export function runDuration(startedAt: string, completedAt: string | null): string {
  if (!completedAt) return '';
  const ms = Date.parse(completedAt) - Date.parse(startedAt);
  if (!Number.isFinite(ms) || ms < 0) return '';
  return formatDuration(ms);
}

export function formatDuration(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`;
}

/** The automations of the active site plus those shared across sites. */
export function visibleAutomations(list: readonly Automation[], activeDomain: string | null): Automation[] {
  return list.filter((a) => a.site === '' || (activeDomain !== null && a.site === activeDomain));
}

export interface Badge {
  text: string;
  tone: 'ok' | 'warn' | 'info';
  tooltip?: string;
}

export function consentBadge(status: ConsentStatus | null | undefined): Badge | null {
  if (!status) return null;
  if (status.state === 'approved') return { text: 'Approved to run on its own', tone: 'ok' };
  if (status.state === 'needs_approval') return { text: 'Needs your approval', tone: 'warn', tooltip: status.reasons.join('\n') };
  if (status.asks_every_run > 0) return { text: 'Asks each run', tone: 'info' };
  return null;
}

export const RUN_MODES: Readonly<Record<RunMode, { text: string; tone: 'warn' | 'info' | 'neutral' | 'danger' }>> = {
  consented: { text: 'Changes something · runs without asking once you approve', tone: 'warn' },
  asks_every_run: { text: 'Asks you every run', tone: 'info' },
  runs_as_configured: { text: 'Runs as configured', tone: 'neutral' },
  invalid: { text: 'Will fail', tone: 'danger' },
};

export function runModeBadge(mode: string): { text: string; tone: 'warn' | 'info' | 'neutral' | 'danger' } {
  return RUN_MODES[mode as RunMode] ?? { text: mode, tone: 'neutral' };
}

/** The inbound address a webhook trigger listens on. */
export function webhookAddress(webhookId: unknown): string {
  return `${PLATFORM_ADDRESS}/api/webhooks/${text(webhookId) || 'not-configured'}`;
}

/** A trigger of a newly chosen type: an empty config; a webhook gets its own id. */
export function freshTrigger(type: string, uuid: () => string): Trigger {
  if (type === 'webhook') return { type, config: { webhook_id: `auto-${uuid().slice(0, 8)}` } };
  return { type, config: {} };
}

/** The key that ties a consent preview to the definition it was asked for. */
export function previewKey(id: string | null, definition: AutomationDefinition): string {
  return `${id ?? ''}|${JSON.stringify(definition)}`;
}

/** The footer under the manifest: whether saving asks the owner, in this system's words. */
export function consentFooter(needsConsent: boolean, words: { ask: string; none: string }): string {
  return needsConsent
    ? `Saving asks for ${words.ask}. Any edit, or a change to an MCP server it uses, asks again; anything else it tries asks you first.`
    : `Nothing here changes anything on its own without asking, so saving needs no ${words.none}.`;
}

/** The owner-check action text of a save that approves something. */
export function approvalAction(name: string): string {
  return `approve "${name}" to run on its own`;
}

/** A config's entries as a card's details show them. */
export function configEntries(config: Config): [string, string][] {
  return Object.entries(config ?? {}).map(([key, value]) => [key, typeof value === 'string' ? value : JSON.stringify(value)]);
}

/** An action's short description on a card: the server and tool, or two config values. */
export function actionDetail(action: Action, serverName: (id: string) => string): string {
  if (action.type === 'mcp_tool') return `${serverName(text(action.config.server_id))} (${text(action.config.tool)})`;
  return configEntries(action.config)
    .filter(([, value]) => value !== '')
    .slice(0, 2)
    .map(([, value]) => (value.length > 30 ? `${value.slice(0, 30)}…` : value))
    .join(', ');
}

export function runStatusLabel(status: string): string {
  switch (status) {
    case 'completed':
      return 'Success';
    case 'failed':
      return 'Failed';
    case 'running':
      return 'Running';
    default:
      return status;
  }
}

export interface AutomationsClosure {
  tone: 'ready' | 'neutral';
  title: string;
  description: string;
  detail: string;
}

export function automationsClosure(listed: readonly Automation[], templates: number, activeDomain: string | null): AutomationsClosure {
  const active = listed.filter((a) => a.enabled).length;
  const paused = listed.length - active;
  return {
    tone: active > 0 ? 'ready' : 'neutral',
    title: active > 0 ? 'Active automations are standing by' : listed.length > 0 ? 'All automations are paused' : 'Create the first automation for this workspace',
    description: `${active} active · ${paused} paused · ${templates} templates available.`,
    detail: activeDomain ? `Scoped to ${activeDomain} plus automations shared across sites.` : 'Showing automations shared across the current workspace.',
  };
}

/** "Dec 18, 14:05": the short month, day, hour and minute. */
export function shortDateTime(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return date.toLocaleString('en-US', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });
}

/** A listed automation as the store keeps it, whatever the answer held. */
export function automationOf(value: unknown): Automation | null {
  if (typeof value !== 'object' || value === null) return null;
  const r = value as Record<string, unknown>;
  if (typeof r.id !== 'string') return null;
  const trigger = typeof r.trigger === 'object' && r.trigger !== null ? (r.trigger as Record<string, unknown>) : {};
  const actions = Array.isArray(r.actions) ? r.actions : [];
  const configOf = (v: unknown): Config => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Config) : {});
  return {
    id: r.id,
    name: text(r.name),
    description: text(r.description),
    enabled: r.enabled !== false,
    site: text(r.site),
    trigger: { type: text(trigger.type), config: configOf(trigger.config) },
    actions: actions.map((a) => {
      const ra = typeof a === 'object' && a !== null ? (a as Record<string, unknown>) : {};
      return { type: text(ra.type), config: configOf(ra.config) };
    }),
    run_count: typeof r.run_count === 'number' ? r.run_count : 0,
    last_run: typeof r.last_run === 'string' ? r.last_run : null,
  };
}
