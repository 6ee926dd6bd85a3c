import { useEffect, type FormEvent, type ReactNode } from 'react';
import type { ConnectionState } from './bridge';
import { useEventLog } from './stores/eventLog';
import { useNotices } from './stores/notices';
import { useSettingProbe } from './stores/settingProbe';
import { APP_VERSION, PRODUCT_NAME } from './version';

const CONNECTION_TEXT: Record<ConnectionState, string> = {
  idle: 'Events: not listening',
  connecting: 'Events: connecting…',
  open: 'Events: connected',
  retrying: 'Events: reconnecting…',
  keyless: 'Events: no launch key',
};

function MissingKeyNotice() {
  return (
    <section className="rounded-xl border border-qir-danger bg-qir-surface p-4 md:col-span-2" data-testid="missing-key" role="alert">
      <h2 className="mb-2 text-sm font-semibold text-qir-danger">This page needs its launch key</h2>
      <p className="text-sm text-qir-text">
        Open the whole address that qir-desktop printed when it started, including its <code className="font-mono">#key=…</code> part. Each
        launch has a key of its own, so an address from an earlier launch no longer works.
      </p>
    </section>
  );
}

const buttonClass =
  'rounded-lg border border-qir-border bg-qir-surface px-3 py-1.5 text-sm font-medium text-qir-text hover:border-qir-focus disabled:cursor-not-allowed disabled:opacity-50';
const inputClass =
  'min-w-0 flex-1 rounded-lg border border-qir-border bg-qir-surface px-3 py-1.5 text-sm text-qir-text outline-none focus:border-qir-focus';

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border border-qir-border bg-qir-surface p-4">
      <h2 className="mb-3 text-sm font-semibold text-qir-text">{title}</h2>
      {children}
    </section>
  );
}

function SettingCard() {
  const { key, value, busy, outcome, setKey, setValue, save, load } = useSettingProbe();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void save();
  };
  return (
    <Card title="Setting">
      <form className="flex flex-col gap-2" onSubmit={submit}>
        <div className="flex gap-2">
          <input className={inputClass} aria-label="Setting key" placeholder="setting key" value={key} onChange={(e) => setKey(e.target.value)} />
          <input className={inputClass} aria-label="Setting value" placeholder="value" value={value} onChange={(e) => setValue(e.target.value)} />
        </div>
        <div className="flex gap-2">
          <button className={buttonClass} type="submit" disabled={busy || key === ''}>
            Save
          </button>
          <button className={buttonClass} type="button" disabled={busy || key === ''} onClick={() => void load()}>
            Load
          </button>
        </div>
      </form>
      <p className="mt-3 text-sm" data-testid="setting-answer" aria-live="polite">
        {outcome.kind === 'saved' && <span className="text-qir-success">Saved “{outcome.key}”.</span>}
        {outcome.kind === 'loaded' && (
          <span className="text-qir-text">
            “{outcome.key}” = {outcome.value === null ? <em className="text-qir-text-muted">not set</em> : <code className="font-mono">{outcome.value}</code>}
          </span>
        )}
        {outcome.kind === 'failed' && <span className="text-qir-danger">{outcome.message}</span>}
      </p>
    </Card>
  );
}

function NoticesCard() {
  const { notices, taken, busy, error, take } = useNotices();
  return (
    <Card title="Notices">
      <button className={buttonClass} type="button" disabled={busy} onClick={() => void take()}>
        Take notices
      </button>
      <div className="mt-3 text-sm" data-testid="notices">
        {error !== null && <p className="text-qir-danger">{error}</p>}
        {taken && notices.length === 0 && error === null && <p className="text-qir-text-muted">No notices.</p>}
        <ul className="flex flex-col gap-1">
          {notices.map((notice, index) => (
            <li key={index} className="text-qir-text">
              <span className="font-mono text-qir-text-muted">{notice.level}</span> {notice.message}
            </li>
          ))}
        </ul>
      </div>
    </Card>
  );
}

function EventsCard() {
  const entries = useEventLog((state) => state.entries);
  return (
    <Card title="Events">
      {entries.length === 0 && <p className="text-sm text-qir-text-muted">No events yet.</p>}
      <ol className="flex flex-col gap-1 text-sm" data-testid="event-log">
        {entries.map((entry) => (
          <li key={entry.seq} className="flex gap-2">
            <span className="font-mono text-qir-text">{entry.name}</span>
            <span className="truncate font-mono text-qir-text-muted">{entry.payload}</span>
          </li>
        ))}
      </ol>
    </Card>
  );
}

export function App() {
  const start = useEventLog((state) => state.start);
  const connection = useEventLog((state) => state.connection);
  useEffect(() => start(), [start]);

  return (
    <div className="flex h-full flex-col overflow-auto bg-qir-canvas text-qir-text">
      <header className="flex items-baseline gap-3 border-b border-qir-border px-6 py-4">
        <h1 className="text-xl font-bold tracking-tight">{PRODUCT_NAME}</h1>
        <span className="text-sm text-qir-text-muted" data-testid="app-version">
          {APP_VERSION}
        </span>
        <span className="ml-auto text-xs text-qir-text-muted" data-testid="event-connection">
          {CONNECTION_TEXT[connection]}
        </span>
      </header>
      <main className="grid gap-4 p-6 md:grid-cols-2">
        {connection === 'keyless' && <MissingKeyNotice />}
        <SettingCard />
        <NoticesCard />
        <div className="md:col-span-2">
          <EventsCard />
        </div>
      </main>
    </div>
  );
}
