// The Features tab's protections (each lowered only once the device owner agrees in the back
// end), the plain switches saved as settings, business monitoring, the radar's sources and the
// consents of the cloud background jobs.
import { useEffect, useId, useState } from 'react';
import {
  IDLE_LOCK_CHOICES,
  idleLockNote,
  MONITOR_INTERVALS,
  MONITOR_PLATFORMS,
  monitorSwitchedOff,
  RADAR_TYPES,
  radarIntervalOf,
  radarSourceLine,
  radarTypeLabel,
  spendThresholdOf,
  unlockText,
  type MonitorConfig,
  type ProtectedKey,
  type Protections,
} from '../../lib/featuresTab';
import { PLATFORM } from '../../platform/platform';
import { NotAvailable } from '../../controls/NotAvailable';
import { Switch } from '../../controls/Switch';
import { appLockStore, radarStore, useRadar } from '../../stores/live';
import { monitorStore } from '../../stores/liveOnDemand';
import { OwnerCheckNotice, Section } from './parts';
import { choiceClass, FIELD } from './TalkModeSection';

export const switchLabel = (on: boolean, what: string) => `${on ? 'Disable' : 'Enable'} ${what}`;

/** A protected change waiting for the back end: its key and, when it weakens, the notice's action. */
export interface PendingProtection {
  key: ProtectedKey;
  action: string | null;
}

interface ProtectedProps {
  title: string;
  description: string;
  testId: string;
  settingKey: Exclude<ProtectedKey, 'auto_lock_minutes'>;
  protections: Protections;
  pending: PendingProtection | null;
  onChange: (key: ProtectedKey, value: boolean) => void;
  note?: string;
  children?: React.ReactNode;
}

export function ProtectedSwitch({ title, description, testId, settingKey, protections, pending, onChange, note, children }: ProtectedProps) {
  const on = protections[settingKey];
  const mine = pending?.key === settingKey ? pending : null;
  return (
    <Section title={title} id={`settings-${testId}`} testId={testId}>
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">{description}</p>
        <Switch checked={on} label={switchLabel(on, title)} busy={mine?.action != null} disabled={pending !== null && mine === null} onChange={(next) => onChange(settingKey, next)} />
      </div>
      {on && children}
      {note && <p className="mt-2 text-xs text-qir-text-muted">{note}</p>}
      <OwnerCheckNotice action={mine?.action ?? null} />
    </Section>
  );
}

export function IdleLockSection({
  protections,
  pending,
  auth,
  onChange,
}: {
  protections: Protections;
  pending: PendingProtection | null;
  auth: { available: boolean; method: string | null };
  onChange: (key: ProtectedKey, value: number) => void;
}) {
  const id = useId();
  const minutes = protections.auto_lock_minutes;
  const mine = pending?.key === 'auto_lock_minutes' ? pending : null;
  return (
    <Section title="Lock when idle" id="settings-idle-lock" testId="idle-lock-section">
      <p className="mt-1 text-sm text-qir-text-muted">{unlockText(auth.available, auth.method, PLATFORM)}</p>
      <label htmlFor={`${id}-lock`} className="sr-only">
        Lock when idle
      </label>
      <select id={`${id}-lock`} className={`${FIELD} mt-2`} value={minutes} disabled={!auth.available || pending !== null} onChange={(event) => onChange('auto_lock_minutes', Number(event.target.value))}>
        {IDLE_LOCK_CHOICES.map((choice) => (
          <option key={choice.minutes} value={choice.minutes}>
            {choice.label}
          </option>
        ))}
      </select>
      {minutes > 0 && (
        <div className="mt-2 flex items-start gap-3">
          <p className="flex-1 text-xs text-qir-text-muted">{idleLockNote(minutes)}</p>
          <button type="button" className="qir-secondary-button" onClick={() => void appLockStore.getState().lockNow().catch(() => undefined)}>
            Lock now
          </button>
        </div>
      )}
      <OwnerCheckNotice action={mine?.action ?? null} />
    </Section>
  );
}

export function RoutingSection({ preferredOnly, onChange }: { preferredOnly: boolean; onChange: (on: boolean) => void }) {
  return (
    <Section title="Always use my preferred LLM" id="settings-routing" testId="routing-section">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">Off: QIR routes simple requests to the fast local model and complex ones to your preferred LLM. On: every request goes to your preferred LLM.</p>
        <Switch checked={preferredOnly} label={switchLabel(preferredOnly, 'preferred LLM only')} onChange={onChange} />
      </div>
      <p className="mt-2 text-xs text-qir-text-muted">
        Tip: you can always override per-message — start with <code>@quick</code> to force the local model or <code>@cloud</code> to force your preferred LLM.
      </p>
    </Section>
  );
}

