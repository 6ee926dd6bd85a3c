// /dashboard: the day's overview. What needs a decision, the operating metrics, running work,
// quick ways in, the account's recent activity, the operations panels and the live context.
import { Bell, Loader2, RefreshCw } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { activityMetric, attentionItems, badgeCount, dashboardWhen, engineMetric, greeting, mcpMetric, siteMetric, type AttentionItem, type Metric, type ServerHealth, type SummaryAlert, type SummaryMetric } from '../../lib/dashboard';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { CognitiveChip } from '../../controls/CognitiveChip';
import { usePopover } from '../../controls/usePopover';
import { ReadFailure } from '../../controls/NotAvailable';
import { useAccountStore } from '../../stores/account';
import { useClientStore } from '../../stores/clients';
import { chatStore, serverStatusStore, useApprovals, useBackgroundTasks, useChat } from '../../stores/live';
import { useLocalEngineStore } from '../../stores/localEngine';
import { usePreferencesStore } from '../../stores/preferences';
import { failedRead, LOADING, READY, type ReadState } from '../../stores/readState';
import { useSiteStore } from '../../stores/sites';
import { useSyncStore } from '../../stores/sync';
import { BusinessRadar, Composer, Delegation, MonitorAlerts, QueuedActions, Rewind } from './OperationsPanels';
import { Panel } from './Panel';

const TONE_COLOURS = { danger: 'var(--danger)', warning: 'var(--warn)', info: 'var(--info)' } as const;

/** The servers' health while the page is shown: null when it could not be read. */
function useServerHealth(): { statuses: Record<string, ServerHealth> | null; read: ReadState } {
  const [statuses, setStatuses] = useState<Record<string, ServerHealth> | null>({});
  const [read, setRead] = useState<ReadState>(LOADING);
  useEffect(() => {
    let live = true;
    serverStatusStore
      .getState()
      .health()
      .then((entries) => {
        if (!live) return;
        setStatuses(Object.fromEntries(entries.map((s) => [s.server_id, s])));
        setRead(READY);
      })
      .catch((error) => {
        if (!live) return;
        setStatuses(null);
        setRead(failedRead(error));
      });
    const off = isDesktopShell()
      ? serverStatusStore
          .getState()
          // An event carries no display name: the one the list gave is kept.
          .onHealth((entry) => setStatuses((map) => ({ ...(map ?? {}), [entry.server_id]: { ...entry, name: map?.[entry.server_id]?.name ?? entry.name } })))
      : () => undefined;
    return () => {
      live = false;
      off();
    };
  }, []);
  return { statuses, read };
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function MetricCard({ metric, testId }: { metric: Metric; testId: string }) {
  const tone = metric.positive === undefined ? 'text-qir-text-muted' : '';
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-3" data-testid={testId}>
      <p className="text-xs text-qir-text-muted">{metric.label}</p>
      <p className="truncate text-lg font-semibold text-qir-text">{metric.value}</p>
      <p className={`text-xs ${tone}`} style={metric.positive === undefined ? undefined : { color: metric.positive ? 'var(--ok-strong)' : 'var(--danger-strong)' }}>
        {metric.detail}
      </p>
    </div>
  );
}

function ItemButton({ item, onChoose }: { item: AttentionItem; onChoose: (item: AttentionItem) => void }) {
  return (
    <button type="button" className="flex w-full items-start gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-qir-canvas" onClick={() => onChoose(item)} data-testid="attention-item">
      <span aria-hidden="true" className="mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: TONE_COLOURS[item.tone] }} />
      <span className="min-w-0">
        <span className="block text-sm font-medium text-qir-text">{item.title}</span>
        <span className="block text-xs text-qir-text-muted">{item.context}</span>
      </span>
    </button>
  );
}

