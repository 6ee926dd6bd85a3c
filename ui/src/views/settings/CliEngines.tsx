// The coding-agent command-line tools: found or not, signed in or not, and the buttons that
// install them and open their sign-in in a terminal. Read again whenever the window regains
// focus, since installs and sign-ins finish outside QIR.
import { useEffect, useRef, useState } from 'react';
import { cliStatusLine, signInView } from '../../lib/engineTab';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { latestRequest } from '../../lib/latestRequest';
import { isDesktopShell } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { openUrl } from '../../platform/shellServices';
import { NotAvailable } from '../../controls/NotAvailable';
import type { CliActionResult, CliTool } from '../../stores/cliEngines';
import { cliEngineStore } from '../../stores/liveOnDemand';
import { Badge, Refusal, Section } from './parts';

const TITLE = 'AI CLI Engines';
// A sign-in finishes in the terminal; the rows are read again while the user is likely done.
const LOGIN_RELOADS_MS = [4000, 12000];

type Busy = 'install' | 'login' | 'logout';

function Hint({ children }: { children: string }) {
  return <p className="text-xs text-qir-text-muted">{children}</p>;
}

interface RowProps {
  tool: CliTool;
  busy: Busy | null;
  result: CliActionResult | undefined;
  onInstall: () => void;
  onLogin: () => void;
  onLogout: () => void;
}

function ToolRow({ tool, busy, result, onInstall, onLogin, onLogout }: RowProps) {
  const { status } = tool;
  const view = status.installed ? signInView(tool.signedIn, tool.actions) : null;
  const working = busy !== null;
  const docs = result?.docs_url ?? (status.docs_url !== '' ? status.docs_url : null);
  return (
    <li className="rounded-lg border border-qir-border p-3" data-testid="cli-engine-row" data-engine={status.id}>
      <div className="flex flex-wrap items-center gap-2">
        <span className="text-sm font-medium text-qir-text">{status.display}</span>
        <Badge tone={status.installed ? 'ok' : 'plain'}>{status.installed ? 'INSTALLED' : 'NOT FOUND'}</Badge>
      </div>
      <p className="mt-1 break-all font-mono text-xs text-qir-text-muted">{cliStatusLine(status)}</p>
      <div className="mt-2 flex flex-col gap-2">
        {!status.installed && (
          <div>
            <button type="button" className="qir-secondary-button" disabled={working} onClick={onInstall}>
              {busy === 'install' ? 'Installing…' : 'Install'}
            </button>
          </div>
        )}
        {view?.kind === 'connect' && (
          <div className="flex flex-col gap-1">
            <div>
              <button type="button" className="qir-secondary-button" disabled={working} onClick={onLogin}>
                {busy === 'login' ? 'Working…' : 'Connect'}
              </button>
            </div>
            <Hint>{view.hint}</Hint>
          </div>
        )}
        {view !== null && view.kind !== 'connect' && (
          <>
            {view.kind === 'signed-in' ? (
              <p className="text-sm font-medium text-qir-success">Signed in ✓</p>
            ) : (
              <div>
                <p className="text-sm font-medium text-qir-text">Sign-in not verifiable</p>
                <Hint>QIR can&apos;t read this CLI&apos;s credential store, so it can&apos;t confirm either way. If it works in your terminal, it will work here.</Hint>
              </div>
            )}
            {view.reconnectHint !== null && (
              <div className="flex flex-col gap-1">
                <div>
                  <button type="button" className="qir-secondary-button" disabled={working} onClick={onLogin}>
                    {busy === 'login' ? 'Working…' : 'Reconnect'}
                  </button>
                </div>
                <Hint>{view.reconnectHint}</Hint>
              </div>
            )}
            {view.canSignOut && (
              <div className="flex flex-col gap-1">
                <div>
                  <button type="button" className="qir-secondary-button" disabled={working} onClick={onLogout}>
                    {busy === 'logout' ? 'Working…' : 'Disconnect'}
                  </button>
                </div>
                <Hint>Clear this CLI&apos;s stored credentials on this machine.</Hint>
              </div>
            )}
          </>
        )}
        {result !== undefined &&
          (result.success ? (
            <p role="status" className="text-sm text-qir-success" data-testid="cli-engine-result">
              {result.message}
            </p>
          ) : (
            <div role="alert" className="text-sm" data-testid="cli-engine-result">
              <p className="text-qir-danger">{result.message}</p>
              {docs !== null && (
                <button type="button" className="qir-text-button" onClick={() => void openUrl(docs).catch(() => undefined)}>
                  Open official docs →
                </button>
              )}
            </div>
          ))}
      </div>
    </li>
  );
}

