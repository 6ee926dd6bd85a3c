// One listed automation: what starts it, what it does, whether the owner's approval holds, and
// its newest runs.
import { Bell, Clock, Gauge, Pencil, Play, Trash2, Webhook } from 'lucide-react';
import { useEffect, useState } from 'react';
import {
  actionDetail,
  actionLabel,
  configEntries,
  consentBadge,
  hasMcpAction,
  runDuration,
  runStatusLabel,
  shortDateTime,
  triggerLabel,
  triggerSummary,
  type Automation,
} from '../../lib/automations';
import { Switch } from '../../controls/Switch';
import { automationStore, useAutomations } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';

const TRIGGER_ICONS = { schedule: Clock, event: Bell, threshold: Gauge, webhook: Webhook } as const;
const BADGE_TONES = { ok: 'is-green', warn: 'is-amber', info: 'is-cyan' } as const;
const RUN_DOTS: Record<string, string> = { completed: 'var(--ok)', failed: 'var(--danger)', running: 'var(--warn)' };

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function RunHistory({ automation }: { automation: Automation }) {
  const runs = useAutomations((s) => s.runs[automation.id]);
  return (
    <section aria-label={`Run history of ${automation.name}`} className="mt-3">
      <div className="flex items-center gap-2">
        <h3 className="text-xs font-semibold text-qir-text">Run History</h3>
        <button type="button" className="qir-text-button text-xs" onClick={() => void automationStore.getState().fetchRuns(automation.id)}>
          Refresh
        </button>
      </div>
      {runs === undefined ? null : runs.length === 0 ? (
        <p className="text-xs text-qir-text-muted">No runs yet</p>
      ) : (
        <ul className="mt-1 space-y-1" data-testid="run-history">
          {runs.slice(0, 10).map((run) => (
            <li key={run.id} className="flex items-center gap-2 text-xs text-qir-text">
              <span aria-hidden="true" className="inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: RUN_DOTS[run.status] ?? 'var(--text-muted, #888)' }} />
              <span className="font-medium">{runStatusLabel(run.status)}</span>
              <span className="text-qir-text-muted">{shortDateTime(run.started_at)}</span>
              <span className="text-qir-text-muted">{runDuration(run.started_at, run.completed_at)}</span>
              {run.error && (
                <span className="min-w-0 truncate" style={{ color: 'var(--danger-strong)' }} title={run.error}>
                  {run.error.length > 80 ? `${run.error.slice(0, 80)}…` : run.error}
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function AutomationCard({ automation, onEdit }: { automation: Automation; onEdit: () => void }) {
  const [expanded, setExpanded] = useState(false);
  const [runsAsked, setRunsAsked] = useState(false);
  const status = useAutomations((s) => s.consent[automation.id]);
  const servers = usePreferencesStore((s) => s.mcpServers);
  const serverName = (id: string) => servers.find((s) => s.id === id)?.name ?? id;
  const badge = consentBadge(status);
  const Icon = TRIGGER_ICONS[automation.trigger.type as keyof typeof TRIGGER_ICONS] ?? Clock;
  const name = automation.name;

  useEffect(() => {
    void automationStore.getState().fetchConsentStatus(automation.id);
  }, [automation.id, automation.run_count]);

  const toggleExpanded = () => {
    setExpanded(!expanded);
    if (!runsAsked) {
      setRunsAsked(true);
      void automationStore.getState().fetchRuns(automation.id);
    }
  };

  return (
    <li className="rounded-xl border border-qir-border bg-qir-surface p-3" data-testid="automation-card" data-automation-id={automation.id}>
      <div className="flex items-start gap-3">
        <Icon size={18} aria-hidden="true" className="mt-0.5 shrink-0 text-qir-text-muted" />
        {/* The name heads the card, under the page's title; the card's parts are headed one level down. */}
        <h2 className="min-w-0 flex-1 text-sm font-normal">
          <button type="button" className="w-full text-left" aria-expanded={expanded} onClick={toggleExpanded}>
            <span className="block text-sm font-semibold text-qir-text">{name}</span>
            {automation.description && <span className="block text-xs text-qir-text-muted">{automation.description}</span>}
          </button>
        </h2>
        <div className="flex shrink-0 items-center gap-1">
          <button type="button" className="qir-icon-button" aria-label={`Run ${name} now`} title="Run now" onClick={() => void automationStore.getState().runAutomation(automation.id)}>
            <Play size={14} aria-hidden="true" />
          </button>
          <Switch checked={automation.enabled} label={`${automation.enabled ? 'Disable' : 'Enable'} ${name}`} onChange={() => void automationStore.getState().toggleAutomation(automation.id)} />
          <button type="button" className="qir-icon-button" aria-label={`Edit ${name}`} onClick={onEdit}>
            <Pencil size={14} aria-hidden="true" />
          </button>
          <button type="button" className="qir-icon-button" aria-label={`Delete ${name}`} onClick={() => void automationStore.getState().deleteAutomation(automation.id)}>
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </div>
      </div>
      <p className="mt-2 flex flex-wrap items-center gap-x-2 gap-y-1 text-xs text-qir-text-muted" data-testid="automation-summary">
        <span>{triggerLabel(automation.trigger.type)}</span>
        <span aria-hidden="true">→</span>
        <span>{triggerSummary(automation.trigger)}</span>
        <span aria-hidden="true">→</span>
        <span>{plural(automation.actions.length, 'action', 'actions')}</span>
        {hasMcpAction(automation.actions) && <span className="qir-code-badge is-indigo">MCP</span>}
        {badge && (
          <span className={`qir-code-badge ${BADGE_TONES[badge.tone]}`} title={badge.tooltip} data-testid="consent-badge">
            {badge.text}
          </span>
        )}
        {automation.site && <span>{automation.site}</span>}
        {automation.run_count > 0 && <span>{plural(automation.run_count, 'run', 'runs')}</span>}
        {automation.last_run && <span>Last: {shortDateTime(automation.last_run)}</span>}
      </p>
      {status?.state === 'needs_approval' && (
        <div className="mt-2 rounded-lg border p-2 text-xs" style={{ borderColor: 'var(--warn)', background: 'var(--warn-tint)', color: 'var(--warn-strong)' }}>
          <p>Its changes ask you first until you approve it again.</p>
          <button type="button" className="qir-text-button text-xs" onClick={onEdit}>
            Review and approve
          </button>
          <ul className="mt-1 list-disc pl-4">
            {status.reasons.map((reason) => (
              <li key={reason}>{reason}</li>
            ))}
          </ul>
        </div>
      )}
      {expanded && (
        <div className="mt-3 border-t border-qir-border pt-2" data-testid="automation-details">
          <h3 className="text-xs font-semibold text-qir-text">Trigger</h3>
          <p className="text-xs text-qir-text">{triggerLabel(automation.trigger.type)}</p>
          <dl className="text-xs">
            {configEntries(automation.trigger.config).map(([key, value]) => (
              <div key={key} className="flex gap-2">
                <dt className="text-qir-text-muted">{key}</dt>
                <dd className="text-qir-text">{value}</dd>
              </div>
            ))}
          </dl>
          <h3 className="mt-2 text-xs font-semibold text-qir-text">Actions</h3>
          <ol className="text-xs text-qir-text">
            {automation.actions.map((action, i) => (
              <li key={i}>
                {actionLabel(action.type)}
                {actionDetail(action, serverName) && <span className="text-qir-text-muted"> · {actionDetail(action, serverName)}</span>}
              </li>
            ))}
          </ol>
          <RunHistory automation={automation} />
        </div>
      )}
    </li>
  );
}