function Notifications({ items, onChoose }: { items: AttentionItem[]; onChoose: (item: AttentionItem) => void }) {
  const [open, setOpen, box] = usePopover();
  const badge = badgeCount(items.length);
  return (
    <div className="relative" ref={box}>
      <button type="button" className="qir-icon-button relative" aria-label={`${open ? 'Close' : 'Open'} notifications, ${items.length} active`} aria-expanded={open} onClick={() => setOpen(!open)}>
        <Bell size={16} aria-hidden="true" />
        {badge > 0 && (
          <span className="absolute -right-1 -top-1 rounded-full px-1 text-[10px] font-semibold" style={{ background: 'var(--danger-strong)', color: 'var(--color-qir-canvas)' }} data-testid="notification-badge">
            {badge}
          </span>
        )}
      </button>
      {open && (
        <div role="dialog" aria-label="Active notifications" className="absolute right-0 z-30 mt-1 w-80 rounded-xl border border-qir-border bg-qir-surface p-2 shadow-lg">
          <p className="flex px-2 text-sm font-semibold text-qir-text">
            Notifications <span className="ml-auto text-xs font-normal text-qir-text-muted">{items.length} active</span>
          </p>
          {items.length === 0 ? (
            <p className="px-2 py-2 text-sm text-qir-text-muted"> No active notifications</p>
          ) : (
            items.map((item) => (
              <ItemButton
                key={item.id}
                item={item}
                onChoose={(chosen) => {
                  setOpen(false);
                  onChoose(chosen);
                }}
              />
            ))
          )}
        </div>
      )}
    </div>
  );
}

interface ActivityEntry {
  id: string;
  occurred_at: string;
  summary: string;
  product: string;
}

