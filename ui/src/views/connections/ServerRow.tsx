// One server of the MCP Servers tab: its name, health badge and switch, and when expanded its
// launch, credentials and error, with editing and removal for servers the user added.
import { ChevronDown, ChevronRight } from 'lucide-react';
import { useState } from 'react';
import { healthText, healthWords, usageHint } from '../../lib/connectionHealth';
import { failureState, phaseOf, retryable, serverBadge, serverCategory, splitArguments, type LiveServer } from '../../lib/mcpServers';
import type { McpServerEntry } from '../../lib/preferencesRecord';
import { openUrl } from '../../platform/shellServices';
import { WORDS } from '../../platform/platform';
import { Switch } from '../../controls/Switch';
import { ADOBE_STATE_WORDS, adobeSummary, useAdobeCheckStore } from '../../stores/adobeCheck';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';
import { Field, INPUT_CLASS, PRIMARY_CLASS, ToneBadge } from './parts';

const NODE_DOWNLOAD = 'https://nodejs.org/en/download';

export interface ServerRowProps {
  server: McpServerEntry;
  live: LiveServer | undefined;
  /** Why this build cannot run the server, told whether it is on or off; null when it can. */
  unavailable: string | null;
  inShell: boolean;
  busy: boolean;
  retrying: boolean;
  expanded: boolean;
  stored: readonly string[];
  onToggle: () => void;
  onRetry: () => void;
  onExpand: () => void;
  onStoredChanged: () => void;
  onDiagnostics: () => void;
}

function AdobeApps() {
  const { status, check, error, run } = useAdobeCheckStore();
  return (
    <div className="mt-2 rounded-lg border border-qir-border p-3 text-sm" data-testid="adobe-app-status">
      {status === 'failed' && <p style={{ color: 'var(--danger-strong)' }}>QIR could not check the Adobe apps: {error}</p>}
      {check && (
        <>
          <p className="text-qir-text" data-testid="adobe-summary">
            {check.summary.text || adobeSummary(check.apps).text}
          </p>
          <ul aria-label="Adobe apps" className="mt-1 flex flex-col gap-1">
            {check.apps.map((app) => {
              const words = ADOBE_STATE_WORDS[app.state];
              return (
                <li key={app.id} data-testid={`adobe-app-${app.id}`} className="flex flex-wrap items-center gap-2">
                  <span className="text-qir-text">
                    {app.name}
                    {app.version ? ` ${app.version}` : ''}
                  </span>
                  <ToneBadge tone={words.tone} label={words.label} />
                  {app.state !== 'ready' && app.detail !== '' && <span className="text-xs text-qir-text-muted">{app.detail}</span>}
                  {app.hint && <span className="text-xs text-qir-text-muted">{app.hint}</span>}
                </li>
              );
            })}
          </ul>
        </>
      )}
      <button type="button" className="qir-secondary-button mt-2" disabled={status === 'checking'} onClick={() => void run(true)}>
        {status === 'checking' ? 'Checking…' : 'Check again'}
      </button>
    </div>
  );
}

