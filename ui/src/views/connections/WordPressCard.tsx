// The active site's WordPress connection through the QIR Site Bridge plugin: the site's address
// and connection token go into its own server entry (the token into the secret store), the
// server starts, and a site overview proves that the connection works.
import { Globe } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { SITE_SERVER_PREFIX } from '../../lib/preferencesRecord';
import { addressDomain, EXAMPLE_DOMAIN, readBridgeCheck, siteBridgeEndpoint, siteBridgeMessage, type BridgeCheck } from '../../lib/siteAddress';
import {
  addressHost,
  connectTarget,
  COULD_NOT_REACH,
  initialAddress,
  isBridgeToken,
  LAST_ATTEMPT_FAILED,
  NOT_A_TOKEN,
  OVERVIEW_TOOL,
  SITE_ERROR,
  TOKEN_KEY,
} from '../../lib/wordpressSite';
import { errorText, isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { AddSiteDialog } from '../../controls/AddSiteDialog';
import { NotAvailable } from '../../controls/NotAvailable';
import { mcpServerStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { useSiteStore, type Site } from '../../stores/sites';
import { FIELD_CLASS, PRIMARY_CLASS, ToneBadge } from './parts';

type Mode = 'idle' | 'form' | 'connecting' | 'connected' | 'error';
type Action = 'connect' | 'disconnect';
type Check = { ok: true; overview: BridgeCheck } | { ok: false; message: string };

const FOOTER =
  "Needs the QIR Site Bridge plugin on your site. Your site's administrator creates the token in WordPress → Settings → QIR Bridge, choosing which WordPress user QIR acts as (an Editor is recommended).";

/** Starts the site's server and asks it for the overview; any failure as the bridge message. */
async function checkSite(serverId: string): Promise<Check> {
  try {
    const servers = mcpServerStore.getState();
    await servers.start(serverId);
    const result = await servers.callTool(serverId, OVERVIEW_TOOL, '{}');
    if (result?.is_error === true || result?.isError === true) {
      const text = result.content?.find((item) => typeof item?.text === 'string')?.text;
      return { ok: false, message: siteBridgeMessage(text || SITE_ERROR) };
    }
    const read = readBridgeCheck(result);
    return read.ok ? { ok: true, overview: read.check } : { ok: false, message: read.error };
  } catch (error) {
    return { ok: false, message: siteBridgeMessage(errorText(error)) };
  }
}

export function WordPressCard({ site }: { site: Site | null }) {
  if (!site) {
    return (
      <section className="flex flex-col gap-1 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="wordpress-connect">
        <h3 className="text-sm font-semibold text-qir-text">WordPress Site</h3>
        <p className="text-sm text-qir-text-muted">Choose a site in the sidebar to connect its WordPress.</p>
        <LegacyBlock />
      </section>
    );
  }
  return <SiteCard site={site} />;
}

function SiteCard({ site }: { site: Site }) {
  const domain = site.domain;
  const serverId = `${SITE_SERVER_PREFIX}${domain}`;
  const loaded = usePreferencesStore((s) => s.loaded);
  const entry = usePreferencesStore((s) => s.mcpServers.find((server) => server.id === serverId));
  const hasAddress = entry !== undefined && entry.url !== '';
  const [opening] = useState(() => {
    const sites = useSiteStore.getState();
    const pending = sites.pendingConnectFor === domain;
    return { mode: (pending ? 'form' : 'idle') as Mode, address: initialAddress(domain, pending ? sites.pendingConnectAddress : null) };
  });
  // Taken once the card is on screen, not while it renders.
  useEffect(() => {
    useSiteStore.getState().consumePendingConnect(domain);
  }, [domain]);
  const [mode, setMode] = useState<Mode>(opening.mode);
  const [overview, setOverview] = useState<BridgeCheck | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [failed, setFailed] = useState<Action | null>(null);
  const [saved, setSaved] = useState<{ error: string | null; action: Action | null } | null>(null);
  const [address, setAddress] = useState(opening.address);
  const [token, setToken] = useState('');
  const [formError, setFormError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const autoChecked = useRef(false);
  const addressField = useRef<HTMLInputElement>(null);
  const handedOver = useSiteStore((s) => (s.handedOver?.domain === domain ? s.handedOver : null));
  const [switched, setSwitched] = useState(false);
  const unbuilt = isDesktopShell() && (isUnbuilt('mcp_call_tool') || isUnbuilt('mcp_start_server'));

  const store = usePreferencesStore.getState;
  const currentEntry = () => store().mcpServers.find((server) => server.id === serverId);

  function fail(message: string, action: Action): void {
    setError(message);
    setFailed(action);
    setMode('error');
  }

  /** Checks this card's site; a failure that is not "couldn't reach" switches its server off. */
  async function checkAndSettle(): Promise<void> {
    setMode('connecting');
    const result = await checkSite(serverId);
    if (result.ok) {
      setOverview(result.overview);
      setError(null);
      setFailed(null);
      setMode('connected');
      return;
    }
    if (result.message !== COULD_NOT_REACH && currentEntry()?.enabled) await store().toggleMcp(serverId);
    fail(result.message, 'connect');
  }

  // A connect begun on another site's card for this site's address: this card says it was
  // switched to, waits for the connection to be saved and then checks it as its own.
  useEffect(() => {
    if (handedOver === null) return;
    autoChecked.current = true;
    setSwitched(true);
    if (!handedOver.saved) {
      setMode('connecting');
      return;
    }
    useSiteStore.getState().handOver(null);
    if (handedOver.failure !== null) fail(handedOver.failure, 'connect');
    else void checkAndSettle();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [handedOver]);

  useEffect(() => {
    if (!loaded || autoChecked.current) return;
    autoChecked.current = true;
    const now = currentEntry();
    if (!now || now.url === '') return;
    if (!now.enabled) fail(LAST_ATTEMPT_FAILED, 'connect');
    else void checkAndSettle();
    // Once per card: the card is made anew for each site.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loaded]);

  useEffect(() => {
    if (mode === 'form') addressField.current?.focus();
  }, [mode]);

  async function connect(): Promise<void> {
    setFormError(null);
    const endpoint = siteBridgeEndpoint(address);
    if (!endpoint.ok) return setFormError(endpoint.error);
    if (!isBridgeToken(token)) return setFormError(NOT_A_TOKEN);
    const sites = useSiteStore.getState();
    const target = connectTarget(address, domain, hasAddress, sites.sites, store().mcpServers);
    let targetDomain = domain;
    if (target.kind === 'refused') return setFormError(target.error);
    if (target.kind === 'other-site') {
      // Told before the switch, so that site's card waits for this connect instead of checking on its own.
      sites.handOver({ domain: target.domain, saved: false, failure: null });
      if (!(await sites.activateSite(target.domain))) {
        sites.handOver(null);
        return setFormError(`That address belongs to ${target.domain}, and QIR couldn't switch to it.`);
      }
      targetDomain = target.domain;
    } else if (target.kind === 'new-site') {
      const added = await sites.addSite('', address);
      if (!added.ok) return setFormError(added.error || "Couldn't add that site.");
      targetDomain = added.domain;
    }
    // The switch put that site's card on screen in place of this one: it finishes the connect.
    const other = targetDomain !== domain;
    const settle = (failure: string | null) => {
      if (other) sites.handOver({ domain: targetDomain, saved: true, failure });
      else if (failure !== null) fail(failure, 'connect');
    };
    if (other && target.kind === 'new-site') sites.handOver({ domain: targetDomain, saved: false, failure: null });
    autoChecked.current = true;
    const id = await store().ensureSiteServer(targetDomain);
    if (id === null) return settle("Couldn't set up this site's connection.");
    setMode('connecting');
    const value = token.trim();
    setToken('');
    const connected = await store().connectSite(id, endpoint.endpoint, { [TOKEN_KEY]: value });
    if (!connected.ok) return settle(siteBridgeMessage(connected.error || "Couldn't save the connection."));
    if (other) settle(null);
    else await checkAndSettle();
  }

  async function retryConnect(): Promise<void> {
    setMode('connecting');
    if (currentEntry() && !currentEntry()?.enabled) {
      const on = await store().toggleMcp(serverId);
      if (!on.ok) return fail(on.error ? siteBridgeMessage(on.error) : "The connection couldn't be switched on.", 'connect');
    }
    await checkAndSettle();
  }

  async function disconnect(): Promise<void> {
    setMode('connecting');
    try {
      if (currentEntry()?.enabled) {
        const off = await store().toggleMcp(serverId);
        if (!off.ok) throw new Error(off.error ?? 'The server could not be switched off.');
      }
      await mcpServerStore.getState().deleteCredential(serverId, TOKEN_KEY);
      const cleared = await store().setMcpUrl(serverId, '');
      if (!cleared.ok) throw new Error(cleared.error);
    } catch (reason) {
      return fail(`Couldn't remove the connection: ${errorText(reason)}`, 'disconnect');
    }
    setOverview(null);
    setError(null);
    setFailed(null);
    setAddress(initialAddress(domain, null));
    setToken('');
    setMode('idle');
  }

  function differentToken(): void {
    setSaved({ error, action: failed });
    const url = currentEntry()?.url ?? '';
    setAddress(url !== '' ? url : initialAddress(domain, null));
    setToken('');
    setFormError(null);
    setMode('form');
  }

  function cancelForm(): void {
    setToken('');
    setFormError(null);
    if (currentEntry()?.url) {
      setError(saved?.error ?? LAST_ATTEMPT_FAILED);
      setFailed(saved?.action ?? 'connect');
      setMode('error');
    } else {
      setMode('idle');
    }
    setSaved(null);
  }

  async function remove(): Promise<void> {
    setRemoveError(null);
    const result = await useSiteStore.getState().removeSite(domain);
    if (!result.ok) setRemoveError(result.error || "Couldn't remove the site.");
    else setConfirmRemove(false);
  }

  const host = entry && entry.url !== '' ? addressHost(entry.url) : domain;
  const showForm = mode === 'form' || (mode === 'error' && !hasAddress);

  return (
    <section aria-labelledby="wordpress-title" className="flex flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="wordpress-connect" data-domain={domain}>
      <div className="flex flex-wrap items-center gap-2">
        <Globe size={18} aria-hidden="true" className="text-qir-text-muted" />
        <h3 id="wordpress-title" className="min-w-0 flex-1 text-sm font-semibold text-qir-text">
          WordPress Site — {site.name}
        </h3>
        {mode === 'connected' && <ToneBadge tone="good" label="Connected" testId="wordpress-connected" />}
      </div>
      {switched && (
        <p role="status" className="text-sm text-qir-text" data-testid="wordpress-switched">
          That address belongs to {domain}, so QIR switched to it.
        </p>
      )}
      {mode === 'connected' && overview ? (
        <p className="text-sm text-qir-text">
          QIR can edit <strong>{overview.siteName || host}</strong> ({host}) — it asks you before every change and keeps a restore point.
        </p>
      ) : (
        <p className="text-sm text-qir-text-muted">Let QIR edit your website's pages, posts and settings for you, with your approval for each change.</p>
      )}
      {unbuilt ? (
        <NotAvailable title="WordPress connection" sentence={`${isUnbuilt('mcp_call_tool') ? 'mcp_call_tool' : 'mcp_start_server'} is not available yet.`} />
      ) : (
        <>
          <div className="flex flex-wrap gap-2">
            <button type="button" className="qir-secondary-button" data-testid="wordpress-add-site" onClick={() => setAdding(true)}>
              Add a site
            </button>
            {mode === 'idle' && (
              <button type="button" className="qir-secondary-button" onClick={() => setMode('form')}>
                Connect
              </button>
            )}
            {(mode === 'connected' || (mode === 'error' && hasAddress)) && (
              <button type="button" className="qir-secondary-button" onClick={() => void disconnect()}>
                Disconnect
              </button>
            )}
          </div>
          {mode === 'connected' && overview && (
            <p className="flex flex-wrap items-center gap-1 text-sm text-qir-text" data-testid="wordpress-acting-as">
              <span>
                Acting as {overview.user}
                {overview.role && ` (${overview.role})`}
                {overview.editors.length > 0 && ' · Editors found:'}
              </span>
              {overview.editors.map((name) => (
                <span key={name} className="rounded-full border border-qir-border px-2 py-0.5 text-xs">
                  {name}
                </span>
              ))}
            </p>
          )}
          {showForm && (
            <form
              className="flex flex-col gap-2"
              data-testid="wordpress-form"
              onSubmit={(e) => {
                e.preventDefault();
                if (address.trim() !== '' && token.trim() !== '') void connect();
              }}
            >
              <label className="flex flex-col gap-1 text-sm text-qir-text">
                <span className="text-xs font-medium text-qir-text-muted">Site address</span>
                <input ref={addressField} className={`w-full ${FIELD_CLASS}`} placeholder={`Site address, e.g. ${EXAMPLE_DOMAIN}`} value={address} onChange={(e) => setAddress(e.target.value)} />
              </label>
              <label className="flex flex-col gap-1 text-sm text-qir-text">
                <span className="text-xs font-medium text-qir-text-muted">Connection token</span>
                <input
                  type="password"
                  autoComplete="off"
                  className={`w-full ${FIELD_CLASS}`}
                  placeholder="Connection token from WordPress → Settings → QIR Bridge"
                  value={token}
                  onChange={(e) => setToken(e.target.value)}
                />
              </label>
              {formError && (
                <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="wordpress-form-error">
                  {formError}
                </p>
              )}
              <div className="flex gap-2">
                <button type="submit" className={PRIMARY_CLASS} disabled={address.trim() === '' || token.trim() === ''}>
                  Connect
                </button>
                <button type="button" className="qir-text-button" onClick={cancelForm}>
                  Cancel
                </button>
              </div>
            </form>
          )}
          {mode === 'connecting' && (
            <p role="status" className="text-sm text-qir-text-muted" data-testid="wordpress-connecting">
              Connecting to the site…
            </p>
          )}
          {mode === 'error' && error && (
            <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="wordpress-error">
              {error}
            </p>
          )}
          {mode === 'error' && hasAddress && (
            <div className="flex flex-wrap gap-2">
              <button type="button" className="qir-secondary-button" onClick={() => void (failed === 'disconnect' ? disconnect() : retryConnect())}>
                Try again
              </button>
              <button type="button" className="qir-text-button" onClick={differentToken}>
                Use a different token
              </button>
            </div>
          )}
        </>
      )}
      {site.source === 'connected' && (
        <div className="flex flex-col gap-1" data-testid="site-remove-block">
          {!confirmRemove ? (
            <div>
              <button type="button" className="qir-text-button" data-testid="site-remove" onClick={() => setConfirmRemove(true)}>
                Remove site
              </button>
            </div>
          ) : (
            <div className="flex flex-wrap items-center gap-2" data-testid="site-remove-confirm">
              <p className="text-sm text-qir-text">Remove {domain} from QIR? Its WordPress token is deleted from this device. Nothing on the site changes.</p>
              <button type="button" className="qir-secondary-button" data-testid="site-remove-yes" onClick={() => void remove()}>
                Remove
              </button>
              <button type="button" className="qir-text-button" data-testid="site-remove-cancel" onClick={() => setConfirmRemove(false)}>
                Cancel
              </button>
            </div>
          )}
          {removeError && (
            <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }}>
              {removeError}
            </p>
          )}
        </div>
      )}
      <LegacyBlock />
      <p className="text-xs text-qir-text-muted">{FOOTER}</p>
      {adding && <AddSiteDialog stayOnPage onClose={() => setAdding(false)} />}
    </section>
  );
}

/** A WordPress connection saved before connections were kept per site, waiting for its site. */
function LegacyBlock() {
  const unassigned = usePreferencesStore((s) => s.wordpressLegacyUnassigned);
  const legacy = usePreferencesStore((s) => s.mcpServers.find((server) => server.id === 'wordpress-site'));
  const sites = useSiteStore((s) => s.sites);
  const [choice, setChoice] = useState('');
  const [error, setError] = useState<string | null>(null);
  if (!unassigned || !legacy) return null;
  const legacyDomain = addressDomain(legacy.url);
  const canAdd = legacyDomain !== null && !sites.some((site) => site.domain === legacyDomain);
  const domains = sites.map((site) => site.domain);
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-qir-border p-3" data-testid="wordpress-legacy-unassigned">
      <p className="text-sm text-qir-text">A WordPress connection to {legacyDomain ?? legacy.url} was saved before QIR kept one per site. Which site is it for?</p>
      {canAdd && (
        <div>
          <button
            type="button"
            className="qir-secondary-button"
            data-testid="wordpress-legacy-add-site"
            onClick={async () => {
              setError(null);
              const result = await usePreferencesStore.getState().addLegacyAsNewSite((name, address) => useSiteStore.getState().addSite(name, address));
              if (!result.ok) setError(result.error || "Couldn't add the site.");
            }}
          >
            Add {legacyDomain} as a new site
          </button>
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <select aria-label="Site for the saved WordPress connection" className={FIELD_CLASS} value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value="">Choose a site…</option>
          {sites.map((site) => (
            <option key={site.domain} value={site.domain}>
              {site.name} ({site.domain})
            </option>
          ))}
        </select>
        <button
          type="button"
          className="qir-secondary-button"
          disabled={choice === ''}
          onClick={async () => {
            setError(null);
            const result = await usePreferencesStore.getState().assignLegacyWordPress(choice, domains);
            if (!result.ok) setError(result.error || "Couldn't move the connection.");
          }}
        >
          Assign
        </button>
      </div>
      {error && (
        <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }}>
          {error}
        </p>
      )}
    </div>
  );
}