export default function DashboardView() {
  const navigate = useNavigate();
  const firstName = useAccountStore((s) => s.authState.user?.first_name);
  const clients = useClientStore((s) => s.clients);
  const clientsRead = useClientStore((s) => s.clientsRead);
  const summary = useClientStore((s) => s.activeClientSummary);
  const summaryRead = useClientStore((s) => s.summaryRead);
  const feed = useClientStore((s) => s.activityFeed);
  const feedRead = useClientStore((s) => s.feedRead);
  const isLoading = useClientStore((s) => s.isLoading);
  const activeSite = useSiteStore((s) => s.activeSite);
  const siteCount = useSiteStore((s) => s.sites.length);
  const servers = usePreferencesStore((s) => s.mcpServers);
  const privacyRules = usePreferencesStore((s) => s.privacyRules);
  const engine = usePreferencesStore((s) => s.activeEngine);
  const model = usePreferencesStore((s) => s.engineModels[s.activeEngine] ?? '');
  const codeMode = usePreferencesStore((s) => s.codeMode);
  const localRunning = useLocalEngineStore((s) => s.status?.running === true);
  const lastSync = useSyncStore((s) => s.lastSync);
  const isSyncing = useSyncStore((s) => s.isSyncing);
  const syncError = useSyncStore((s) => s.syncError);
  const pending = useApprovals((s) => s.pending);
  const tasks = useBackgroundTasks((s) => s.tasks);
  const conversations = useChat((s) => s.conversations);
  const activeConversationId = useChat((s) => s.activeConversationId);
  const { statuses, read: healthRead } = useServerHealth();

  useEffect(() => {
    const sync = useSyncStore.getState();
    void sync.setSyncMode('active');
    void (async () => {
      const store = useClientStore.getState();
      await store.fetchClients();
      const { clients: loaded, activeClientId } = useClientStore.getState();
      const first = loaded[0];
      if (!first) return;
      if (activeClientId === null) await useClientStore.getState().setActiveClient(first.id);
      else await Promise.all([useClientStore.getState().fetchClientSummary(), useClientStore.getState().fetchActivityFeed()]);
    })();
    return () => void useSyncStore.getState().setSyncMode('normal');
  }, []);

  const now = Date.now();
  const metrics = list<SummaryMetric>(summary?.metrics);
  const activity = list<ActivityEntry>(feed);
  const waiting = pending.filter((p) => p.status === 'pending');
  const failedTasks = tasks.filter((t) => t.status === 'failed').length;
  const working = tasks.filter((t) => t.status === 'running' || t.status === 'pending');
  const pendingCount = waiting.length;
  const items = useMemo(
    () => attentionItems({ servers: Object.values(statuses ?? {}), alerts: list<SummaryAlert>(summary?.alerts), pendingApprovals: pendingCount, failedTasks, syncError, now: Date.now() }),
    [statuses, summary, pendingCount, failedTasks, syncError],
  );
  const resume =
    conversations.find((c) => c.id === activeConversationId && c.messages.length > 0) ?? conversations.find((c) => !c.archivedAt && c.messages.length > 0) ?? null;
  const syncBuilt = !isUnbuilt('sync_now');

  const choose = (item: AttentionItem) => {
    if (item.route === null) void useSyncStore.getState().syncNow();
    else navigate(item.route);
  };

  const running = Object.values(statuses ?? {}).filter((s) => s.status === 'running');
  const enabled = servers.filter((s) => s.enabled);
  const protections = privacyRules.filter((r) => r.enabled).length;
  const clientsFailed = clientsRead.status === 'failed' || clientsRead.status === 'unavailable';
  const hasClient = clients.length > 0;
  const feedState: ReadState = clientsFailed ? clientsRead : !hasClient ? (clientsRead.status === 'ready' ? READY : LOADING) : feedRead;
  const summaryState: ReadState = clientsFailed ? clientsRead : !hasClient ? (clientsRead.status === 'ready' ? READY : LOADING) : summaryRead;
  // The client's alerts are among the decisions: when they cannot be read, "QIR Today" says so
  // instead of claiming that nothing waits.
  const todayUnread = (summaryState.status === 'failed' || summaryState.status === 'unavailable') && summaryState.error !== null;
  const activityValue = summaryState.status === 'ready' && (feedState.status === 'ready' || metrics.length > 0) ? activityMetric(metrics, activity.length) : null;

  return (
    <div className="qir-page-scroll">
      <div className="qir-dashboard mx-auto flex max-w-7xl flex-col gap-6 p-6 xl:flex-row">
        <div className="min-w-0 flex-1 space-y-6">
          <header className="flex flex-wrap items-start gap-3" data-testid="dashboard-header">
            <div className="min-w-0 flex-1">
              <h2 className="flex flex-wrap items-center gap-2 text-2xl font-semibold text-qir-text">
                {greeting(new Date(now).getHours(), firstName)}
                <CognitiveChip />
              </h2>
              <p className="text-sm text-qir-text-muted" data-testid="dashboard-lede">
                {items.length > 0 ? (
                  <>
                    <strong className="text-qir-text">
                      {items.length} {items.length === 1 ? 'thing' : 'things'}
                    </strong>
                    {items.length === 1 ? ' needs' : ' need'} a quick decision. Everything else is running quietly.
                  </>
                ) : summaryState.status === 'ready' ? (
                  // Only an answer can say that nothing waits: while the client's alerts load,
                  // or when they could not be read, the lede says nothing.
                  'Everything is running quietly. There are no decisions waiting for you.'
                ) : null}
              </p>
            </div>
            <div className="flex items-center gap-2">
              <span className="text-xs text-qir-text-muted">Synced {dashboardWhen(lastSync, now)}</span>
              <button
                type="button"
                className="qir-icon-button"
                aria-label="Sync dashboard data"
                title={syncBuilt ? 'Sync dashboard data' : 'sync_now is not available yet.'}
                disabled={isSyncing || !syncBuilt}
                onClick={() => void useSyncStore.getState().syncNow()}
              >
                <RefreshCw size={16} aria-hidden="true" className={isSyncing ? 'animate-spin' : ''} />
              </button>
              <Notifications items={items} onChoose={choose} />
            </div>
          </header>

          <section aria-label="Metrics" className="grid grid-cols-2 gap-3 xl:grid-cols-4">
            <MetricCard testId="metric-site" metric={siteMetric(activeSite, siteCount)} />
            {activityValue ? (
              <MetricCard testId="metric-activity" metric={activityValue} />
            ) : summaryState.status === 'failed' || summaryState.status === 'unavailable' ? (
              <ReadFailure title="Recent activity" error={summaryState.error ?? ''} />
            ) : feedState.status === 'failed' || feedState.status === 'unavailable' ? (
              <ReadFailure title="Recent activity" error={feedState.error ?? ''} />
            ) : (
              <MetricCard testId="metric-activity" metric={{ label: 'Recent activity', value: '…', detail: 'Loading…' }} />
            )}
            <MetricCard testId="metric-mcp" metric={healthRead.status === 'loading' ? { label: 'MCP servers', value: '…', detail: 'Loading…' } : mcpMetric(servers, statuses)} />
            <MetricCard testId="metric-engine" metric={engineMetric(engine, model, codeMode, localRunning)} />
          </section>

          <section aria-labelledby="today-title" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="qir-today">
            <div className="flex items-center gap-2">
              <h2 id="today-title" className="text-base font-semibold text-qir-text">
                QIR Today
              </h2>
              <span className="rounded-full border border-qir-border px-1.5 text-xs text-qir-text-muted">{items.length + working.slice(0, 2).length + (resume ? 1 : 0)}</span>
            </div>
            <p className="text-xs text-qir-text-muted">Decisions, work in progress, and the fastest way back into your day.</p>
            <p className="mt-1 text-xs text-qir-text">
              {items.length} need you · {working.length} in progress · {activity.length} recent updates
            </p>
            {todayUnread && (
              <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger)' }} data-testid="today-unread">
                {summaryState.error}
              </p>
            )}
            {isLoading ? (
              <div role="status" aria-label="Loading today" className="mt-3 space-y-2">
                {[0, 1, 2].map((i) => (
                  <div key={i} className="h-3 animate-pulse rounded bg-qir-canvas" />
                ))}
              </div>
            ) : items.length === 0 && working.length === 0 && !resume ? (
              summaryState.status === 'ready' && (
                <div className="mt-3">
                  <p className="text-sm font-medium text-qir-text">You are caught up</p>
                  <p className="text-xs text-qir-text-muted">No decisions are waiting and QIR has no work running in the background.</p>
                </div>
              )
            ) : (
              <ul className="mt-3 space-y-2">
                {items.map((item) => (
                  <li key={item.id} className="flex items-start gap-2 rounded-lg border border-qir-border p-2">
                    <span aria-hidden="true" className="mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: TONE_COLOURS[item.tone] }} />
                    <div className="min-w-0 flex-1">
                      <p className="text-sm font-medium text-qir-text">{item.title}</p>
                      <p className="text-xs text-qir-text-muted">{item.description}</p>
                      <p className="text-xs text-qir-text-muted">{item.context}</p>
                    </div>
                    <button type="button" className="qir-secondary-button shrink-0 text-xs" onClick={() => choose(item)}>
                      {item.action}
                    </button>
                  </li>
                ))}
                {working.slice(0, 2).map((task) => (
                  <li key={task.id} className="flex items-start gap-2 rounded-lg border border-qir-border p-2" data-testid="today-task">
                    <div className="min-w-0 flex-1">
                      <p className="text-sm font-medium text-qir-text">{task.title}</p>
                      <p className="text-xs text-qir-text-muted">{task.progressLabel || (task.status === 'pending' ? 'Waiting to start' : 'QIR is working on this now.')}</p>
                      <p className="text-xs text-qir-text-muted">{task.progress > 0 ? `${Math.round(task.progress)}% complete` : 'Background work'}</p>
                    </div>
                    <button type="button" className="qir-secondary-button shrink-0 text-xs" onClick={() => navigate('/jobs')}>
                      Open job
                    </button>
                  </li>
                ))}
                {resume && (
                  <li className="flex items-start gap-2 rounded-lg border border-qir-border p-2" data-testid="today-resume">
                    <div className="min-w-0 flex-1">
                      <p className="text-sm font-medium text-qir-text">Continue “{resume.title}”</p>
                      <p className="text-xs text-qir-text-muted">Return to the conversation with its project context and previous decisions intact.</p>
                      <p className="text-xs text-qir-text-muted">{resume.messages.length} messages</p>
                    </div>
                    <button
                      type="button"
                      className="qir-secondary-button shrink-0 text-xs"
                      onClick={() => {
                        chatStore.getState().setActiveConversation(resume.id);
                        navigate('/');
                      }}
                    >
                      Continue
                    </button>
                  </li>
                )}
              </ul>
            )}
          </section>

          <section aria-labelledby="quick-title">
            <h2 id="quick-title" className="text-base font-semibold text-qir-text">
              Quick actions
            </h2>
            <p className="text-xs text-qir-text-muted">Start the workflows you use most.</p>
            <div className="mt-2 grid grid-cols-2 gap-2 xl:grid-cols-4">
              {[
                ['New Chat', '/'],
                ['New Automation', '/automations'],
                ['Connect a tool', '/connections'],
                ['Run diagnostics', '/settings?tab=diagnostics'],
              ].map(([label, path]) => (
                <button key={label} type="button" className="qir-secondary-button" onClick={() => navigate(path as string)}>
                  {label}
                </button>
              ))}
            </div>
          </section>

          <Panel
            title="Recent activity"
            read={feedState}
            testId="dashboard-activity"
            extra={
              <button type="button" className="qir-text-button ml-auto text-xs" onClick={() => navigate('/')}>
                Open chat{' '}
              </button>
            }
          >
            <p className="mb-2 text-xs text-qir-text-muted">The latest completed work across your connected products.</p>
            {activity.length === 0 ? (
              <div>
                <p className="text-sm font-medium text-qir-text">No activity recorded yet</p>
                <p className="text-xs text-qir-text-muted">Completed chats, automations, and product events will appear here.</p>
              </div>
            ) : (
              <ul className="space-y-1">
                {activity.slice(0, 6).map((entry) => (
                  <li key={entry.id} className="flex gap-2 text-sm" data-testid="activity-entry">
                    <span className="w-20 shrink-0 text-xs text-qir-text-muted">{dashboardWhen(entry.occurred_at, now)}</span>
                    <span className="min-w-0 flex-1 truncate text-qir-text">{entry.summary}</span>
                    <span className="shrink-0 text-xs text-qir-text-muted">{entry.product}</span>
                  </li>
                ))}
              </ul>
            )}
          </Panel>

          <section aria-labelledby="operations-title">
            <h2 id="operations-title" className="text-base font-semibold text-qir-text">
              Operations
            </h2>
            <p className="text-xs text-qir-text-muted">Queued actions, monitoring, radar, delegation, and workspace rewind.</p>
            <div className="mt-2 grid gap-3 lg:grid-cols-2">
              <QueuedActions />
              <MonitorAlerts />
              <BusinessRadar />
              <Delegation />
              <Composer />
              <Rewind />
            </div>
          </section>
        </div>

        <aside aria-label="Live context" className="w-full shrink-0 space-y-4 text-sm xl:w-64" data-testid="dashboard-live-context">
          <div>
            <h2 className="font-semibold text-qir-text">Live context</h2>
            <p className="text-xs text-qir-text-muted">Runtime signals and policy</p>
          </div>
          <section aria-label="Connected tools">
            <h3 className="text-xs font-semibold text-qir-text">
              Connected tools <span className="text-qir-text-muted">{running.length}</span>
            </h3>
            {running.length > 0 ? (
              running.slice(0, 5).map((s) => (
                <button key={s.server_id} type="button" className="flex w-full text-left text-xs text-qir-text" onClick={() => navigate('/connections?tab=mcp')}>
                  {s.name} <span className="ml-auto text-qir-text-muted">{s.tool_count} tools</span>
                </button>
              ))
            ) : enabled.length > 0 ? (
              enabled.slice(0, 5).map((s) => (
                <button key={s.id} type="button" className="flex w-full text-left text-xs text-qir-text" onClick={() => navigate('/connections?tab=mcp')}>
                  {s.name} <span className="ml-auto text-qir-text-muted">Configured</span>
                </button>
              ))
            ) : (
              <p className="text-xs text-qir-text-muted">No tools enabled</p>
            )}
          </section>
          <section aria-label="Approvals">
            <button type="button" className="w-full text-left" onClick={() => navigate('/')}>
              <span className="block text-xs font-semibold text-qir-text">
                Approvals <span className="text-qir-text-muted">{waiting.length}</span>
              </span>
              <span className="block text-xs text-qir-text">{waiting.length > 0 ? `${waiting.length} waiting` : 'Queue clear'}</span>
              <span className="block text-xs text-qir-text-muted">{waiting.length > 0 ? 'Review before execution' : 'No decisions required'}</span>
            </button>
          </section>
          <section aria-label="Policy" className="space-y-1">
            <h3 className="text-xs font-semibold text-qir-text">Policy</h3>
            {[
              ['Privacy rules', `${protections} protections active`, '/connections?tab=permissions'],
              ['Background work', working.length > 0 ? `${working.length} active` : 'No active tasks', '/jobs'],
              ['Local-first', 'Credential storage protected', '/settings?tab=privacy'],
            ].map(([label, detail, path]) => (
              <button key={label} type="button" className="block w-full text-left text-xs" onClick={() => navigate(path as string)}>
                <span className="block text-qir-text">{label}</span>
                <span className="block text-qir-text-muted">{detail}</span>
              </button>
            ))}
          </section>
          <section aria-label="Outputs" className="space-y-1">
            <h3 className="text-xs font-semibold text-qir-text">Outputs</h3>
            {[
              ['Snapshot', 'Open saved reports'],
              ['Run report', 'Build from live data'],
            ].map(([label, detail]) => (
              <button key={label} type="button" className="block w-full text-left text-xs" onClick={() => navigate('/reports')}>
                <span className="block text-qir-text">{label}</span>
                <span className="block text-qir-text-muted">{detail}</span>
              </button>
            ))}
          </section>
          {isSyncing && <Loader2 size={14} className="animate-spin text-qir-text-muted" aria-label="Syncing" />}
        </aside>
      </div>
    </div>
  );
}