function Credentials({ server, stored, onStoredChanged }: { server: McpServerEntry; stored: readonly string[]; onStoredChanged: () => void }) {
  const saveMcpCredentials = usePreferencesStore((s) => s.saveMcpCredentials);
  const keys = [...new Set([...Object.keys(server.envVars), ...server.secureKeys])];
  const [values, setValues] = useState<Record<string, string> | null>(null);
  if (keys.length === 0) return null;
  const stateOf = (key: string) => (stored.includes(key) ? `Stored in ${WORDS.secretStoreShort}` : (server.envVars[key] ?? '') !== '' ? '••••••••' : 'Not configured');
  return (
    <div className="flex flex-col gap-2" data-testid="server-credentials">
      <h4 className="text-xs font-semibold text-qir-text">Credentials</h4>
      {values === null ? (
        <>
          <ul className="flex flex-col gap-1 text-xs">
            {keys.map((key) => (
              <li key={key} className="flex gap-2">
                <code className="text-qir-text">{key}</code>
                <span className="text-qir-text-muted">{stateOf(key)}</span>
              </li>
            ))}
          </ul>
          <button type="button" className="qir-secondary-button self-start" onClick={() => setValues(Object.fromEntries(keys.map((key) => [key, ''])))}>
            Configure
          </button>
        </>
      ) : (
        <form
          className="flex flex-col gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void saveMcpCredentials(server.id, values).then((result) => {
              if (!result.ok) return;
              onStoredChanged();
              setValues(null);
            });
          }}
        >
          {keys.map((key) => (
            <Field key={key} label={key}>
              <input
                type="password"
                autoComplete="off"
                className={INPUT_CLASS}
                placeholder={`Enter ${key}`}
                value={values[key] ?? ''}
                onChange={(e) => setValues({ ...values, [key]: e.target.value })}
              />
            </Field>
          ))}
          <div className="flex gap-2">
            <button type="button" className="qir-secondary-button" onClick={() => setValues(null)}>
              Cancel
            </button>
            <button type="submit" className={PRIMARY_CLASS}>
              Save Credentials
            </button>
          </div>
        </form>
      )}
    </div>
  );
}

function Editor({ server, onDone }: { server: McpServerEntry; onDone: () => void }) {
  const updateMcpServer = usePreferencesStore((s) => s.updateMcpServer);
  const [form, setForm] = useState({ name: server.name, description: server.description, command: server.command, args: server.args.join(' ') });
  return (
    <form
      className="flex flex-col gap-2"
      onSubmit={(e) => {
        e.preventDefault();
        void updateMcpServer(server.id, {
          name: form.name.trim(),
          description: form.description.trim(),
          command: form.command.trim(),
          args: splitArguments(form.args),
        }).then((result) => {
          if (result.ok) onDone();
        });
      }}
    >
      {(['name', 'description', 'command', 'args'] as const).map((field) => (
        <Field key={field} label={field === 'args' ? 'Arguments' : field.charAt(0).toUpperCase() + field.slice(1)}>
          <input className={INPUT_CLASS} value={form[field]} onChange={(e) => setForm({ ...form, [field]: e.target.value })} />
        </Field>
      ))}
      <div className="flex gap-2">
        <button type="button" className="qir-secondary-button" onClick={onDone}>
          Cancel
        </button>
        <button type="submit" className={PRIMARY_CLASS}>
          Save Changes
        </button>
      </div>
    </form>
  );
}

