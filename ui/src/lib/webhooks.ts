// The Webhooks tab's rules: the records the back end answers, the event labels, the new-webhook
// form, the listener's port and the closing banner.
import type { Banner, ClosureTone } from './closure';

export interface Webhook {
  id: string;
  name: string;
  direction: 'outgoing' | 'incoming' | string;
  url: string;
  secret: string;
  events: string[];
  headers: Record<string, string>;
  enabled: boolean;
  created_at: string;
  updated_at: string;
}

export interface Delivery {
  id: string;
  webhook_id: string;
  event: string;
  direction: string;
  payload: string;
  status: string;
  status_code: number | null;
  response_body: string | null;
  attempts: number;
  created_at: string;
  completed_at: string | null;
}

export interface WebhookEvent {
  id: string;
  description: string;
}

export interface ListenerStatus {
  running: boolean;
  port: number;
}

const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);

export function readWebhook(value: unknown): Webhook | null {
  if (typeof value !== 'object' || value === null) return null;
  const r = value as Record<string, unknown>;
  if (typeof r.id !== 'string') return null;
  const headers: Record<string, string> = {};
  if (typeof r.headers === 'object' && r.headers !== null) {
    for (const [name, header] of Object.entries(r.headers)) if (typeof header === 'string') headers[name] = header;
  }
  return {
    id: r.id,
    name: text(r.name),
    direction: text(r.direction, 'outgoing'),
    url: text(r.url),
    secret: text(r.secret),
    events: Array.isArray(r.events) ? r.events.filter((e): e is string => typeof e === 'string') : [],
    headers,
    enabled: r.enabled === true,
    created_at: text(r.created_at),
    updated_at: text(r.updated_at),
  };
}

export function readDelivery(value: unknown): Delivery | null {
  if (typeof value !== 'object' || value === null) return null;
  const r = value as Record<string, unknown>;
  if (typeof r.id !== 'string') return null;
  return {
    id: r.id,
    webhook_id: text(r.webhook_id),
    event: text(r.event),
    direction: text(r.direction),
    payload: text(r.payload),
    status: text(r.status),
    status_code: typeof r.status_code === 'number' ? r.status_code : null,
    response_body: typeof r.response_body === 'string' ? r.response_body : null,
    attempts: typeof r.attempts === 'number' ? r.attempts : 0,
    created_at: text(r.created_at),
    completed_at: typeof r.completed_at === 'string' ? r.completed_at : null,
  };
}

export function readListenerStatus(value: unknown): ListenerStatus {
  const r = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const running = r.running === true;
  return { running, port: running && typeof r.port === 'number' ? r.port : 0 };
}

export const ALL_EVENTS = '*';

const EVENT_LABELS: Readonly<Record<string, string>> = {
  'sync.completed': 'Sync Complete',
  'lead.created': 'New Lead',
  'lead.status_changed': 'Lead Updated',
  'alert.created': 'Alert Fired',
  'automation.completed': 'Automation Done',
  'tool.executed': 'Tool Executed',
  'approval.completed': 'Approval Done',
  'chat.message': 'Chat Message',
  [ALL_EVENTS]: 'All Events',
};

export function eventLabel(id: string): string {
  return EVENT_LABELS[id] ?? id;
}

/**
 * The events after pressing one chip. "All Events" stands alone: it replaces any single events,
 * and pressed again clears them; a single event replaces "All Events".
 */
export function toggleEvent(events: readonly string[], id: string): string[] {
  if (id === ALL_EVENTS) return events.length === 1 && events[0] === ALL_EVENTS ? [] : [ALL_EVENTS];
  const singles = events.filter((event) => event !== ALL_EVENTS);
  return singles.includes(id) ? singles.filter((event) => event !== id) : [...singles, id];
}

/** The headers after "Add": the trimmed, non-empty name with the value as typed (a name added again keeps the last value). */
export function addHeader(headers: Readonly<Record<string, string>>, name: string, value: string): Record<string, string> {
  const key = name.trim();
  if (key === '') return { ...headers };
  return { ...headers, [key]: value };
}

export const DEFAULT_LISTENER_PORT = 9876;

/** The port the listener starts on: what the field holds, 9876 when it is empty or 0. */
export function listenerPort(field: string): number {
  const digits = field.replace(/\D/g, '');
  const port = digits === '' ? 0 : Number(digits);
  return port === 0 ? DEFAULT_LISTENER_PORT : port;
}

export interface WebhookForm {
  name: string;
  direction: 'outgoing' | 'incoming';
  url: string;
  events: string[];
  headerName: string;
  headerValue: string;
  headers: Record<string, string>;
}

export function emptyForm(): WebhookForm {
  return { name: '', direction: 'outgoing', url: '', events: [], headerName: '', headerValue: '', headers: {} };
}

export function canCreate(form: WebhookForm): boolean {
  return form.name.trim() !== '' && (form.direction === 'incoming' || form.url.trim() !== '');
}

/** What "Create Webhook" sends: an incoming webhook has no address of its own. */
export function createArgs(form: WebhookForm): { name: string; direction: string; url: string; events: string[]; headers: Record<string, string> } {
  return { name: form.name.trim(), direction: form.direction, url: form.direction === 'incoming' ? '' : form.url.trim(), events: [...form.events], headers: { ...form.headers } };
}

/** Where outside services send an incoming webhook: the platform's relay. */
export function relayAddress(baseUrl: string, id: string): string {
  return `${baseUrl.replace(/\/+$/, '')}/api/qir/relay/webhook/${id} (routed via secure relay)`;
}

export function secretPreview(secret: string): string {
  return `${secret.slice(0, 12)}...`;
}

/** The Webhooks tab's closing banner, over every delivery loaded so far. */
export function webhookBanner(webhooks: readonly Webhook[], deliveries: Readonly<Record<string, readonly Delivery[]>>, listener: ListenerStatus): Banner {
  const loaded = Object.values(deliveries).flat();
  const failed = loaded.filter((delivery) => delivery.status === 'failed').length;
  const active = webhooks.filter((hook) => hook.enabled).length;
  const outgoing = webhooks.filter((hook) => hook.direction === 'outgoing').length;
  const incoming = webhooks.filter((hook) => hook.direction === 'incoming').length;
  const tone: ClosureTone = failed > 0 ? 'attention' : active > 0 ? 'ready' : 'neutral';
  const title =
    failed > 0 ? 'A webhook delivery needs review' : webhooks.length > 0 ? 'Webhook routing is configured' : 'Create a webhook when an external service needs QIR events';
  const detail =
    incoming > 0
      ? listener.running
        ? 'Incoming listener is running.'
        : 'Incoming listener is stopped.'
      : 'Signing secrets are revealed only when needed; store them in the receiving service.';
  return { tone, title, description: `${active} active · ${outgoing} outgoing · ${incoming} incoming · ${loaded.length} loaded deliveries.`, detail };
}
