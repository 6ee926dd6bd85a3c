// The Webhooks tab: outgoing hooks that carry QIR's events to outside services, incoming hooks
// that outside services post to, the local listener, and each hook's recent deliveries.
import { ArrowDownLeft, ArrowUpRight, ChevronDown, ChevronRight } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isNotAvailableYet } from '../../lib/notAvailable';
import {
  addHeader,
  ALL_EVENTS,
  canCreate,
  createArgs,
  emptyForm,
  eventLabel,
  listenerPort,
  relayAddress,
  secretPreview,
  toggleEvent,
  webhookBanner,
  type Delivery,
  type Webhook,
  type WebhookForm,
} from '../../lib/webhooks';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { NotAvailable, ReadFailure } from '../../controls/NotAvailable';
import { Switch } from '../../controls/Switch';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { useAccountStore } from '../../stores/account';
import { useWebhooks, webhookStore } from '../../stores/liveOnDemand';
import { toast } from '../../stores/toasts';
import { FIELD_CLASS, INPUT_CLASS, PRIMARY_CLASS, ToneBadge } from './parts';

/** How long "Sent!" and "Copied!" stay. */
const FLASH_MS = 2000;

const STATUS_COLOURS: Readonly<Record<string, string>> = {
  success: 'var(--ok-strong)',
  failed: 'var(--danger-strong)',
  retrying: 'var(--warn-strong)',
  pending: 'var(--muted)',
};

function localTime(text: string): string {
  // SQLite's own times carry no zone: they are UTC.
  const stamp = new Date(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(text) ? `${text.replace(' ', 'T')}Z` : text);
  return Number.isNaN(stamp.getTime()) ? text : stamp.toLocaleString();
}

function DeliveryRow({ delivery }: { delivery: Delivery }) {
  return (
    <li className="flex flex-wrap items-center gap-2 text-xs text-qir-text" data-testid="webhook-delivery">
      <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ background: STATUS_COLOURS[delivery.status] ?? 'var(--muted)' }} />
      <span className="font-medium">{eventLabel(delivery.event)}</span>
      {delivery.status_code !== null && delivery.status_code !== 0 && <span>{delivery.status_code}</span>}
      <span>{delivery.status}</span>
      <span className="text-qir-text-muted">{localTime(delivery.created_at)}</span>
    </li>
  );
}

