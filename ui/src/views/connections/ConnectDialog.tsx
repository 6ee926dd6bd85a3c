// Connecting one cloud account: what QIR will access, Google's optional capabilities, the
// loopback sign-in in the browser, then the set-up of the servers that use the account.
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import {
  ADS_REFRESH_KEY,
  ADS_SAVED_TOAST,
  ADS_SERVER,
  capabilityRows,
  connectedDetail,
  connectingTexts,
  definitionOf,
  googleDoneToast,
  INSIGHTS_SERVER,
  setUpServers,
  signInValues,
  type CapabilityRow,
  type ConnectionDefinition,
} from '../../lib/integrations';
import { isNotAvailableYet } from '../../lib/notAvailable';
import type { Integration } from '../../lib/preferencesRecord';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { mcpServerStore, signInStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { SIGN_IN } from '../../stores/signIns';
import { toast } from '../../stores/toasts';
import { Dialog, PRIMARY_CLASS } from './parts';

type Phase = 'ready' | 'connecting' | 'done' | 'failed';

/** How long "{name} connected" stays before the dialog closes. */
export const DONE_CLOSE_MS = 1500;

export function ConnectDialog({ integration, onClose }: { integration: Integration; onClose: () => void }) {
  const definition = definitionOf(integration);
  if (!definition) {
    return (
      <Dialog title="Integration Not Available" onClose={onClose} testId="connect-dialog">
        <p className="text-sm text-qir-text-muted">This integration type is not yet supported.</p>
        <div className="flex justify-end">
          <button type="button" className="qir-secondary-button" onClick={onClose}>
            Close
          </button>
        </div>
      </Dialog>
    );
  }
  return <ConnectForm integration={integration} definition={definition} onClose={onClose} />;
}

function ConnectForm({ integration, definition, onClose }: { integration: Integration; definition: ConnectionDefinition; onClose: () => void }) {
  const google = definition.kind === 'google';
  const command = SIGN_IN[definition.kind];
  const [phase, setPhase] = useState<Phase>('ready');
  const [error, setError] = useState<string | null>(null);
  const [failures, setFailures] = useState<string[]>([]);
  const [capabilities, setCapabilities] = useState<CapabilityRow[]>([]);
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);
  const unbuilt = isDesktopShell() && isUnbuilt(command);

  useEffect(() => {
    if (!google || !isDesktopShell() || isUnbuilt('google_capabilities')) return;
    let current = true;
    signInStore
      .getState()
      .googleCapabilities()
      .then((listed) => {
        if (!current) return;
        const rows = capabilityRows(listed);
        setCapabilities(rows);
        setTicked(new Set(rows.filter((row) => row.granted).map((row) => row.key)));
      })
      .catch(() => {
        // Without the list the sign-in covers the base services alone.
      });
    return () => {
      current = false;
    };
  }, [google]);

  useEffect(
    () => () => {
      if (closing.current) clearTimeout(closing.current);
    },
    [],
  );

  async function connect(): Promise<void> {
    setPhase('connecting');
    setError(null);
    const chosen = [...ticked];
    let answer: unknown;
    try {
      answer = await signInStore.getState().signIn(definition.kind, chosen);
    } catch (failure) {
      setError(isNotAvailableYet(failure) ? `${command} is not available yet.` : refusalText(failure));
      setPhase('ready');
      return;
    }
    const store = usePreferencesStore.getState;
    const values = signInValues(answer);
    const problems = await setUpServers(definition, integration.name, values, {
      servers: () => store().mcpServers,
      saveCredentials: (id, env) => store().saveMcpCredentials(id, env),
      toggle: (id) => store().toggleMcp(id),
      add: (entry) => store().addMcpServer(entry, true),
      sync: () => mcpServerStore.getState().sync(),
    });
    if (google && chosen.length > 0) {
      const insights = store().mcpServers.find((entry) => entry.id === INSIGHTS_SERVER);
      if (insights && !insights.enabled) {
        const on = await store().toggleMcp(INSIGHTS_SERVER);
        if (!on.ok) problems.push(`Google Insights was not turned on. ${on.error ?? ''}`.trim());
      }
    }
    if (google && chosen.includes('ads')) {
      // The sign-in stored the Ads sign-in itself; the page only learns whether it is there.
      const stored = await mcpServerStore
        .getState()
        .storedKeys(ADS_SERVER, [ADS_REFRESH_KEY])
        .catch(() => null);
      if (stored?.includes(ADS_REFRESH_KEY)) {
        if (values.client_id) await store().saveMcpCredentials(ADS_SERVER, { GOOGLE_ADS_CLIENT_ID: values.client_id });
        toast(ADS_SAVED_TOAST, 'info', 8000);
      }
    }
    // The sign-in is saved either way: connected, so that Disconnect can remove it.
    if (problems.length > 0) {
      store().setIntegrationConnected(integration.id, true);
      setFailures(problems);
      setPhase('failed');
      return;
    }
    setPhase('done');
    if (google) {
      const done = googleDoneToast(answer, integration.name);
      toast(done.message, done.type);
    } else {
      toast(`${integration.name} connected`, 'success');
    }
    closing.current = setTimeout(() => {
      store().setIntegrationConnected(integration.id, true);
      onClose();
    }, DONE_CLOSE_MS);
  }

  const connecting = connectingTexts(integration.id);
  return (
    <Dialog title={definition.title} subtitle={definition.description} onClose={onClose} testId="connect-dialog">
      {phase === 'connecting' && (
        <div role="status" className="flex flex-col items-center gap-2 py-6 text-center" data-testid="connect-progress">
          <Loader2 size={24} aria-hidden="true" className="animate-spin text-qir-gold" />
          <p className="text-sm font-semibold text-qir-text">{connecting.title}</p>
          <p className="text-xs text-qir-text-muted">{connecting.detail}</p>
        </div>
      )}
      {phase === 'done' && (
        <div role="status" className="flex flex-col gap-1 py-4 text-center" data-testid="connect-done">
          <p className="text-sm font-semibold text-qir-text">{integration.name} connected</p>
          <p className="text-xs text-qir-text-muted">{connectedDetail(definition.kind)}</p>
        </div>
      )}
      {phase === 'failed' && (
        <div role="alert" className="flex flex-col gap-2" data-testid="connect-failures">
          <p className="text-sm font-semibold text-qir-text">{integration.name} is signed in, but not everything is set up</p>
          <ul className="list-disc pl-5 text-sm" style={{ color: 'var(--danger-strong)' }}>
            {failures.map((failure) => (
              <li key={failure}>{failure}</li>
            ))}
          </ul>
          <p className="text-xs text-qir-text-muted">Fix them under MCP Servers, or disconnect and connect again.</p>
          <div className="flex justify-end">
            <button type="button" className="qir-secondary-button" onClick={onClose}>
              Close
            </button>
          </div>
        </div>
      )}
      {phase === 'ready' && (
        <>
          <section aria-labelledby="connect-access" className="flex flex-col gap-1">
            <h3 id="connect-access" className="text-sm font-semibold text-qir-text">
              What QIR will access
            </h3>
            <ul className="flex flex-col gap-1" data-testid="connect-access">
              {definition.access.map((item) => (
                <li key={item.name} className="text-sm text-qir-text">
                  <span className="font-medium">{item.name}</span> <span className="text-qir-text-muted">{item.description}</span>
                </li>
              ))}
            </ul>
          </section>
          {google && capabilities.length > 0 && (
            <fieldset className="flex flex-col gap-1" data-testid="google-capabilities">
              <legend className="text-sm font-semibold text-qir-text">Also give QIR access to</legend>
              <p className="text-xs text-qir-text-muted">Optional. All read-only except sitemap submission. Tick what you want, then reconnect — anything already approved stays approved.</p>
              {capabilities.map((row) => (
                <label key={row.key} className="flex items-center gap-2 text-sm text-qir-text">
                  <input
                    type="checkbox"
                    checked={ticked.has(row.key)}
                    disabled={row.locked}
                    onChange={(e) =>
                      setTicked((current) => {
                        const next = new Set(current);
                        if (e.target.checked) next.add(row.key);
                        else next.delete(row.key);
                        return next;
                      })
                    }
                  />
                  <span>{row.label}</span>
                  {row.note && <span className="text-xs text-qir-text-muted">({row.note})</span>}
                </label>
              ))}
            </fieldset>
          )}
          {unbuilt ? (
            <NotAvailable title={definition.title} sentence={`${command} is not available yet.`} />
          ) : (
            <p className="text-xs text-qir-text-muted">
              When you click Connect, a browser window will open for you to sign in with {definition.provider} and approve access. Your credentials are stored locally on this device — never sent to Torvan servers.
            </p>
          )}
          {error && (
            <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="connect-error">
              {error}
            </p>
          )}
          <p className="text-xs text-qir-text-muted">You can disconnect at any time from Settings.</p>
          <div className="flex justify-end gap-2">
            <button type="button" className="qir-text-button" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className={PRIMARY_CLASS} disabled={unbuilt} onClick={() => void connect()}>
              Connect with {definition.provider}
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