export function ServerRow(props: ServerRowProps) {
  const { server, live, inShell, busy, retrying, expanded, stored } = props;
  const removeMcpServer = usePreferencesStore((s) => s.removeMcpServer);
  const adobe = useAdobeCheckStore();
  const [editing, setEditing] = useState(false);
  const phase = phaseOf(live);
  const adobeRunning = server.id === 'adobe-cc' && inShell && phase === 'running';
  const adobeWords = adobe.check ? adobeSummary(adobe.check.apps) : null;
  const badge = serverBadge({
    id: server.id,
    inShell,
    retrying,
    live,
    adobe: {
      status: adobe.status,
      label: adobeWords?.text ?? '',
      tone: adobeWords ? healthWords(adobeWords.state).tone : 'neutral',
      summary: adobe.check?.summary.text ?? '',
    },
  });
  const started = server.enabled && inShell && phase === 'failed' ? failureState(live?.code, live?.error) : null;
  // A server this build cannot run says so in one sentence, on or off, in place of any failure.
  const notHere = props.unavailable ?? (started === 'unavailable' ? (live?.error ?? null) : null);
  const failed = notHere === null && started !== null;
  const state = failed ? started : null;
  const hint = state === 'needs-setup' ? usageHint(live?.error ?? '') : null;
  const category = serverCategory(server.id);
  const toggleLabel = `${server.enabled ? 'Disable' : 'Enable'} ${server.name}`;

  return (
    <li className="rounded-xl border border-qir-border bg-qir-surface p-3" data-testid={`server-${server.id}`}>
      <div className="flex items-start gap-3">
        <button
          type="button"
          className="qir-icon-button mt-0.5"
          aria-expanded={expanded}
          aria-label={`${expanded ? 'Collapse' : 'Expand'} ${server.name} settings`}
          onClick={props.onExpand}
        >
          {expanded ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
        </button>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <h3 className="text-sm font-semibold text-qir-text">
              {server.icon ? `${server.icon} ` : ''}
              {server.name}
            </h3>
            {server.builtin && <span className="rounded-full border border-qir-border px-2 py-0.5 text-xs text-qir-text-muted">Built-in</span>}
            {notHere !== null ? (
              <ToneBadge tone={healthWords('unavailable').tone} label={healthWords('unavailable').label} title={notHere} testId="server-health" />
            ) : (
              server.enabled && <ToneBadge tone={badge.tone} label={badge.label} title={badge.title} testId="server-health" />
            )}
          </div>
          <p className="text-xs text-qir-text-muted">{server.description}</p>
          {notHere !== null && (
            <p className="mt-2 text-sm text-qir-text" data-testid="server-unavailable">
              {notHere}
            </p>
          )}
          {adobeRunning && server.enabled && <AdobeApps />}
          {failed && state && (
            <div className="mt-2 flex flex-col gap-2 text-sm" data-testid="server-failure">
              <p className="text-qir-text">{healthText(state, live?.error ?? undefined)}</p>
              {hint && <code className="text-xs">{hint}</code>}
              <div className="flex flex-wrap gap-2">
                {retryable(state) && (
                  <button type="button" className="qir-secondary-button" disabled={retrying} onClick={props.onRetry}>
                    {retrying ? 'Retrying…' : 'Retry'}
                  </button>
                )}
                {state === 'node-missing' && (
                  <button
                    type="button"
                    className="qir-secondary-button"
                    onClick={() => {
                      openUrl(NODE_DOWNLOAD).catch(() => toast(`Couldn't open the Node.js download page (${NODE_DOWNLOAD}).`, 'error', 8000));
                    }}
                  >
                    Get Node.js
                  </button>
                )}
                <button type="button" className="qir-secondary-button" onClick={props.onDiagnostics}>
                  Open Settings → Diagnostics
                </button>
              </div>
            </div>
          )}
        </div>
        <Switch checked={server.enabled} onChange={props.onToggle} label={toggleLabel} busy={busy} disabled={busy} />
      </div>
      {expanded && (
        <div className="mt-3 flex flex-col gap-3 border-t border-qir-border pt-3 text-sm" data-testid="server-details">
          {editing && !server.builtin ? (
            <Editor server={server} onDone={() => setEditing(false)} />
          ) : (
            <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-xs">
              <dt className="text-qir-text-muted">Command</dt>
              <dd className="break-all font-mono text-qir-text">{server.command || server.url}</dd>
              <dt className="text-qir-text-muted">Arguments</dt>
              <dd className="break-all font-mono text-qir-text">{server.args.join(' ')}</dd>
              {category && (
                <>
                  <dt className="text-qir-text-muted">Category</dt>
                  <dd className="text-qir-text">{category}</dd>
                </>
              )}
            </dl>
          )}
          {!editing && !server.builtin && (
            <button type="button" className="qir-secondary-button self-start" onClick={() => setEditing(true)}>
              Edit Server
            </button>
          )}
          <Credentials server={server} stored={stored} onStoredChanged={props.onStoredChanged} />
          {failed && live?.error && (
            <div>
              <h4 className="text-xs font-semibold text-qir-text">Error</h4>
              <p className="break-words font-mono text-xs" style={{ color: 'var(--danger-strong)' }}>
                {live.error}
              </p>
            </div>
          )}
          {!server.builtin && (
            <button type="button" className="qir-secondary-button self-start" onClick={() => void removeMcpServer(server.id)}>
              Remove Server
            </button>
          )}
        </div>
      )}
    </li>
  );
}
