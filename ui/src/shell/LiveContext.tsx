import { PanelRightClose, PanelRightOpen } from 'lucide-react';
import { useNavigate } from 'react-router';
import { isUnbuilt } from '../platform/bridge';
import { useLayoutStore } from '../stores/layout';
import { outputTasks } from '../lib/backgroundTasks';
import { useApprovals, useBackgroundTasks, useServerStatus } from '../stores/live';
import { serverUnavailable } from '../stores/serverStatus';
import { useLocalEngineStore } from '../stores/localEngine';
import { usePreferencesStore } from '../stores/preferences';

/** Runtime signals beside the chat: tools, approvals, policy. */
export function LiveContext() {
  const navigate = useNavigate();
  const collapsed = useLayoutStore((s) => s.contextCollapsed);
  const setCollapsed = useLayoutStore((s) => s.setContextCollapsed);
  const pending = useApprovals((s) => s.pending);
  const allServers = usePreferencesStore((s) => s.mcpServers);
  const servers = allServers.filter((m) => m.enabled);
  const statuses = useServerStatus((s) => s.byId);
  const engine = usePreferencesStore((s) => s.activeEngine);
  const council = usePreferencesStore((s) => s.councilMode);
  const background = usePreferencesStore((s) => s.backgroundMode);
  const running = useLocalEngineStore((s) => s.status?.running === true);
  const known = useLocalEngineStore((s) => s.status !== null);
  // Whether servers run is the MCP status's to say; where it is not built, only the settings are known.
  const serverStatus = !isUnbuilt('mcp_get_status');
  const waiting = pending.filter((r) => r.status === 'pending').length;
  const tasks = useBackgroundTasks((s) => s.tasks);

  if (collapsed) {
    return (
      <aside aria-label="Live context" className="border-l border-qir-border p-2">
        <button type="button" className="qir-icon-button" aria-label="Show live context" onClick={() => setCollapsed(false)}>
          <PanelRightOpen size={16} aria-hidden="true" />
          {waiting > 0 && <span className="ml-1 text-xs">{waiting}</span>}
        </button>
      </aside>
    );
  }
  const outputs = outputTasks(tasks);
  const sites = [...new Set(pending.map((r) => r.siteDomain).filter((d) => d !== ''))];
  return (
    <aside aria-label="Live context" className="hidden w-64 shrink-0 overflow-y-auto border-l border-qir-border bg-qir-surface p-3 text-sm lg:block" data-testid="live-context">
      <div className="flex items-center">
        <div>
          <h2 className="font-semibold text-qir-text">Live context</h2>
          <p className="text-xs text-qir-text-muted">Runtime signals and policy</p>
        </div>
        <button type="button" className="qir-icon-button ml-auto" aria-label="Hide live context" onClick={() => setCollapsed(true)}>
          <PanelRightClose size={16} aria-hidden="true" />
        </button>
      </div>
      <section className="mt-4" aria-label="Connected tools">
        <h3 className="text-xs font-semibold text-qir-text">
          {serverStatus ? 'Connected tools' : 'Tools turned on in settings'} <span className="text-qir-text-muted">{servers.length}</span>
        </h3>
        {servers.length === 0 ? (
          <p className="text-xs text-qir-text-muted">No tools enabled. Open Connections to add one.</p>
        ) : (
          <ul>
            {servers.slice(0, 6).map((s) => {
              const failed = serverUnavailable(statuses[s.id]);
              return (
                <li key={s.id}>
                  <button
                    type="button"
                    className="qir-text-button text-xs"
                    title={failed ? (statuses[s.id]?.error ?? undefined) : undefined}
                    onClick={() => navigate('/connections?tab=servers')}
                  >
                    {s.name} · {s.category || 'MCP server'}
                    {serverStatus ? (failed ? ' · Unavailable' : ' · Enabled') : ''}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <button type="button" className="qir-text-button text-xs" onClick={() => navigate('/settings?tab=engine')}>
          {engine === 'ollama' ? `Local engine · On this computer${known ? ` · ${running ? 'Running' : 'Offline'}` : ''}` : 'Cloud engine · CLI runtime · Active'}
        </button>
      </section>
      <section className="mt-4" aria-label="Approvals">
        <h3 className="text-xs font-semibold text-qir-text">Approvals</h3>
        <p className="text-xs text-qir-text-muted" data-testid="approvals-summary">
          {waiting > 0 ? `${waiting} waiting` : 'Queue clear'}
        </p>
        <p className="text-xs text-qir-text-muted">
          {waiting === 0 ? 'No decisions required' : sites.length > 0 ? `For ${sites.join(', ')}. Review before execution` : 'Review before execution'}
        </p>
      </section>
      <section className="mt-4" aria-label="Policy">
        <h3 className="text-xs font-semibold text-qir-text">Policy</h3>
        <p className="text-xs text-qir-text-muted" title="Change this beside the model selector in the chat composer">
          Send mode: {council ? 'Council' : background ? 'Background' : 'Normal'}
        </p>
        <p className="text-xs text-qir-text-muted">Local-first: {engine === 'ollama' ? 'On' : 'Off'}</p>
      </section>
      <section className="mt-4" aria-label="Outputs" data-testid="outputs">
        <h3 className="text-xs font-semibold text-qir-text">Outputs</h3>
        {outputs.length === 0 ? (
          <p className="text-xs text-qir-text-muted">Completed work will appear here.</p>
        ) : (
          <ul>
            {outputs.map((task) => (
              <li key={task.id}>
                <button type="button" className="qir-text-button w-full text-left text-xs" onClick={() => navigate('/dashboard')}>
                  <span className="block truncate text-qir-text">{task.title}</span>
                  <span className="block text-qir-text-muted">{task.status === 'running' ? `${task.progress}% complete` : 'Ready'}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <button type="button" className="qir-text-button text-xs" onClick={() => navigate('/dashboard')}>
          View all outputs
        </button>
      </section>
    </aside>
  );
}
