// The Operations area: queued actions, monitor alerts, business radar, delegation, composer
// and the day's rewind strip.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { CATEGORY_LABELS } from '../../lib/approvalText';
import { distinctApps, localDate, panelWhen, pushMonitorAlert, rewindSummary, timeLeft, COGNITIVE_COLOURS, type MonitorAlert, type TimelineEntry } from '../../lib/operations';
import { isDesktopShell } from '../../platform/bridge';
import { ApprovalSite } from '../../controls/ApprovalSite';
import { composerStore, delegationStore, radarStore, rewindStore, useApprovals, useComposer, useDelegation, useRadar, useRewind } from '../../stores/live';
import { monitorStore } from '../../stores/liveOnDemand';
import { failedRead, LOADING, READY, type ReadState } from '../../stores/readState';
import type { RewindSnapshot } from '../../stores/rewind';
import { Count, Dot, Panel, SEVERITY_COLOURS } from './Panel';

const RISK_COLOURS: Record<string, string> = { high: 'var(--danger)', medium: 'var(--warn)' };
const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function QueuedActions() {
  const navigate = useNavigate();
  const pending = useApprovals((s) => s.pending);
  const waiting = pending.filter((a) => a.status === 'pending');
  const now = Date.now();
  return (
    <Panel title="Queued Actions" read={READY} extra={<Count n={waiting.length} />} testId="panel-queued">
      {waiting.length === 0 ? (
        <p className="text-sm text-qir-text-muted">No pending actions</p>
      ) : (
        <ul className="space-y-2">
          {waiting.slice(0, 5).map((action) => {
            const analysis = typeof action.adversarialAnalysis === 'string' ? action.adversarialAnalysis : '';
            return (
              <li key={action.id} className="rounded-lg border border-qir-border p-2" data-testid="queued-action">
                <ApprovalSite domain={action.siteDomain} />
                <p className="truncate text-sm text-qir-text" title={action.description}>
                  {action.description}
                </p>
                <p className="flex gap-2 text-xs">
                  <span className="text-qir-text-muted">{CATEGORY_LABELS[action.category] ?? capital(action.category)}</span>
                  <span style={{ color: RISK_COLOURS[action.riskLevel] ?? 'var(--ok-strong)' }}>{action.riskLevel || 'low'} risk</span>
                  <span className="ml-auto text-qir-text-muted">{panelWhen(action.createdAt, now)}</span>
                </p>
                {analysis !== '' && (
                  <div className="mt-1 grid gap-1 text-xs">
                    <p className="rounded border border-qir-border p-1">
                      <strong>Recommendation</strong> {action.description}
                    </p>
                    <p className="rounded border p-1" style={{ borderColor: action.riskLevel === 'high' ? 'var(--danger-border)' : 'var(--warn-border)' }}>
                      <strong>Counter-Analysis</strong> {analysis}
                    </p>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <button type="button" className="qir-text-button mt-2 text-xs" onClick={() => navigate('/')}>
        View all actions →
      </button>
    </Panel>
  );
}

export function MonitorAlerts() {
  const [alerts, setAlerts] = useState<MonitorAlert[]>([]);
  const [read, setRead] = useState<ReadState>(LOADING);
  const [running, setRunning] = useState(false);
  const [open, setOpen] = useState<number | null>(null);
  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    monitorStore
      .getState()
      .history(10)
      .then((history) => {
        if (!live) return;
        setAlerts(history.slice(0, 20));
        setRead(READY);
      })
      .catch((error) => live && setRead(failedRead(error)));
    const off = monitorStore.getState().onAlert((payload) => setAlerts((list) => pushMonitorAlert(list, payload)));
    return () => {
      live = false;
      off();
    };
  }, []);
  if (!isDesktopShell() || (read.status === 'ready' && alerts.length === 0)) return null;
  const now = Date.now();
  const runNow = async () => {
    setRunning(true);
    await monitorStore.getState().runNow().catch(() => undefined);
    setRunning(false);
  };
  return (
    <Panel
      title="Monitor Alerts"
      read={read}
      testId="panel-monitor"
      extra={
        <button type="button" className="qir-secondary-button ml-auto text-xs" disabled={running} onClick={() => void runNow()}>
          {running ? 'Checking...' : 'Run now'}
        </button>
      }
    >
      <ul className="space-y-1">
        {alerts.slice(0, 8).map((alert, index) => (
          <li key={`${alert.timestamp}-${alert.metric}-${index}`}>
            <button type="button" className="flex w-full items-center gap-2 text-left text-sm text-qir-text" aria-expanded={open === index} onClick={() => setOpen(open === index ? null : index)}>
              <Dot colour={SEVERITY_COLOURS[alert.severity] ?? 'var(--info)'} />
              <span className="truncate">
                {alert.platform}: {alert.metric}
              </span>
              <span className="ml-auto shrink-0 text-xs text-qir-text-muted">{panelWhen(alert.timestamp, now)}</span>
              <span className="shrink-0 rounded-full border border-qir-border px-1.5 text-xs">{alert.severity}</span>
            </button>
            {open === index && (
              <div className="pl-4 text-xs text-qir-text-muted">
                <p>{alert.description}</p>
                {alert.suggestedAction && <p>Suggestion: {alert.suggestedAction}</p>}
              </div>
            )}
          </li>
        ))}
      </ul>
    </Panel>
  );
}

export function BusinessRadar() {
  const alerts = useRadar((s) => s.alerts);
  const sources = useRadar((s) => s.sources);
  const alertsRead = useRadar((s) => s.alertsRead);
  const sourcesRead = useRadar((s) => s.sourcesRead);
  useEffect(() => {
    const tick = setTimeout(() => {
      void radarStore.getState().fetchAlerts(true);
      void radarStore.getState().fetchSources();
    }, 0);
    return () => clearTimeout(tick);
  }, []);
  const open = alerts.filter((a) => !a.acknowledged);
  const read = alertsRead.status !== 'ready' ? alertsRead : sourcesRead.status === 'unavailable' || sourcesRead.status === 'failed' ? sourcesRead : sourcesRead.status === 'ready' ? READY : LOADING;
  const now = Date.now();
  return (
    <Panel
      title="Business Radar"
      read={read}
      testId="panel-radar"
      extra={
        <>
          <Count n={open.length} />
          <span className="ml-auto text-xs text-qir-text-muted">
            {sources.length} {sources.length === 1 ? 'source' : 'sources'}
          </span>
        </>
      }
    >
      {open.length === 0 ? (
        <p className="text-sm text-qir-text-muted">{sources.length === 0 ? 'No radar sources configured' : 'No new alerts'}</p>
      ) : (
        <ul className="space-y-2">
          {open.slice(0, 5).map((alert) => (
            <li key={alert.id} className="text-sm" data-testid="radar-alert">
              <p className="flex items-center gap-2 text-qir-text">
                <Dot colour={SEVERITY_COLOURS[alert.severity] ?? 'var(--info)'} />
                <span className="truncate font-medium">{alert.title}</span>
                <span className="ml-auto shrink-0 text-xs text-qir-text-muted">{panelWhen(alert.createdAt, now)}</span>
              </p>
              <p className="text-xs text-qir-text-muted">{alert.description}</p>
              <p className="flex items-center text-xs text-qir-text-muted">
                {sources.find((s) => s.id === alert.sourceId)?.name ?? 'Unknown source'}
                <button type="button" className="qir-text-button ml-auto text-xs" onClick={() => void radarStore.getState().acknowledgeAlert(alert.id).catch(() => undefined)}>
                  Dismiss
                </button>
              </p>
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}

const DELEGATION_POLL_MS = 30_000;

export function Delegation() {
  const sessions = useDelegation((s) => s.sessions);
  const active = useDelegation((s) => s.active);
  const read = useDelegation((s) => s.read);
  const [history, setHistory] = useState(false);
  useEffect(() => {
    void delegationStore.getState().fetchSessions();
    const poll = setInterval(() => {
      if (delegationStore.getState().read.status === 'unavailable') clearInterval(poll);
      else void delegationStore.getState().fetchSessions();
    }, DELEGATION_POLL_MS);
    return () => clearInterval(poll);
  }, []);
  if (read.status === 'ready' && sessions.length === 0) return null;
  const others = sessions.filter((s) => s.id !== active?.id).slice(0, 5);
  const now = Date.now();
  return (
    <Panel
      title="Delegation"
      read={read}
      testId="panel-delegation"
      extra={
        sessions.length > 1 && (
          <button type="button" className="qir-text-button ml-auto text-xs" aria-expanded={history} onClick={() => setHistory(!history)}>
            {history ? 'Hide history' : 'History'}
          </button>
        )
      }
    >
      {active ? (
        <div data-testid="delegation-active">
          <p className="text-sm font-medium text-qir-text">{active.title}</p>
          <p className="flex items-center text-xs text-qir-text-muted">
            {active.action_count} actions · {timeLeft(active.expires_at, now)}
            <button type="button" className="qir-secondary-button ml-auto text-xs" onClick={() => void delegationStore.getState().revokeDelegation(active.id).catch(() => undefined)}>
              Revoke
            </button>
          </p>
          <p className="mt-1 flex flex-wrap gap-1 text-xs">
            {active.permission_boundary.allowed_tools.slice(0, 3).map((tool) => (
              <span key={tool} className="rounded border border-qir-border px-1 font-mono">
                {tool}
              </span>
            ))}
            {active.permission_boundary.allowed_tools.length > 3 && <span className="text-qir-text-muted">+{active.permission_boundary.allowed_tools.length - 3} more</span>}
          </p>
        </div>
      ) : (
        <p className="text-sm text-qir-text-muted">No active delegation</p>
      )}
      {history && (
        <ul className="mt-2 space-y-1 text-xs">
          {others.map((s) => (
            <li key={s.id} className="flex items-center gap-2 text-qir-text">
              <span className="truncate">{s.title}</span>
              <span className="text-qir-text-muted">
                {s.action_count} actions · {s.status}
              </span>
              <span className="ml-auto rounded-full border px-1.5" style={{ color: s.status === 'completed' ? 'var(--ok-strong)' : s.status === 'revoked' ? 'var(--danger-strong)' : 'var(--muted)' }}>
                {s.status}
              </span>
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}

export function Composer() {
  const state = useComposer((s) => s);
  const [name, setName] = useState('');
  const store = composerStore.getState;
  const start = () => {
    if (name.trim() !== '') void store().startRecording(name.trim());
  };
  const stopAndGenerate = async () => {
    const session = await store().stopRecording();
    if (session && session.actions.length > 0) await store().generate(session);
  };
  if (state.unavailable) return <Panel title="Composer" read={{ status: 'unavailable', error: state.error }} testId="panel-composer" children={null} />;
  const recordedNothing = !state.isRecording && state.session !== null && state.session.actions.length === 0 && state.pack === null && !state.isGenerating;
  return (
    <Panel
      title="Composer"
      read={READY}
      testId="panel-composer"
      extra={
        state.isRecording && (
          <span className="ml-auto animate-pulse text-xs font-semibold" style={{ color: 'var(--danger)' }}>
            Recording
          </span>
        )
      }
    >
      {state.error && (
        <p role="alert" className="mb-2 text-xs" style={{ color: 'var(--danger)' }}>
          {state.error}
        </p>
      )}
      {state.isGenerating ? (
        <p role="status" className="text-sm text-qir-text-muted">
          Generating skill pack...
        </p>
      ) : state.pack ? (
        <div data-testid="composer-pack">
          <p className="text-sm font-medium text-qir-text">{state.pack.manifest.name}</p>
          <p className="text-xs text-qir-text-muted">{state.pack.manifest.description}</p>
          <p className="text-xs text-qir-text-muted">
            {state.pack.procedures.length} procedures · {state.pack.parameters.length} params · {state.pack.commands.length} commands
          </p>
          <div className="mt-2 flex gap-2">
            <button
              type="button"
              className="qir-secondary-button text-xs"
              disabled={state.isSaving}
              onClick={() => {
                const pack = state.pack;
                if (pack) void store().save(pack).then((ok) => ok && store().reset());
              }}
            >
              {state.isSaving ? 'Saving...' : 'Save Skill Pack'}
            </button>
            <button type="button" className="qir-text-button text-xs" onClick={() => store().reset()}>
              Discard
            </button>
          </div>
        </div>
      ) : state.isRecording ? (
        <div>
          <p className="text-xs text-qir-text-muted">Perform your workflow. QIR is watching and listening to your narration.</p>
          <button type="button" className="qir-secondary-button mt-2 text-xs" onClick={() => void stopAndGenerate()}>
            Stop &amp; Generate
          </button>
        </div>
      ) : recordedNothing ? (
        // The recording held no actions, so there is nothing to generate from.
        <div>
          <p className="text-xs text-qir-text-muted">The recording captured no actions, so there is nothing to turn into a skill pack.</p>
          <button type="button" className="qir-text-button mt-1 text-xs" onClick={() => store().reset()}>
            Discard
          </button>
        </div>
      ) : (
        <form
          className="flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            start();
          }}
        >
          <input className="min-w-0 flex-1 rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text" placeholder="Skill name..." aria-label="Skill name" value={name} onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="qir-secondary-button text-xs" disabled={name.trim() === ''}>
            Record
          </button>
        </form>
      )}
    </Panel>
  );
}

function timeOf(iso: string): string {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? '' : at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

/** The day's snapshots as one drawn strip: a thin bar per snapshot, coloured by cognitive state. */
function RewindStrip({ entries, selected, onPick }: { entries: readonly TimelineEntry[]; selected: number | null; onPick: (index: number) => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [hover, setHover] = useState<number | null>(null);
  useEffect(() => {
    const node = canvas.current;
    const context = node?.getContext('2d');
    if (!node || !context) return;
    const width = node.clientWidth;
    const height = node.clientHeight;
    node.width = width;
    node.height = height;
    context.clearRect(0, 0, width, height);
    const step = width / Math.max(entries.length, 1);
    const styles = getComputedStyle(node);
    entries.forEach((entry, index) => {
      const colour = COGNITIVE_COLOURS[entry.cognitive_state || 'normal'] ?? COGNITIVE_COLOURS.normal ?? '';
      const name = colour.slice(4, -1);
      context.fillStyle = styles.getPropertyValue(name).trim() || '#888';
      context.globalAlpha = selected === null || selected === index ? 1 : 0.45;
      context.fillRect(index * step, 0, Math.max(step - 0.5, 0.5), height);
    });
  }, [entries, selected]);
  const indexAt = (clientX: number) => {
    const node = canvas.current;
    if (!node || entries.length === 0) return null;
    const box = node.getBoundingClientRect();
    return Math.min(entries.length - 1, Math.max(0, Math.floor(((clientX - box.left) / box.width) * entries.length)));
  };
  const describe = (entry: TimelineEntry | undefined) => (entry ? `${timeOf(entry.timestamp)} — ${entry.active_app} (${entry.cognitive_state || 'normal'})` : undefined);
  const tip = hover !== null ? entries[hover] : undefined;
  const current = selected ?? -1;
  // The strip is one slider for the keyboard: the arrows step a snapshot, Page keys ten, Home and End the ends.
  const onKeyDown = (event: KeyboardEvent<HTMLCanvasElement>) => {
    const last = entries.length - 1;
    const moves: Record<string, number> = { ArrowRight: current + 1, ArrowUp: current + 1, ArrowLeft: current - 1, ArrowDown: current - 1, PageUp: current + 10, PageDown: current - 10, Home: 0, End: last };
    const to = moves[event.key];
    if (to === undefined || last < 0) return;
    event.preventDefault();
    const index = Math.min(last, Math.max(0, to));
    if (index !== selected) onPick(index);
  };
  return (
    <canvas
      ref={canvas}
      className="h-8 w-full cursor-pointer"
      role="slider"
      tabIndex={entries.length > 0 ? 0 : -1}
      aria-label={`${entries.length} snapshots, one bar each`}
      aria-valuemin={0}
      aria-valuemax={entries.length}
      aria-valuenow={current + 1}
      aria-valuetext={describe(selected !== null ? entries[selected] : undefined) ?? 'No snapshot chosen'}
      title={describe(tip)}
      data-testid="rewind-strip"
      onMouseMove={(e) => setHover(indexAt(e.clientX))}
      onKeyDown={onKeyDown}
      onClick={(e) => {
        const index = indexAt(e.clientX);
        if (index !== null) onPick(index);
      }}
    />
  );
}

export function Rewind() {
  const timeline = useRewind((s) => s.timeline);
  const isLoading = useRewind((s) => s.isLoading);
  const read = useRewind((s) => s.read);
  const [date, setDate] = useState(() => localDate(new Date()));
  const [expanded, setExpanded] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const [snapshot, setSnapshot] = useState<RewindSnapshot | null>(null);
  useEffect(() => {
    setSelected(null);
    setSnapshot(null);
    void rewindStore.getState().fetchTimeline(date);
  }, [date]);
  const summary = useMemo(() => rewindSummary(timeline, expanded), [timeline, expanded]);
  const apps = useMemo(() => distinctApps(timeline), [timeline]);
  const pick = async (index: number) => {
    setSelected(index);
    const entry = timeline[index];
    if (entry) setSnapshot(await rewindStore.getState().getSnapshot(entry.id));
  };
  const first = timeline[0];
  const last = timeline[timeline.length - 1];
  return (
    <Panel
      title="Rewind"
      read={read}
      wide
      testId="panel-rewind"
      extra={
        <>
          <span className="text-xs text-qir-text-muted">{timeline.length} snapshots</span>
          <input type="date" aria-label="Rewind date" className="ml-auto rounded border border-qir-border bg-qir-canvas px-1 text-xs text-qir-text" value={date} onChange={(e) => e.target.value && setDate(e.target.value)} />
          {apps > 3 && (
            <button type="button" className="qir-text-button text-xs" onClick={() => setExpanded(!expanded)}>
              {expanded ? 'Collapse' : 'Expand'}
            </button>
          )}
        </>
      }
    >
      {timeline.length === 0 ? (
        !isLoading && (
          <p className="text-sm text-qir-text-muted">
            No snapshots recorded for this day. Rewind captures once a minute while QIR is running — pick another date, or leave QIR open and this fills in on its own.
          </p>
        )
      ) : (
        <div>
          <p className="flex flex-wrap gap-x-3 text-xs text-qir-text" data-testid="rewind-summary">
            <span>{summary.recorded}</span>
            {summary.apps.map((a) => (
              <span key={a.app}>
                {a.app} {a.text}
              </span>
            ))}
            {summary.more > 0 && (
              <button type="button" className="qir-text-button text-xs" onClick={() => setExpanded(true)}>
                +{summary.more} more
              </button>
            )}
            {summary.untracked && <span>{summary.untracked}</span>}
            {summary.mostly && <span>{summary.mostly}</span>}
            {summary.tasks && <span>{summary.tasks}</span>}
            {summary.approvals && <span>{summary.approvals}</span>}
          </p>
          <div className="mt-2">
            <RewindStrip entries={timeline} selected={selected} onPick={(i) => void pick(i)} />
          </div>
          <p className="flex text-xs text-qir-text-muted">
            <span>{first ? timeOf(first.timestamp) : ''}</span>
            <span className="ml-auto">{last ? timeOf(last.timestamp) : ''}</span>
          </p>
          {snapshot && (
            <div className="mt-2 rounded-lg border border-qir-border p-2 text-xs text-qir-text" data-testid="rewind-snapshot">
              <p>
                {timeOf(snapshot.timestamp)} — {snapshot.active_app} — {snapshot.window_title || 'No window'}
              </p>
              {snapshot.active_conversation_title && <p>Chat: {snapshot.active_conversation_title}</p>}
              {snapshot.last_message_preview && <p>“{snapshot.last_message_preview.slice(0, 100)}...”</p>}
              <p className="mt-1 flex gap-2">
                <span>{snapshot.pending_approvals.length} pending</span>
                <span>{snapshot.background_tasks.length} tasks</span>
                <span>{snapshot.cognitive_state || 'normal'}</span>
              </p>
            </div>
          )}
        </div>
      )}
    </Panel>
  );
}
