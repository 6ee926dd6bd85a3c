import { lazy, Suspense, useState } from 'react';
import { useNavigate } from 'react-router';
import { siteUsable, useSiteStore, type Site } from '../stores/sites';

// Loaded when a site is first added, not with the page.
const AddSiteDialog = lazy(() => import('./AddSiteDialog').then((module) => ({ default: module.AddSiteDialog })));

function capabilities(site: Site): string {
  const n = site.products.length + (site.connected ? 1 : 0);
  return `${n} ${n === 1 ? 'capability' : 'capabilities'}`;
}

/** Which site the assistant works on; hidden while the account has none. */
export function SitePicker() {
  const navigate = useNavigate();
  const sites = useSiteStore((s) => s.sites);
  const active = useSiteStore((s) => s.activeSite);
  const [open, setOpen] = useState(false);
  const [adding, setAdding] = useState(false);
  if (sites.length === 0) return null;
  const dialog = adding ? (
    <Suspense fallback={null}>
      <AddSiteDialog onClose={() => setAdding(false)} />
    </Suspense>
  ) : null;
  const notConnected = active !== null && !active.connected && active.products.length === 0;
  const status = active ? (
    <span className="h-2 w-2 shrink-0 rounded-full bg-qir-success" title={`${active.domain} is set up; reachability not checked`} />
  ) : null;
  const tag = notConnected ? (
    <span className="rounded-full border border-qir-border px-1.5 text-xs text-qir-text-muted" title="This site has no WordPress connection. Connect it in Connections.">
      Not connected
    </span>
  ) : null;
  if (sites.length === 1) {
    return (
      <div className="mx-2 mt-2 flex items-center gap-2 rounded-lg border border-qir-border px-3 py-1.5 text-sm text-qir-text">
        {status}
        <span className="truncate">{active?.domain ?? 'No site'}</span>
        {tag}
        <button type="button" className="qir-text-button ml-auto shrink-0 text-xs" onClick={() => setAdding(true)}>
          Add a site
        </button>
        {dialog}
      </div>
    );
  }
  const groups: [string, Site[]][] = [
    ['WordPress sites', sites.filter((s) => s.connected)],
    ['Torvan product sites', sites.filter((s) => !s.connected)],
  ];
  return (
    <div className="relative mx-2 mt-2">
      <button type="button" className="flex w-full items-center gap-2 rounded-lg border border-qir-border px-3 py-1.5 text-left text-sm text-qir-text" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        {status}
        <span className="truncate">{active?.domain ?? 'Select site'}</span>
        {tag}
      </button>
      {open && (
        <div className="absolute left-0 right-0 z-30 mt-1 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg">
          <ul role="listbox" aria-label="Sites">
            {!sites.some(siteUsable) && <li className="px-2 py-1 text-xs text-qir-text-muted">No site is connected yet. Connect one to work on it here.</li>}
            {groups.map(([heading, list]) =>
              list.length === 0 ? null : (
                <li key={heading} role="presentation">
                  <p className="px-2 pt-1 text-xs font-semibold text-qir-text-muted">{heading}</p>
                  <ul role="group" aria-label={heading}>
                    {list.map((site) => (
                      <li
                        key={site.domain}
                        role="option"
                        aria-selected={site.domain === active?.domain}
                        className="cursor-pointer rounded-lg px-2 py-1 text-sm text-qir-text hover:bg-qir-canvas"
                        onClick={() => {
                          setOpen(false);
                          void useSiteStore.getState().activateSite(site.domain);
                        }}
                      >
                        <span className="block">{site.domain}</span>
                        <span className="block text-xs text-qir-text-muted">
                          {site.source === 'connected' ? 'Connected · ' : ''}
                          {capabilities(site)}
                        </span>
                      </li>
                    ))}
                  </ul>
                </li>
              ),
            )}
          </ul>
          <button type="button" className="qir-text-button block px-2 py-1 text-xs" onClick={() => navigate('/connections')}>
            Connect a site…
          </button>
          <button
            type="button"
            className="qir-text-button block px-2 py-1 text-xs"
            onClick={() => {
              setOpen(false);
              setAdding(true);
            }}
          >
            Add a site
          </button>
        </div>
      )}
      {dialog}
    </div>
  );
}