export function MonitoringSection({ config, unavailable, onChange }: { config: MonitorConfig; unavailable: string | null; onChange: (config: MonitorConfig) => void }) {
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState(config);
  const [threshold, setThreshold] = useState(String(config.spend_threshold));
  const [saving, setSaving] = useState(false);
  const id = useId();
  useEffect(() => {
    setForm(config);
    setThreshold(String(config.spend_threshold));
  }, [config]);

  const title = 'Business Monitoring';
  if (unavailable !== null) return <NotAvailable title={title} sentence={unavailable} />;
  const shown = config.enabled || open;

  const send = async (next: MonitorConfig) => {
    try {
      await monitorStore.getState().saveConfig(next);
    } catch {
      // A failed save leaves the form as it is.
    }
  };
  const toggle = (on: boolean) => {
    if (on) {
      setOpen(true);
      return;
    }
    setOpen(false);
    const next = monitorSwitchedOff(config);
    onChange(next);
    void send(next);
  };
  const save = async () => {
    setSaving(true);
    const next = { ...form, spend_threshold: spendThresholdOf(threshold), enabled: true };
    await send(next);
    onChange(next);
    setSaving(false);
  };
  const flipPlatform = (platform: string) =>
    setForm((current) => ({ ...current, platforms: current.platforms.includes(platform) ? current.platforms.filter((p) => p !== platform) : [...current.platforms, platform] }));

  return (
    <Section title={title} id="settings-monitoring" testId="monitoring-section">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">QIR monitors your ad platforms and alerts you to anomalies</p>
        <Switch checked={shown} label={switchLabel(shown, title)} onChange={toggle} />
      </div>
      {shown && (
        <div className="mt-3 flex flex-col gap-3">
          <fieldset>
            <legend className="text-sm font-medium text-qir-text">Platforms to monitor</legend>
            <div className="mt-1 flex gap-2">
              {MONITOR_PLATFORMS.map((platform) => (
                <button key={platform.id} type="button" className={choiceClass(form.platforms.includes(platform.id))} aria-pressed={form.platforms.includes(platform.id)} onClick={() => flipPlatform(platform.id)}>
                  {platform.label}
                </button>
              ))}
            </div>
          </fieldset>
          <div>
            <label htmlFor={`${id}-interval`} className="text-sm font-medium text-qir-text">
              Check interval
            </label>
            <p className="text-xs text-qir-text-muted">How often QIR checks platform data</p>
            <select id={`${id}-interval`} className={FIELD} value={form.interval_hours} onChange={(event) => setForm({ ...form, interval_hours: Number(event.target.value) })}>
              {MONITOR_INTERVALS.map((choice) => (
                <option key={choice.hours} value={choice.hours}>
                  {choice.label}
                </option>
              ))}
            </select>
          </div>
          <div>
            <label htmlFor={`${id}-threshold`} className="text-sm font-medium text-qir-text">
              Spend alert threshold
            </label>
            <p className="text-xs text-qir-text-muted">Alert when daily spend exceeds this amount</p>
            <div className="flex items-center gap-1">
              <span aria-hidden="true">$</span>
              <input id={`${id}-threshold`} className={`${FIELD} w-32`} inputMode="decimal" value={threshold} onChange={(event) => setThreshold(event.target.value)} />
            </div>
          </div>
          <div className="flex items-start gap-3">
            <div className="flex-1">
              <p className="text-sm font-medium text-qir-text">Auto-pause on critical spend</p>
              <p className="text-xs text-qir-text-muted">Request approval to pause campaigns on critical anomalies</p>
            </div>
            <Switch checked={form.auto_pause_enabled} label={switchLabel(form.auto_pause_enabled, 'auto-pause approval requests')} onChange={(on) => setForm({ ...form, auto_pause_enabled: on })} />
          </div>
          <div>
            <button type="button" className="qir-secondary-button" disabled={saving} onClick={() => void save()}>
              {saving ? 'Saving...' : 'Save Monitoring Config'}
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

function AddRadarSource({ onDone }: { onDone: () => void }) {
  const [type, setType] = useState<string>('website');
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const [hours, setHours] = useState('24');
  const [error, setError] = useState('');
  const id = useId();
  const add = async () => {
    if (name.trim() === '') return;
    try {
      await radarStore.getState().addSource(type, name.trim(), url.trim(), '', radarIntervalOf(hours));
      onDone();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  };
  return (
    <div className="mt-3 flex flex-wrap items-end gap-2" data-testid="radar-add-form">
      <label className="flex flex-col text-xs font-medium text-qir-text">
        Type
        <select className={FIELD} value={type} onChange={(event) => setType(event.target.value)}>
          {RADAR_TYPES.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label}
            </option>
          ))}
        </select>
      </label>
      <label className="flex flex-col text-xs font-medium text-qir-text">
        Source name
        <input className={FIELD} value={name} onChange={(event) => setName(event.target.value)} />
      </label>
      <label className="flex flex-1 flex-col text-xs font-medium text-qir-text">
        Address
        <input className={FIELD} placeholder={type === 'ad_platform' ? 'Platform (google-ads, meta-ads, linkedin-ads)' : 'URL'} value={url} onChange={(event) => setUrl(event.target.value)} />
      </label>
      <label htmlFor={`${id}-hours`} className="flex flex-col text-xs font-medium text-qir-text">
        Check every
        <span className="flex items-center gap-1">
          <input id={`${id}-hours`} type="number" min={1} max={168} className={`${FIELD} w-20`} value={hours} onChange={(event) => setHours(event.target.value)} />
          <span>hrs</span>
        </span>
      </label>
      <button type="button" className="qir-secondary-button" disabled={name.trim() === ''} onClick={() => void add()}>
        Add Source
      </button>
      <button type="button" className="qir-text-button" onClick={onDone}>
        Cancel
      </button>
      {error !== '' && (
        <p role="alert" className="w-full text-sm text-qir-danger">
          {error}
        </p>
      )}
    </div>
  );
}

export function RadarSection({ enabled, onChange }: { enabled: boolean; onChange: (on: boolean) => void }) {
  const sources = useRadar((s) => s.sources);
  const read = useRadar((s) => s.sourcesRead);
  const [checking, setChecking] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  useEffect(() => {
    void radarStore.getState().fetchSources();
  }, []);

  const title = 'Business Radar';
  if (read.status === 'unavailable') return <NotAvailable title={title} sentence={read.error ?? ''} />;
  const check = async (id: string) => {
    setChecking(id);
    try {
      await radarStore.getState().checkNow(id);
    } catch {
      // A failed check shows no alert; its time of checking may still have moved.
    } finally {
      setChecking(null);
    }
    await radarStore.getState().fetchSources();
  };
  return (
    <Section title={title} id="settings-radar" testId="radar-section">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">Monitor competitors, news feeds, and ad platforms for changes</p>
        <Switch checked={enabled} label={switchLabel(enabled, title)} onChange={onChange} />
      </div>
      {enabled && (
        <>
          <ul className="mt-3 flex flex-col gap-2" aria-label="Radar sources">
            {sources.map((source) => (
              <li key={source.id} className="flex items-center gap-2 rounded-lg border border-qir-border p-2 text-sm" data-testid="radar-source">
                <span className="qir-code-badge">{radarTypeLabel(source.sourceType)}</span>
                <div className="min-w-0 flex-1">
                  <p className="font-medium text-qir-text">{source.name}</p>
                  <p className="truncate text-xs text-qir-text-muted">{radarSourceLine(source.url, source.checkIntervalHours, source.lastChecked)}</p>
                </div>
                <button type="button" className="qir-text-button" disabled={checking === source.id} onClick={() => void check(source.id)} aria-label={`Check ${source.name}`}>
                  {checking === source.id ? 'Checking...' : 'Check'}
                </button>
                <button
                  type="button"
                  className="qir-text-button"
                  aria-pressed={source.enabled}
                  aria-label={`${source.name} ${source.enabled ? 'on' : 'off'}`}
                  onClick={() => void radarStore.getState().updateSource(source.id, { enabled: !source.enabled }).catch(() => undefined)}
                >
                  {source.enabled ? 'On' : 'Off'}
                </button>
                <button type="button" className="qir-icon-button" aria-label={`Remove ${source.name}`} onClick={() => void radarStore.getState().removeSource(source.id).catch(() => undefined)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
          {adding ? (
            <AddRadarSource onDone={() => setAdding(false)} />
          ) : (
            <button type="button" className="qir-secondary-button mt-3" onClick={() => setAdding(true)}>
              + Add radar source
            </button>
          )}
        </>
      )}
    </Section>
  );
}

export function CloudJobsSection({ relationships, patterns, onChange }: { relationships: boolean; patterns: boolean; onChange: (key: 'relationship_tracking_enabled' | 'pattern_mining_enabled', on: boolean) => void }) {
  const rows = [
    { key: 'relationship_tracking_enabled', title: 'Relationship tracking', on: relationships, note: 'Sends contact names and how often you talk to them to your cloud AI provider, every 12 hours.' },
    { key: 'pattern_mining_enabled', title: 'Pattern mining', on: patterns, note: 'Sends usage counts and task history to your cloud AI provider, once a day.' },
  ] as const;
  return (
    <Section title="Background jobs that use the cloud" id="settings-cloud-jobs" testId="cloud-jobs-consent">
      <p className="mt-1 text-sm text-qir-text-muted">These are off until you turn them on. Splitting a background request uses the cloud only when your chat is on Claude.</p>
      {rows.map((row) => (
        <div key={row.key} className="mt-3 flex items-start gap-3">
          <div className="flex-1">
            <p className="text-sm font-medium text-qir-text">{row.title}</p>
            <p className="text-xs text-qir-text-muted">{row.note}</p>
          </div>
          <Switch checked={row.on} label={switchLabel(row.on, row.title)} onChange={(on) => onChange(row.key, on)} />
        </div>
      ))}
    </Section>
  );
}
