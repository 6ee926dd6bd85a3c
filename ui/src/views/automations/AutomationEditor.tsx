// The automation editor: name, scope, trigger and actions, with the consent manifest the back
// end builds for exactly what is on screen. Save is offered only on a manifest that is fresh,
// so what is saved (and approved) is what was shown.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  ACTION_TYPES,
  consentFooter,
  EMAIL_TEMPLATES,
  EVENT_TYPES,
  freshTrigger,
  OPERATORS,
  previewKey,
  REPORT_FORMATS,
  REPORT_TYPES,
  runModeBadge,
  SCHEDULE_UNITS,
  TRIGGER_TYPES,
  URGENCIES,
  WEBHOOK_METHODS,
  webhookAddress,
  WEEKDAYS,
  type Action,
  type AutomationDefinition,
  type Config,
  type ConsentPreview,
  type Trigger,
} from '../../lib/automations';
import { refusalText } from '../../platform/preview';
import { WORDS } from '../../platform/platform';
import { automationStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { copyText } from '../chat/copyText';

export interface EditorFields {
  editingId: string | null;
  name: string;
  description: string;
  site: string;
  trigger: Trigger;
  actions: Action[];
}

export function blankFields(activeDomain: string | null): EditorFields {
  return {
    editingId: null,
    name: '',
    description: '',
    site: activeDomain ?? '',
    trigger: { type: 'schedule', config: {} },
    actions: [{ type: 'notification', config: {} }],
  };
}

export function definitionOf(fields: EditorFields): AutomationDefinition {
  return { name: fields.name.trim(), description: fields.description.trim(), enabled: true, site: fields.site, trigger: fields.trigger, actions: fields.actions };
}

/** How long the editor waits after the last change before it asks for the manifest. */
export const PREVIEW_DELAY_MS = 250;

const inputClass = 'mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted';
const TONES = { warn: 'is-amber', info: 'is-cyan', neutral: 'is-indigo', danger: 'is-red' } as const;

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="block text-xs font-medium text-qir-text-muted">
      {label}
      {children}
    </label>
  );
}

function str(config: Config, key: string): string {
  const value = config[key];
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}

