// Where this desktop sends the site deployments the phone queues, and the token it sends them
// with. The loopback default is saved as it is; any other address sends deploys off this
// computer, so it waits for the device owner.
import { useEffect, useRef, useState } from 'react';
import { latestRequest } from '../../lib/latestRequest';
import { DEFAULT_DEPLOYER_URL, deployAddress } from '../../lib/mobileJobs';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { errorText } from '../../platform/bridge';
import { ownerCheck } from '../../platform/ownerCheck';
import { refusalText } from '../../platform/preview';
import { messageDialog } from '../../platform/shellServices';
import { NotAvailable } from '../../controls/NotAvailable';
import { relayStore } from '../../stores/liveOnDemand';
import type { DeployerConfig } from '../../stores/relay';
import { ToneBadge } from '../code/parts';

export const SAVED_SHOWN_MS = 2_500;

const FIELD = 'mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted';

export function DeploymentsCard() {
  const [config, setConfig] = useState<DeployerConfig | null>(null);
  const [readError, setReadError] = useState('');
  const [unbuilt, setUnbuilt] = useState('');
  const [open, setOpen] = useState(false);
  const [address, setAddress] = useState('');
  const [token, setToken] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const reads = useRef(latestRequest());
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = (fillAddress: boolean) =>
    reads.current.run(
      () => relayStore.getState().deployerConfig(),
      (read) => {
        setConfig(read);
        setReadError('');
        if (fillAddress) setAddress(read.url.trim() === '' ? DEFAULT_DEPLOYER_URL : read.url);
      },
      (failure) => {
        if (isNotAvailableYet(failure)) setUnbuilt(errorText(failure));
        else setReadError(refusalText(failure));
        if (fillAddress) setAddress(DEFAULT_DEPLOYER_URL);
      },
    );

  useEffect(() => {
    void load(true);
    return () => {
      if (savedTimer.current !== null) clearTimeout(savedTimer.current);
    };
    // Read once on opening; a save reads it again.
  }, []);

  const save = async () => {
    const url = deployAddress(address);
    const trimmed = token.trim();
    const send = () => relayStore.getState().setDeployerConfig(url, trimmed === '' ? null : trimmed);
    setSaving(true);
    try {
      await (url === DEFAULT_DEPLOYER_URL ? send() : ownerCheck(`send deploys to ${url}`, send));
      setToken('');
      setSaved(true);
      if (savedTimer.current !== null) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_SHOWN_MS);
      void load(false);
    } catch (failure) {
      // Both fields keep what was typed, so the owner can correct it and save again.
      await messageDialog({ message: `Could not save: ${refusalText(failure)}`, kind: 'error' }).catch(() => false);
    } finally {
      setSaving(false);
    }
  };

  if (unbuilt !== '') return <NotAvailable title="Deployments" sentence={unbuilt} />;
  const configured = config?.has_token === true;
  return (
    <section aria-labelledby="deployments-title" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="deployments-card">
      <div className="flex flex-wrap items-center gap-2">
        <h2 id="deployments-title" className="text-sm font-semibold text-qir-text">
          Deployments
        </h2>
        {config !== null && <ToneBadge tone={configured ? 'ok' : 'muted'}>{configured ? 'Enabled' : 'Not configured'}</ToneBadge>}
        <span className="flex-1" />
        {saved && (
          <span role="status" className="text-xs" style={{ color: 'var(--ok-strong)' }}>
            Saved
          </span>
        )}
        <button type="button" className="qir-secondary-button text-xs" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? 'Close' : configured ? 'Change' : 'Set up'}
        </button>
      </div>
      {readError && (
        <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="deployer-read-error">
          {readError}
        </p>
      )}
      {!open && config !== null && (
        <p className="mt-1 text-sm text-qir-text-muted">
          {configured
            ? 'Queue "Deploy config <id>" from QIR Mobile and this desktop runs it and streams the log back.'
            : 'Add a token to let your phone queue site deployments through this desktop.'}
        </p>
      )}
      {open && (
        <form
          className="mt-2 flex flex-col gap-2"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <label className="block text-xs font-medium text-qir-text-muted">
            Deploy service URL
            <input className={FIELD} value={address} onChange={(event) => setAddress(event.target.value)} spellCheck={false} />
          </label>
          <label className="block text-xs font-medium text-qir-text-muted">
            API token {configured && <span>(stored — leave blank to keep it)</span>}
            <input
              type="password"
              className={FIELD}
              autoComplete="off"
              placeholder={configured ? '••••••••' : 'Token for the deployment API'}
              value={token}
              onChange={(event) => setToken(event.target.value)}
            />
          </label>
          <div>
            <button type="submit" className="qir-secondary-button" disabled={saving}>
              Save
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
