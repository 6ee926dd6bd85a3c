// The Local Apps tab: the desktop applications found on this computer, by kind.
import { useEffect, useState } from 'react';
import { groupApps, localAppsBanner, readApps } from '../../lib/localApps';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { NotAvailable, ReadFailure } from '../../controls/NotAvailable';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { useDocumentStore } from '../../stores/documents';

export function LocalAppsTab() {
  const inShell = isDesktopShell();
  const raw = useDocumentStore((s) => s.apps);
  const isLoading = useDocumentStore((s) => s.isLoading);
  const detectError = useDocumentStore((s) => s.detectError);
  const [search, setSearch] = useState('');
  const [open, setOpen] = useState<string | null>(null);
  const unbuilt = inShell && isUnbuilt('detect_apps');

  useEffect(() => {
    const documents = useDocumentStore.getState();
    if (inShell && !unbuilt && documents.apps.length === 0 && !documents.isLoading) void documents.detectApps();
  }, [inShell, unbuilt]);

  if (!inShell || unbuilt || (detectError !== null && isNotAvailableYet(detectError, 'detect_apps'))) {
    return <NotAvailable title="Local apps" sentence="detect_apps is not available yet." />;
  }

  const apps = readApps(raw);
  const groups = groupApps(apps, search);
  const banner = localAppsBanner(apps.length, groups.length, isLoading);
  const rescan = () => void useDocumentStore.getState().detectApps();

  return (
    <div className="flex flex-col gap-4" data-testid="local-apps-tab">
      <div className="flex flex-wrap items-center gap-2">
        <input
          type="search"
          aria-label="Search apps"
          placeholder="Search apps..."
          className="min-w-48 flex-1 rounded-lg border border-qir-border bg-qir-canvas px-3 py-1.5 text-sm text-qir-text placeholder:text-qir-text-muted"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <button type="button" className="qir-secondary-button" disabled={isLoading} onClick={rescan}>
          {isLoading ? 'Scanning...' : 'Rescan'}
        </button>
      </div>
      <header>
        <h2 className="text-base font-semibold text-qir-text">Local App Integration</h2>
        <p className="text-sm text-qir-text-muted">
          QIR detects applications installed on your machine. Enable apps to let QIR open files, generate documents, and interact with your local programs. Apps run on your computer — no data leaves your machine.
        </p>
      </header>
      {detectError !== null && !isLoading && <ReadFailure title="The applications could not be detected" error={detectError} />}
      {apps.length === 0 && !isLoading && detectError === null && (
        <div className="rounded-xl border border-qir-border bg-qir-surface p-6 text-center" data-testid="apps-empty">
          <p className="text-sm font-semibold text-qir-text">No apps detected</p>
          <p className="text-sm text-qir-text-muted">Press Rescan to detect the applications on this computer.</p>
        </div>
      )}
      {apps.length === 0 && isLoading && (
        <p role="status" className="text-sm text-qir-text-muted" data-testid="apps-loading">
          Scanning this computer…
        </p>
      )}
      {groups.map((group, index) => (
        <section key={group.kind} aria-labelledby={`apps-group-${index}`} className="flex flex-col gap-2" data-testid="app-group">
          <h3 id={`apps-group-${index}`} className="text-sm font-semibold text-qir-text">
            {group.kind} — <span className="font-normal text-qir-text-muted">{group.description}</span>
          </h3>
          <ul className="flex flex-col gap-1">
            {group.apps.map((app) => {
              const shown = open === app.id;
              return (
                <li key={app.id} className="rounded-lg border border-qir-border bg-qir-surface" data-testid={`app-${app.id}`}>
                  <button type="button" aria-expanded={shown} className="flex w-full items-center gap-2 px-3 py-2 text-left" onClick={() => setOpen(shown ? null : app.id)}>
                    <span aria-hidden="true" className="flex h-6 w-6 items-center justify-center rounded-md bg-qir-canvas text-xs font-semibold text-qir-text">
                      {app.name.slice(0, 1).toUpperCase()}
                    </span>
                    <span className="min-w-0 flex-1 text-sm text-qir-text">{app.name}</span>
                    <span className="rounded-full border border-qir-border px-2 py-0.5 text-xs text-qir-text">Detected</span>
                  </button>
                  {shown && (
                    <div className="border-t border-qir-border px-3 py-2">
                      <p className="text-xs font-medium text-qir-text-muted">Path</p>
                      <code className="break-all text-xs text-qir-text">{app.path}</code>
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      <WorkflowClosure
        announce
        id="local-app-detection-status"
        tone={banner.tone}
        title={banner.title}
        description={banner.description}
        detail={banner.detail}
        actions={[{ label: isLoading ? 'Scanning…' : 'Rescan apps', disabled: isLoading, onClick: rescan }]}
      />
    </div>
  );
}