function TriggerFields({ trigger, onChange }: { trigger: Trigger; onChange: (config: Config) => void }) {
  const c = trigger.config;
  const set = (key: string, value: string) => onChange({ ...c, [key]: value });
  const [copied, setCopied] = useState(false);
  switch (trigger.type) {
    case 'schedule':
      return (
        <div className="grid grid-cols-2 gap-2">
          <Field label="Every">
            <input type="number" min={1} className={inputClass} value={str(c, 'interval') || '1'} onChange={(e) => set('interval', e.target.value)} />
          </Field>
          <Field label="Unit">
            <select className={inputClass} value={str(c, 'unit') || 'hours'} onChange={(e) => set('unit', e.target.value)}>
              {SCHEDULE_UNITS.map((u) => (
                <option key={u.value} value={u.value}>
                  {u.label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="At Time">
            <input type="time" className={inputClass} value={str(c, 'time') || '09:00'} onChange={(e) => set('time', e.target.value)} />
          </Field>
          {(str(c, 'unit') || 'hours') === 'weeks' && (
            <Field label="Day of Week">
              <select className={inputClass} value={str(c, 'day') || 'monday'} onChange={(e) => set('day', e.target.value)}>
                {WEEKDAYS.map((d) => (
                  <option key={d} value={d}>
                    {d.charAt(0).toUpperCase() + d.slice(1)}
                  </option>
                ))}
              </select>
            </Field>
          )}
        </div>
      );
    case 'event':
      return (
        <div className="grid grid-cols-2 gap-2">
          <Field label="Event Type">
            <select className={inputClass} value={str(c, 'event')} onChange={(e) => set('event', e.target.value)}>
              <option value="">Select event...</option>
              {EVENT_TYPES.map((ev) => (
                <option key={ev.value} value={ev.value}>
                  {ev.label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Product Filter (optional)">
            <input className={inputClass} value={str(c, 'product')} onChange={(e) => set('product', e.target.value)} />
          </Field>
        </div>
      );
    case 'threshold':
      return (
        <div className="grid grid-cols-3 gap-2">
          <Field label="Metric">
            <input className={inputClass} placeholder="e.g. visitor_count" value={str(c, 'metric')} onChange={(e) => set('metric', e.target.value)} />
          </Field>
          <Field label="Operator">
            <select className={inputClass} value={str(c, 'operator') || '>'} onChange={(e) => set('operator', e.target.value)}>
              {OPERATORS.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.value} {o.label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Value">
            <input className={inputClass} placeholder="80" value={str(c, 'value')} onChange={(e) => set('value', e.target.value)} />
          </Field>
        </div>
      );
    case 'webhook': {
      const address = webhookAddress(c.webhook_id);
      return (
        <div>
          <Field label="Webhook Endpoint">
            <input readOnly className={`${inputClass} font-mono`} value={address} />
          </Field>
          <div className="mt-1 flex items-center gap-2">
            <button
              type="button"
              className="qir-secondary-button text-xs"
              onClick={() =>
                void copyText(address).then(
                  () => setCopied(true),
                  () => setCopied(false),
                )
              }
            >
              Copy URL
            </button>
            {copied && (
              <span role="status" className="text-xs text-qir-text-muted">
                Copied
              </span>
            )}
          </div>
          <p className="mt-1 text-xs text-qir-text-muted">Send a POST request to this URL to trigger the automation.</p>
        </div>
      );
    }
    default:
      return null;
  }
}

function ActionFields({ action, index, onChange, servers }: { action: Action; index: number; onChange: (config: Config) => void; servers: { id: string; name: string }[] }) {
  const c = action.config;
  const set = (key: string, value: string) => onChange({ ...c, [key]: value });
  const n = index + 1;
  switch (action.type) {
    case 'email':
      return (
        <div className="grid grid-cols-2 gap-2">
          <Field label="To">
            <input className={inputClass} value={str(c, 'to')} onChange={(e) => set('to', e.target.value)} aria-label={`To (action ${n})`} />
          </Field>
          <Field label="Subject">
            <input className={inputClass} value={str(c, 'subject')} onChange={(e) => set('subject', e.target.value)} aria-label={`Subject (action ${n})`} />
          </Field>
          <Field label="Template">
            <select className={inputClass} value={str(c, 'template') || 'custom'} onChange={(e) => set('template', e.target.value)} aria-label={`Template (action ${n})`}>
              {EMAIL_TEMPLATES.map((t) => (
                <option key={t.value} value={t.value}>
                  {t.label}
                </option>
              ))}
            </select>
          </Field>
        </div>
      );
    case 'notification':
      return (
        <div className="grid grid-cols-2 gap-2">
          <Field label="Title">
            <input className={inputClass} placeholder="Notification title" value={str(c, 'title')} onChange={(e) => set('title', e.target.value)} aria-label={`Title (action ${n})`} />
          </Field>
          <Field label="Urgency">
            <select className={inputClass} value={str(c, 'urgency') || 'normal'} onChange={(e) => set('urgency', e.target.value)} aria-label={`Urgency (action ${n})`}>
              {URGENCIES.map((u) => (
                <option key={u.value} value={u.value}>
                  {u.label}
                </option>
              ))}
            </select>
          </Field>
          <div className="col-span-2">
            <Field label="Message">
              <textarea className={inputClass} rows={2} placeholder="Notification body" value={str(c, 'message')} onChange={(e) => set('message', e.target.value)} aria-label={`Message (action ${n})`} />
            </Field>
          </div>
        </div>
      );
    case 'report':
      return (
        <div className="grid grid-cols-2 gap-2">
          <Field label="Report Type">
            <select className={inputClass} value={str(c, 'report_type') || 'weekly_summary'} onChange={(e) => set('report_type', e.target.value)} aria-label={`Report Type (action ${n})`}>
              {REPORT_TYPES.map((t) => (
                <option key={t.value} value={t.value}>
                  {t.label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Delivery">
            <select className={inputClass} value={str(c, 'format') || 'email'} onChange={(e) => set('format', e.target.value)} aria-label={`Delivery (action ${n})`}>
              {REPORT_FORMATS.map((f) => (
                <option key={f.value} value={f.value}>
                  {f.label}
                </option>
              ))}
            </select>
          </Field>
        </div>
      );
    case 'webhook':
      return (
        <div className="grid grid-cols-3 gap-2">
          <div className="col-span-2">
            <Field label="URL">
              <input className={inputClass} value={str(c, 'url')} onChange={(e) => set('url', e.target.value)} aria-label={`URL (action ${n})`} />
            </Field>
          </div>
          <Field label="Method">
            <select className={inputClass} value={str(c, 'method') || 'POST'} onChange={(e) => set('method', e.target.value)} aria-label={`Method (action ${n})`}>
              {WEBHOOK_METHODS.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </Field>
          <div className="col-span-3">
            <Field label="Body (JSON template)">
              <textarea
                className={`${inputClass} font-mono`}
                rows={3}
                placeholder={'{"event": "{{trigger.event}}", "data": {}}'}
                value={str(c, 'body')}
                onChange={(e) => set('body', e.target.value)}
                aria-label={`Body (JSON template) (action ${n})`}
              />
            </Field>
          </div>
        </div>
      );
    case 'mcp_tool': {
      const serverId = str(c, 'server_id');
      const chosen = servers.find((s) => s.id === serverId);
      return (
        <div className="grid grid-cols-2 gap-2">
          <Field label="MCP Server">
            {servers.length === 0 && serverId === '' ? (
              <p className="mt-1 text-xs text-qir-text-muted">No MCP servers enabled. Enable them in Settings → MCP Servers.</p>
            ) : (
              <select className={inputClass} value={serverId} onChange={(e) => set('server_id', e.target.value)} aria-label={`MCP Server (action ${n})`}>
                <option value="">Select server...</option>
                {servers.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
                {serverId !== '' && !chosen && <option value={serverId}>{serverId}</option>}
              </select>
            )}
          </Field>
          <Field label="Tool Name">
            <input className={inputClass} placeholder="e.g. send_message" value={str(c, 'tool')} onChange={(e) => set('tool', e.target.value)} aria-label={`Tool Name (action ${n})`} />
          </Field>
          <div className="col-span-2">
            {/* The arguments go as typed: a text that is not JSON shows as "Will fail" in the manifest. */}
            <Field label="Arguments (JSON)">
              <textarea className={`${inputClass} font-mono`} rows={3} value={str(c, 'args')} onChange={(e) => set('args', e.target.value)} aria-label={`Arguments (JSON) (action ${n})`} />
            </Field>
          </div>
          {chosen && <p className="col-span-2 text-xs text-qir-text-muted">Connected to {chosen.name}</p>}
        </div>
      );
    }
    default:
      return null;
  }
}

interface PreviewState {
  key: string;
  preview: ConsentPreview;
}

function Manifest({ preview, stale, error, hasActions }: { preview: ConsentPreview | null; stale: boolean; error: string; hasActions: boolean }) {
  return (
    <section aria-labelledby="consent-manifest-title" className="rounded-xl border border-qir-border bg-qir-canvas p-3" data-testid="consent-manifest">
      <h3 id="consent-manifest-title" className="text-sm font-semibold text-qir-text">
        What this automation will do
      </h3>
      <p className="text-xs text-qir-text-muted">Every action, with the exact tool and target. This is what you approve when you save.</p>
      {error ? (
        <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger)' }}>
          {error}
        </p>
      ) : !hasActions ? (
        <p className="mt-2 text-sm text-qir-text-muted">Add an action to see what it will do.</p>
      ) : preview === null || stale ? (
        <p role="status" className="mt-2 text-sm text-qir-text-muted">
          Checking the actions…
        </p>
      ) : (
        <ol className="mt-2 space-y-2">
          {preview.manifest.entries.map((entry) => {
            const badge = runModeBadge(entry.run_mode);
            return (
              <li key={entry.index} className="rounded-lg border border-qir-border bg-qir-surface p-2" data-testid="manifest-entry">
                <div className="flex items-start gap-2">
                  <span className="text-xs font-semibold text-qir-text-muted">{entry.index + 1}.</span>
                  <div className="min-w-0">
                    <span className={`qir-code-badge ${TONES[badge.tone]}`}>{badge.text}</span>
                    <p className="mt-1 text-sm text-qir-text">{entry.summary}</p>
                    {entry.details.map((line, i) => (
                      <p key={i} className="break-all font-mono text-xs text-qir-text-muted">
                        {line}
                      </p>
                    ))}
                  </div>
                </div>
              </li>
            );
          })}
        </ol>
      )}
      {preview && !stale && !error && (
        <p className="mt-2 text-xs" style={{ color: preview.needs_consent ? 'var(--warn-strong)' : undefined }} data-testid="consent-footer">
          {consentFooter(preview.needs_consent, { ask: WORDS.ownerCheckMacPassword, none: WORDS.ownerCheckNoun })}
        </p>
      )}
    </section>
  );
}

export function AutomationEditor({
  fields,
  setFields,
  activeDomain,
  onClose,
}: {
  fields: EditorFields;
  setFields: (update: (previous: EditorFields) => EditorFields) => void;
  activeDomain: string | null;
  onClose: () => void;
}) {
  const allServers = usePreferencesStore((s) => s.mcpServers);
  const servers = allServers.filter((s) => s.enabled).map((s) => ({ id: s.id, name: s.name }));
  const [previewed, setPreviewed] = useState<PreviewState | null>(null);
  const [previewError, setPreviewError] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');
  const requests = useRef(0);

  const definition = definitionOf(fields);
  const key = previewKey(fields.editingId, definition);
  const stale = previewed === null || previewed.key !== key;

  const shown = useRef({ id: fields.editingId, definition });
  shown.current = { id: fields.editingId, definition };

  useEffect(() => {
    const number = ++requests.current;
    const asked = shown.current;
    const timer = setTimeout(() => {
      automationStore
        .getState()
        .previewConsent(asked.id, asked.definition)
        .then(
          (preview) => {
            if (number !== requests.current) return;
            setPreviewed({ key, preview });
            setPreviewError('');
          },
          (error: unknown) => {
            if (number !== requests.current) return;
            setPreviewed(null);
            setPreviewError(refusalText(error) || 'The actions could not be checked.');
          },
        );
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
    // The key holds the id and the whole definition: it alone decides when to ask again.
  }, [key]);

  const update = (patch: Partial<EditorFields>) => setFields((previous) => ({ ...previous, ...patch }));
  const setAction = (index: number, action: Action) => update({ actions: fields.actions.map((a, i) => (i === index ? action : a)) });
  const needsConsent = previewed !== null && !stale && previewed.preview.needs_consent;
  const canSave = fields.name.trim() !== '' && previewed !== null && !stale && previewError === '' && !saving;
  const isNew = fields.editingId === null;

  const save = async () => {
    if (!canSave || previewed === null) return;
    setSaving(true);
    setSaveError('');
    const result = await automationStore.getState().saveWithConsent(fields.editingId, definition, previewed.preview);
    setSaving(false);
    if (result.ok) onClose();
    else setSaveError(result.error);
  };

  return (
    <section aria-labelledby="automation-editor-title" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="automation-editor">
      <h2 id="automation-editor-title" className="text-base font-semibold text-qir-text">
        {isNew ? 'Create Automation' : 'Edit Automation'}
      </h2>
      <div className="mt-3 grid grid-cols-2 gap-3">
        <Field label="Name">
          <input className={inputClass} placeholder="Automation name..." value={fields.name} onChange={(e) => update({ name: e.target.value })} />
        </Field>
        <Field label="Site Scope">
          <input className={inputClass} placeholder={activeDomain ?? 'All sites'} value={fields.site} onChange={(e) => update({ site: e.target.value })} />
        </Field>
        <div className="col-span-2">
          <Field label="Description">
            <input className={inputClass} placeholder="What does this automation do?" value={fields.description} onChange={(e) => update({ description: e.target.value })} />
          </Field>
        </div>
      </div>

      <fieldset className="mt-4">
        <legend className="text-sm font-semibold text-qir-text">Trigger</legend>
        <div className="mt-1 grid grid-cols-4 gap-2">
          {TRIGGER_TYPES.map((t) => (
            <button
              key={t.type}
              type="button"
              aria-pressed={fields.trigger.type === t.type}
              className={`rounded-lg border p-2 text-left text-xs ${fields.trigger.type === t.type ? 'border-qir-focus bg-qir-canvas' : 'border-qir-border'}`}
              onClick={() => update({ trigger: freshTrigger(t.type, () => crypto.randomUUID()) })}
            >
              <span className="block font-semibold text-qir-text">{t.label}</span>
              <span className="block text-qir-text-muted">{t.description}</span>
            </button>
          ))}
        </div>
        <div className="mt-2">
          <TriggerFields trigger={fields.trigger} onChange={(config) => update({ trigger: { ...fields.trigger, config } })} />
        </div>
      </fieldset>

      <fieldset className="mt-4">
        <legend className="text-sm font-semibold text-qir-text">Actions</legend>
        <ol className="mt-1 space-y-1">
          {fields.actions.map((action, index) => (
            <li key={index}>
              {index > 0 && <p className="py-1 text-center text-xs text-qir-text-muted">then ↓</p>}
              <div className="rounded-lg border border-qir-border p-2" data-testid="action-card">
                <div className="mb-2 flex items-center gap-2">
                  <span className="text-xs font-semibold text-qir-text-muted">{index + 1}</span>
                  <select
                    aria-label={`Action ${index + 1} type`}
                    className="rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text"
                    value={action.type}
                    onChange={(e) => setAction(index, { type: e.target.value, config: {} })}
                  >
                    {ACTION_TYPES.map((a) => (
                      <option key={a.type} value={a.type}>
                        {a.label}
                      </option>
                    ))}
                  </select>
                  <button type="button" className="qir-text-button ml-auto text-xs" aria-label={`Remove action ${index + 1}`} onClick={() => update({ actions: fields.actions.filter((_, i) => i !== index) })}>
                    Remove
                  </button>
                </div>
                <ActionFields action={action} index={index} servers={servers} onChange={(config) => setAction(index, { ...action, config })} />
              </div>
            </li>
          ))}
        </ol>
        <button type="button" className="qir-secondary-button mt-2 text-xs" onClick={() => update({ actions: [...fields.actions, { type: 'notification', config: {} }] })}>
          + Add Action
        </button>
      </fieldset>

      <div className="mt-4">
        <Manifest preview={previewed?.preview ?? null} stale={stale} error={previewError} hasActions={fields.actions.length > 0} />
      </div>

      {saveError && (
        <p role="alert" className="mt-3 text-sm" style={{ color: 'var(--danger)' }} data-testid="save-error">
          {saveError}
        </p>
      )}
      <div className="mt-3 flex gap-2">
        <button type="button" className="qir-secondary-button" disabled={!canSave} onClick={() => void save()}>
          {needsConsent ? (isNew ? 'Approve and create' : 'Approve and save') : isNew ? 'Create' : 'Save Changes'}
        </button>
        <button type="button" className="qir-secondary-button" onClick={onClose}>
          Cancel
        </button>
      </div>
    </section>
  );
}
