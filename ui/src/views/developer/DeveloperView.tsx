import { useEffect, useState } from 'react';
import { refusalText } from '../../platform/preview';
import { appInfo, openDialog, osInfo, saveDialog, type AppInfo, type OsInfo } from '../../platform/shellServices';

type Outcome = { kind: 'none' } | { kind: 'chosen'; value: string } | { kind: 'cancelled' } | { kind: 'failed'; message: string };

function OutcomeLine({ outcome }: { outcome: Outcome }) {
  if (outcome.kind === 'none') return null;
  if (outcome.kind === 'cancelled') return <p className="text-sm text-qir-text-muted">Cancelled.</p>;
  if (outcome.kind === 'failed') return <p className="text-sm text-qir-danger">{outcome.message}</p>;
  return <p className="font-mono text-sm break-all text-qir-text">{outcome.value}</p>;
}

// The shell's own checks: what the application and the system report, and the file
// dialogs (the page's own path picker when the back end runs headless).
export default function DeveloperView() {
  const [app, setApp] = useState<AppInfo | null>(null);
  const [os, setOs] = useState<OsInfo | null>(null);
  const [factsError, setFactsError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome>({ kind: 'none' });

  useEffect(() => {
    Promise.all([appInfo(), osInfo()])
      .then(([a, o]) => {
        setApp(a);
        setOs(o);
      })
      .catch((error: unknown) => setFactsError(refusalText(error)));
  }, []);

  const run = async (pick: () => Promise<string | string[] | null>) => {
    try {
      const answer = await pick();
      if (answer === null) setOutcome({ kind: 'cancelled' });
      else setOutcome({ kind: 'chosen', value: Array.isArray(answer) ? answer.join('\n') : answer });
    } catch (error) {
      setOutcome({ kind: 'failed', message: refusalText(error) });
    }
  };

  return (
    <div className="qir-page-scroll">
      <div className="qir-page-content flex max-w-2xl flex-col gap-6">
        <section className="rounded-xl border border-qir-border bg-qir-surface p-4">
          <h2 className="mb-3 text-sm font-semibold text-qir-text">Application</h2>
          {factsError !== null && <p className="text-sm text-qir-danger">{factsError}</p>}
          {app && os && (
            <dl className="grid grid-cols-[10rem_1fr] gap-x-4 gap-y-1 text-sm text-qir-text" data-testid="shell-facts">
              <dt className="text-qir-text-muted">Version</dt>
              <dd>{app.version}</dd>
              <dt className="text-qir-text-muted">Mode</dt>
              <dd>{app.mode}</dd>
              <dt className="text-qir-text-muted">System</dt>
              <dd>
                {os.name} {os.version} ({os.arch})
              </dd>
              <dt className="text-qir-text-muted">Locale</dt>
              <dd>{os.locale}</dd>
            </dl>
          )}
        </section>
        <section className="rounded-xl border border-qir-border bg-qir-surface p-4">
          <h2 className="mb-3 text-sm font-semibold text-qir-text">File dialogs</h2>
          <div className="mb-3 flex flex-wrap gap-2">
            <button type="button" className="qir-secondary-button" onClick={() => void run(() => openDialog({ title: 'Choose a file' }))}>
              Choose a file…
            </button>
            <button type="button" className="qir-secondary-button" onClick={() => void run(() => openDialog({ directory: true }))}>
              Choose a folder…
            </button>
            <button type="button" className="qir-secondary-button" onClick={() => void run(() => saveDialog({ defaultPath: 'untitled.txt' }))}>
              Save as…
            </button>
          </div>
          <div data-testid="dialog-answer" aria-live="polite">
            <OutcomeLine outcome={outcome} />
          </div>
        </section>
      </div>
    </div>
  );
}