function WebhookCard({ hook, expanded, onExpand, listening, baseUrl }: { hook: Webhook; expanded: boolean; onExpand: () => void; listening: boolean; baseUrl: string }) {
  const deliveries = useWebhooks((s) => s.deliveries[hook.id]);
  const [testing, setTesting] = useState(false);
  const [sent, setSent] = useState(false);
  const [testError, setTestError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [switching, setSwitching] = useState(false);
  const outgoing = hook.direction === 'outgoing';
  const Icon = outgoing ? ArrowUpRight : ArrowDownLeft;

  async function test(): Promise<void> {
    setTesting(true);
    setTestError(null);
    setSent(false);
    const result = await webhookStore.getState().testWebhook(hook.id);
    setTesting(false);
    if (result.ok) {
      setSent(true);
      setTimeout(() => setSent(false), FLASH_MS);
    } else {
      setTestError(result.message);
    }
    void webhookStore.getState().fetchDeliveries(hook.id);
  }

  async function copySecret(): Promise<void> {
    try {
      await navigator.clipboard.writeText(hook.secret);
      setCopied(true);
      setTimeout(() => setCopied(false), FLASH_MS);
    } catch {
      toast("Couldn't copy the secret.", 'error', 5000);
    }
  }

  async function toggle(): Promise<void> {
    setSwitching(true);
    const failed = await webhookStore.getState().toggleWebhook(hook.id);
    setSwitching(false);
    if (failed) toast(`${hook.name} was not changed. ${failed}`, 'error', 6000);
  }

  async function remove(): Promise<void> {
    const failed = await webhookStore.getState().deleteWebhook(hook.id);
    if (failed) toast(`${hook.name} was not deleted. ${failed}`, 'error', 6000);
  }

  const relay = relayAddress(baseUrl, hook.id);
  return (
    <li className="flex flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid={`webhook-${hook.id}`}>
      <div className="flex flex-wrap items-center gap-2">
        <Icon size={16} aria-hidden="true" className="text-qir-text-muted" />
        <h4 className="text-sm font-semibold text-qir-text">{hook.name}</h4>
        <span className="text-xs text-qir-text-muted">{hook.direction}</span>
        {hook.enabled && <ToneBadge tone="good" label="Active" />}
        <span className="flex-1" />
        {outgoing && (
          <button type="button" className="qir-secondary-button" disabled={!hook.enabled || testing} onClick={() => void test()}>
            {testing ? 'Testing…' : sent ? 'Sent!' : 'Test'}
          </button>
        )}
        <button type="button" className="qir-icon-button" aria-expanded={expanded} aria-label={`${expanded ? 'Collapse' : 'Expand'} ${hook.name}`} onClick={onExpand}>
          {expanded ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
        </button>
        <Switch checked={hook.enabled} label={`${hook.enabled ? 'Disable' : 'Enable'} ${hook.name}`} busy={switching} disabled={switching} onChange={() => void toggle()} />
      </div>
      <p className="break-all text-xs text-qir-text-muted">{outgoing ? hook.url : relay}</p>
      {testError && (
        <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="webhook-test-error">
          {testError}
        </p>
      )}
      {expanded && (
        <div className="flex flex-col gap-2 border-t border-qir-border pt-2" data-testid="webhook-details">
          {outgoing && hook.events.length > 0 && (
            <div>
              <p className="text-xs font-medium text-qir-text-muted">Events</p>
              <p className="text-sm text-qir-text">{hook.events.map(eventLabel).join(', ')}</p>
            </div>
          )}
          <div>
            <p className="text-xs font-medium text-qir-text-muted">Secret</p>
            <div className="flex items-center gap-2">
              <code className="text-sm text-qir-text">{secretPreview(hook.secret)}</code>
              <button type="button" className="qir-text-button" onClick={() => void copySecret()}>
                {copied ? 'Copied!' : 'Copy'}
              </button>
            </div>
            <p className="text-xs text-qir-text-muted">{outgoing ? 'Sent as X-QIR-Secret header with every delivery' : 'Send as X-Webhook-Secret header or Bearer token to authenticate'}</p>
          </div>
          {!outgoing && (
            <div>
              <p className="text-xs font-medium text-qir-text-muted">Endpoint URL</p>
              <code className="break-all text-sm text-qir-text">POST {relay}</code>
              <p className="text-xs text-qir-text-muted">{listening ? 'Listener is active. External services can POST to this URL.' : 'Start the listener above to receive incoming webhooks.'}</p>
            </div>
          )}
          <div>
            <p className="text-xs font-medium text-qir-text-muted">Recent Deliveries</p>
            {!deliveries || deliveries.length === 0 ? (
              <p className="text-sm text-qir-text-muted">No deliveries yet</p>
            ) : (
              <ul className="flex flex-col gap-1">
                {deliveries.slice(0, 10).map((delivery) => (
                  <DeliveryRow key={delivery.id} delivery={delivery} />
                ))}
              </ul>
            )}
          </div>
          <div>
            <button type="button" className="qir-text-button" style={{ color: 'var(--danger-strong)' }} onClick={() => void remove()}>
              Delete Webhook
            </button>
          </div>
        </div>
      )}
    </li>
  );
}

function NewWebhookForm({ onClose }: { onClose: () => void }) {
  const events = useWebhooks((s) => s.events);
  const [form, setForm] = useState<WebhookForm>(emptyForm);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const patch = (change: Partial<WebhookForm>) => setForm((current) => ({ ...current, ...change }));
  const outgoing = form.direction === 'outgoing';
  const chips = [...events.map((event) => event.id), ALL_EVENTS];

  async function create(): Promise<void> {
    setBusy(true);
    setError(null);
    const result = await webhookStore.getState().createWebhook(createArgs(form));
    setBusy(false);
    if (!result.webhook) {
      setError(result.error);
      return;
    }
    setForm(emptyForm());
    onClose();
  }

  return (
    <section aria-labelledby="new-webhook-title" className="flex flex-col gap-3 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="webhook-form">
      <h3 id="new-webhook-title" className="text-sm font-semibold text-qir-text">
        New Webhook
      </h3>
      <fieldset className="flex flex-wrap gap-2">
        <legend className="mb-1 text-xs font-medium text-qir-text-muted">Direction</legend>
        {(
          [
            ['outgoing', 'Outgoing', 'QIR fires data to your URL'],
            ['incoming', 'Incoming', 'External services POST to QIR'],
          ] as const
        ).map(([value, label, hint]) => (
          <button
            key={value}
            type="button"
            aria-pressed={form.direction === value}
            className={`flex flex-col rounded-lg border px-3 py-2 text-left ${form.direction === value ? 'border-qir-gold' : 'border-qir-border'}`}
            onClick={() => patch({ direction: value })}
          >
            <span className="text-sm font-medium text-qir-text">{label}</span>
            <span className="text-xs text-qir-text-muted">{hint}</span>
          </button>
        ))}
      </fieldset>
      <label className="flex flex-col gap-1 text-sm text-qir-text">
        <span className="text-xs font-medium text-qir-text-muted">Name</span>
        <input className={INPUT_CLASS} placeholder="e.g. Zapier — New Lead" value={form.name} onChange={(e) => patch({ name: e.target.value })} />
      </label>
      {outgoing && (
        <>
          <label className="flex flex-col gap-1 text-sm text-qir-text">
            <span className="text-xs font-medium text-qir-text-muted">Webhook URL</span>
            <input className={INPUT_CLASS} placeholder="https://hooks.zapier.com/hooks/catch/…" value={form.url} onChange={(e) => patch({ url: e.target.value })} />
          </label>
          <fieldset className="flex flex-col gap-1">
            <legend className="text-xs font-medium text-qir-text-muted">Trigger Events</legend>
            <div className="flex flex-wrap gap-1">
              {chips.map((id) => (
                <button
                  key={id}
                  type="button"
                  aria-pressed={form.events.includes(id)}
                  className={`rounded-full border px-3 py-1 text-xs font-medium ${form.events.includes(id) ? 'border-qir-gold text-qir-text' : 'border-qir-border text-qir-text-muted'}`}
                  onClick={() => patch({ events: toggleEvent(form.events, id) })}
                >
                  {eventLabel(id)}
                </button>
              ))}
            </div>
          </fieldset>
          <fieldset className="flex flex-col gap-1">
            <legend className="text-xs font-medium text-qir-text-muted">Custom Headers (optional)</legend>
            {Object.entries(form.headers).length > 0 && (
              <ul className="flex flex-col gap-1" data-testid="webhook-headers">
                {Object.entries(form.headers).map(([name, value]) => (
                  <li key={name} className="flex items-center gap-2 text-sm text-qir-text">
                    <code>
                      {name}: {value}
                    </code>
                    <button
                      type="button"
                      className="qir-text-button"
                      aria-label={`remove ${name}`}
                      onClick={() => {
                        const headers = { ...form.headers };
                        delete headers[name];
                        patch({ headers });
                      }}
                    >
                      remove
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <div className="flex flex-wrap gap-2">
              <input aria-label="Header name" className={FIELD_CLASS} placeholder="Header-Name" value={form.headerName} onChange={(e) => patch({ headerName: e.target.value })} />
              <input aria-label="Header value" className={FIELD_CLASS} placeholder="value" value={form.headerValue} onChange={(e) => patch({ headerValue: e.target.value })} />
              <button type="button" className="qir-secondary-button" onClick={() => patch({ headers: addHeader(form.headers, form.headerName, form.headerValue), headerName: '', headerValue: '' })}>
                Add
              </button>
            </div>
          </fieldset>
        </>
      )}
      <p className="text-xs text-qir-text-muted">{outgoing ? 'QIR will POST JSON to your URL when selected events occur.' : 'A unique URL and secret will be generated. Use the listener to receive POSTs.'}</p>
      {error && (
        <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }}>
          {error}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <button
          type="button"
          className="qir-text-button"
          onClick={() => {
            setForm(emptyForm());
            onClose();
          }}
        >
          Cancel
        </button>
        <button type="button" className={PRIMARY_CLASS} disabled={!canCreate(form) || busy} onClick={() => void create()}>
          Create Webhook
        </button>
      </div>
    </section>
  );
}

export function WebhooksTab() {
  const inShell = isDesktopShell();
  const webhooks = useWebhooks((s) => s.webhooks);
  const deliveries = useWebhooks((s) => s.deliveries);
  const listener = useWebhooks((s) => s.listenerStatus);
  const isLoading = useWebhooks((s) => s.isLoading);
  const read = useWebhooks((s) => s.read);
  const readError = useWebhooks((s) => s.readError);
  const baseUrl = useAccountStore((s) => s.authState.base_url);
  const [formOpen, setFormOpen] = useState(false);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [port, setPort] = useState(String(9876));
  const [listenerBusy, setListenerBusy] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const unbuilt = inShell && isUnbuilt('webhook_list');

  useEffect(() => {
    if (!inShell || unbuilt) return;
    const store = webhookStore.getState();
    void store.fetchWebhooks();
    void store.fetchEvents();
    void store.fetchListenerStatus();
    return store.startListening();
  }, [inShell, unbuilt]);

  if (!inShell || unbuilt || (read === 'failed' && isNotAvailableYet(readError, 'webhook_list'))) {
    return <NotAvailable title="Webhooks" sentence="webhook_list is not available yet." />;
  }
  if (read === 'idle' || read === 'loading') {
    return (
      <p role="status" className="text-sm text-qir-text-muted" data-testid="webhooks-loading">
        Loading webhooks…
      </p>
    );
  }
  if (read === 'failed' && readError !== null) return <ReadFailure title="The webhooks could not be read" error={readError} />;

  const outgoing = webhooks.filter((hook) => hook.direction === 'outgoing');
  const incoming = webhooks.filter((hook) => hook.direction !== 'outgoing');
  const active = webhooks.filter((hook) => hook.enabled).length;
  const banner = webhookBanner(webhooks, deliveries, listener);

  async function listenerAction(): Promise<void> {
    setListenerBusy(true);
    const store = webhookStore.getState();
    const failed = listener.running ? await store.stopListener() : await store.startListener(listenerPort(port));
    setListenerBusy(false);
    if (failed) toast(failed, 'error', 6000);
    await store.fetchListenerStatus();
  }

  const expand = (id: string) => {
    const opening = expanded !== id;
    setExpanded(opening ? id : null);
    if (opening) void webhookStore.getState().fetchDeliveries(id);
  };

  const list = (title: string, hooks: Webhook[], testId: string) =>
    hooks.length > 0 && (
      <section className="flex flex-col gap-2" data-testid={testId}>
        <h3 className="text-sm font-semibold text-qir-text">
          {title} ({hooks.length})
        </h3>
        <ul className="flex flex-col gap-2">
          {hooks.map((hook) => (
            <WebhookCard key={hook.id} hook={hook} expanded={expanded === hook.id} onExpand={() => expand(hook.id)} listening={listener.running} baseUrl={baseUrl} />
          ))}
        </ul>
      </section>
    );

  return (
    <div className="flex flex-col gap-4" data-testid="webhooks-tab">
      <header>
        <h2 className="text-base font-semibold text-qir-text">Webhooks</h2>
        <p className="text-sm text-qir-text-muted">
          Connect QIR to Zapier, Salesforce, Make, n8n or any service that uses webhooks. Outgoing webhooks fire when QIR's events happen; incoming webhooks receive data from outside services.
        </p>
      </header>
      <div className="flex flex-wrap items-center gap-2 rounded-xl border border-qir-border bg-qir-surface px-4 py-3" data-testid="webhook-status">
        <span className="text-sm text-qir-text">{active} active</span>
        <ToneBadge tone={listener.running ? 'good' : 'neutral'} label={listener.running ? `Listening :${listener.port}` : 'Listener Off'} testId="webhook-listener" />
        <span className="flex-1" />
        {!listener.running && (
          <input
            aria-label="Listener port"
            inputMode="numeric"
            className={`w-24 ${FIELD_CLASS}`}
            placeholder="9876"
            value={port}
            onChange={(e) => setPort(e.target.value.replace(/\D/g, ''))}
          />
        )}
        <button type="button" className="qir-secondary-button" disabled={listenerBusy} onClick={() => void listenerAction()}>
          {listener.running ? 'Stop Listener' : 'Start'}
        </button>
        <button type="button" className="qir-secondary-button" onClick={() => setFormOpen(true)}>
          Add Webhook
        </button>
      </div>
      {formOpen && <NewWebhookForm onClose={() => setFormOpen(false)} />}
      {list('Outgoing', outgoing, 'webhooks-outgoing')}
      {list('Incoming', incoming, 'webhooks-incoming')}
      {webhooks.length === 0 && !isLoading && !formOpen && (
        <div className="rounded-xl border border-qir-border bg-qir-surface p-6 text-center" data-testid="webhooks-empty">
          <p className="text-sm font-semibold text-qir-text">No webhooks configured</p>
          <p className="text-sm text-qir-text-muted">Add a webhook to connect QIR to Zapier, Make, n8n or any service that speaks webhooks.</p>
        </div>
      )}
      <WorkflowClosure
        announce
        id="webhook-delivery-status"
        tone={banner.tone}
        title={banner.title}
        description={banner.description}
        detail={banner.detail}
        actions={[
          { label: 'Create webhook', primary: true, onClick: () => setFormOpen(true) },
          ...(webhooks.length > 0
            ? [
                {
                  label: refreshing ? 'Refreshing…' : 'Refresh status',
                  disabled: refreshing,
                  onClick: () => {
                    setRefreshing(true);
                    void webhookStore
                      .getState()
                      .fetchWebhooks()
                      .finally(() => setRefreshing(false));
                  },
                },
              ]
            : []),
        ]}
      />
    </div>
  );
}