export function CliEngines() {
  const [tools, setTools] = useState<CliTool[]>([]);
  const [checking, setChecking] = useState(false);
  const [unbuilt, setUnbuilt] = useState('');
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState<Record<string, Busy>>({});
  const [results, setResults] = useState<Record<string, CliActionResult>>({});
  const requests = useRef(latestRequest());
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  const load = async () => {
    setChecking(true);
    const ticket = requests.current.begin();
    try {
      const read = await cliEngineStore.getState().tools();
      if (!requests.current.isLatest(ticket)) return;
      setTools(read);
      setFailure('');
    } catch (error) {
      if (!requests.current.isLatest(ticket)) return;
      if (isNotAvailableYet(error)) setUnbuilt(refusalText(error));
      else setFailure(refusalText(error));
    } finally {
      if (requests.current.isLatest(ticket)) setChecking(false);
    }
  };

  useEffect(() => {
    if (!isDesktopShell()) return;
    void load();
    const onFocus = () => void load();
    window.addEventListener('focus', onFocus);
    const pending = timers.current;
    return () => {
      window.removeEventListener('focus', onFocus);
      for (const timer of pending) clearTimeout(timer);
    };
  }, []);

  const act = async (id: string, kind: Busy, work: () => Promise<CliActionResult>) => {
    setBusy((previous) => ({ ...previous, [id]: kind }));
    try {
      const result = await work();
      setResults((previous) => ({ ...previous, [id]: result }));
    } finally {
      setBusy((previous) => {
        const next = { ...previous };
        delete next[id];
        return next;
      });
    }
  };

  const install = (id: string) =>
    act(id, 'install', async () => {
      let result: CliActionResult;
      try {
        result = await cliEngineStore.getState().install(id);
      } catch (error) {
        result = { success: false, message: `Install failed: ${refusalText(error)}`, docs_url: null };
      }
      await load();
      return result;
    });

  const login = (id: string) =>
    act(id, 'login', async () => {
      try {
        const command = await cliEngineStore.getState().login(id);
        for (const delay of LOGIN_RELOADS_MS) timers.current.push(setTimeout(() => void load(), delay));
        return { success: true, message: `Complete sign-in in the terminal window. If it didn't open, run: ${command}`, docs_url: null };
      } catch (error) {
        return { success: false, message: refusalText(error), docs_url: null };
      }
    });

  const logout = (id: string) =>
    act(id, 'logout', async () => {
      let result: CliActionResult;
      try {
        result = { success: true, message: await cliEngineStore.getState().logout(id), docs_url: null };
      } catch (error) {
        result = { success: false, message: `Sign-out failed: ${refusalText(error)}`, docs_url: null };
      }
      await load();
      return result;
    });

  if (unbuilt !== '') return <NotAvailable title={TITLE} sentence={unbuilt} />;
  if (tools.length === 0 && failure === '') return null;
  return (
    <Section title={TITLE} id="settings-cli-engines" testId="cli-engines">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">
          QIR can drive these command-line agents directly. Install any that show &quot;Not found&quot; to use them as an engine.
        </p>
        <button type="button" className="qir-secondary-button shrink-0" disabled={checking} onClick={() => void load()}>
          {checking ? 'Checking…' : 'Re-check'}
        </button>
      </div>
      <Refusal text={failure} />
      {tools.length > 0 && (
        <ul className="mt-3 flex flex-col gap-2" aria-label="Command-line engines">
          {tools.map((tool) => (
            <ToolRow
              key={tool.status.id}
              tool={tool}
              busy={busy[tool.status.id] ?? null}
              result={results[tool.status.id]}
              onInstall={() => void install(tool.status.id)}
              onLogin={() => void login(tool.status.id)}
              onLogout={() => void logout(tool.status.id)}
            />
          ))}
        </ul>
      )}
      <p className="mt-3 text-xs text-qir-text-muted">
        Installs run in the background (npm). If automatic install fails, use the docs link. After a new install you may need to reopen QIR for PATH changes to apply.{' '}
        <strong>Connect</strong> opens a terminal to authenticate the CLI (a browser sign-in) — do this once per CLI before using it as an engine. <strong>Reconnect</strong> runs
        the same flow again to switch accounts. <strong>Disconnect</strong> clears the stored credentials, and only appears for CLIs with a real sign-out command.
      </p>
    </Section>
  );
}
