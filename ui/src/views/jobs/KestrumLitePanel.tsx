// Kestrum Lite for the active workspace: whether the repository is ready, one change started
// with its worst-case cost shown first, and the runs with their approvals and git actions.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  estimateLine,
  KINDS,
  mergeRunList,
  startedRun,
  upsertRun,
  type Kind,
  type LiteRun,
  type Preflight,
} from '../../lib/kestrumLite';
import { latestRequest } from '../../lib/latestRequest';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { errorText } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { useWorkspaces, workspaceStore } from '../../stores/live';
import { kestrumLiteStore, projectSetupStore } from '../../stores/liveOnDemand';
import { ToneBox, Waiting } from '../code/parts';
import { LiteRunRow } from './LiteRunRow';

const FIELD = 'mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted';
const TITLE_MAX = 120;

/** What the pre-flight said for one folder: the record, or why there is none. */
type Check = { folder: string; preflight: Preflight } | { folder: string; error: string; unavailable: boolean };

/** The runs on screen, with the ones an event or a start brought since the last list was asked for. */
function useRuns() {
  const [runs, setRuns] = useState<LiteRun[]>([]);
  const shown = useRef<LiteRun[]>([]);
  const touched = useRef(new Set<string>());
  const lists = useRef(latestRequest());

  const change = (next: LiteRun[]) => {
    shown.current = next;
    setRuns(next);
  };
  const put = (run: LiteRun) => {
    touched.current.add(run.run_id);
    change(upsertRun(shown.current, run));
  };
  const started = (run: LiteRun) => {
    touched.current.add(run.run_id);
    change(startedRun(shown.current, run));
  };
  const reload = () => {
    touched.current = new Set();
    void lists.current.run(
      () => kestrumLiteStore.getState().runs(),
      (list) => change(mergeRunList(shown.current, list, touched.current)),
      // A list that cannot be read leaves what is shown: nothing on opening, the runs so far after.
      () => undefined,
    );
  };

  useEffect(() => {
    const unlisten = kestrumLiteStore.getState().onRun(put);
    reload();
    return unlisten;
    // Once per panel: the list is read on opening and the event followed while it is shown.
  }, []);

  return { runs, put, started, reload };
}

function StartForm({ folder, preflight, onStarted }: { folder: string; preflight: Preflight; onStarted: (run: LiteRun) => void }) {
  const [kind, setKind] = useState<Kind>('feat');
  const [title, setTitle] = useState('');
  const [description, setDescription] = useState('');
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState('');
  const canRun = preflight.lite && preflight.blockers.length === 0 && title.trim() !== '' && !starting;

  const start = async () => {
    if (!canRun) return;
    setStarting(true);
    setError('');
    try {
      const run = await kestrumLiteStore.getState().start({ workspace: folder, title: title.trim(), description: description.trim(), kind });
      if (run !== null) onStarted(run);
      setTitle('');
      setDescription('');
    } catch (failure) {
      setError(refusalText(failure));
    } finally {
      setStarting(false);
    }
  };

  return (
    <fieldset className="mt-3 rounded-lg border border-qir-border p-3" data-testid="lite-start">
      <legend className="px-1 text-sm font-semibold text-qir-text">Change</legend>
      <div className="flex flex-wrap gap-3">
        <label className="block text-xs font-medium text-qir-text-muted">
          Branch type
          <select className={FIELD} value={kind} onChange={(event) => setKind(event.target.value as Kind)}>
            {KINDS.map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
        </label>
        <label className="block min-w-64 flex-1 text-xs font-medium text-qir-text-muted">
          Title
          <input className={FIELD} maxLength={TITLE_MAX} placeholder="Fix the receipt footer links" value={title} onChange={(event) => setTitle(event.target.value)} />
        </label>
      </div>
      <p className="mt-1 font-mono text-xs text-qir-text-muted">branch {kind}/L-n-title-words</p>
      <label className="mt-2 block text-xs font-medium text-qir-text-muted">
        Description
        <textarea rows={3} className={FIELD} placeholder="What should change, and how you will know it works" value={description} onChange={(event) => setDescription(event.target.value)} />
      </label>
      <div className="mt-2 flex flex-wrap items-center gap-3">
        <p className="flex-1 text-xs text-qir-text" data-testid="lite-estimate">
          {estimateLine(preflight)}
        </p>
        <button type="button" className="qir-secondary-button" disabled={!canRun} onClick={() => void start()}>
          Run
        </button>
      </div>
      {error && (
        <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="lite-start-error">
          {error}
        </p>
      )}
    </fieldset>
  );
}

export function KestrumLitePanel() {
  const navigate = useNavigate();
  const workspaces = useWorkspaces((s) => s.workspaces);
  const activeId = useWorkspaces((s) => s.activeWorkspaceId);
  const workspace = workspaces.find((entry) => entry.id === activeId) ?? workspaces.at(-1) ?? null;
  const folder = workspace?.path ?? '';
  const { runs, put, started, reload } = useRuns();
  const checks = useRef(latestRequest());
  const [check, setCheck] = useState<Check | null>(null);
  const setups = useRef(latestRequest());
  const [setup, setSetup] = useState<{ folder: string; offered: boolean } | null>(null);

  useEffect(() => {
    if (workspaceStore.getState().workspaces.length === 0) void workspaceStore.getState().loadAll();
  }, []);

  useEffect(() => {
    if (folder === '') {
      checks.current.begin();
      return;
    }
    void checks.current.run(
      () => kestrumLiteStore.getState().preflight(folder),
      (preflight) => setCheck({ folder, preflight }),
      (failure) => setCheck({ folder, error: isNotAvailableYet(failure) ? errorText(failure) : refusalText(failure), unavailable: isNotAvailableYet(failure) }),
    );
  }, [folder]);

  // Only the answer for the folder on screen counts: a slow one for the previous folder never shows.
  const current = check !== null && check.folder === folder ? check : null;
  const preflight = current !== null && 'preflight' in current ? current.preflight : null;
  const setUp = preflight?.lite === true;
  const asked = preflight !== null && !preflight.lite ? preflight.workspace : '';

  useEffect(() => {
    if (asked === '') {
      setups.current.begin();
      return;
    }
    void setups.current.run(
      () => projectSetupStore.getState().setupOffered(asked),
      (offered) => setSetup({ folder, offered }),
      () => setSetup({ folder, offered: false }),
    );
    // The status is asked for the folder the pre-flight answered with.
  }, [asked]);

  const offered = !setUp && setup !== null && setup.folder === folder && setup.offered;
  const openSetup = () => {
    if (workspace !== null && workspace.id !== activeId) workspaceStore.getState().setActiveWorkspace(workspace.id);
    void navigate('/code?setup=1');
  };
  const setupButton = (
    <button type="button" className="qir-secondary-button" onClick={openSetup}>
      Set up my project
    </button>
  );

  if (!setUp && runs.length === 0) {
    if (offered)
      return (
        <section aria-labelledby="lite-invite-title" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="lite-invite">
          <h2 id="lite-invite-title" className="text-sm font-semibold text-qir-text">
            Kestrum Lite is not set up for this project
          </h2>
          <p className="mt-1 break-all font-mono text-xs text-qir-text-muted">{preflight?.workspace || folder}</p>
          <div className="mt-2">{setupButton}</div>
        </section>
      );
    if (current !== null && 'unavailable' in current && current.unavailable) return <NotAvailable title="Kestrum Lite" sentence={current.error} />;
    if (folder !== '' && current === null) return <Waiting label="Checking this workspace for Kestrum Lite…" />;
    return null;
  }

  const failure = current !== null && 'error' in current ? current : null;
  const blockers = preflight?.blockers ?? [];
  return (
    <section aria-labelledby="lite-title" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="kestrum-lite-panel">
      <h2 id="lite-title" className="text-base font-semibold text-qir-text">
        Kestrum Lite
      </h2>
      <p className="mt-1 text-sm text-qir-text-muted">
        Plan, approve, build, test, review and verify one change, ending in a commit on its own branch. QIR pulls, pushes or opens a request only as this project&apos;s git policy allows, after
        you confirm, and never merges.
      </p>
      <p className="mt-1 break-all font-mono text-xs text-qir-text-muted" data-testid="lite-folder">
        {preflight?.workspace || folder}
      </p>
      {setUp && preflight !== null && <StartForm key={folder} folder={folder} preflight={preflight} onStarted={started} />}
      {blockers.length > 0 && (
        <ToneBox tone="warn" testId="lite-blockers">
          <ul className="list-disc pl-5">
            {blockers.map((blocker) => (
              <li key={blocker}>{blocker}</li>
            ))}
          </ul>
          {(setUp || offered) && (
            <div className="mt-2 flex flex-wrap items-center gap-2">
              {setupButton}
              <span>Fix the set-up and approve the commands in one place.</span>
            </div>
          )}
        </ToneBox>
      )}
      {failure !== null &&
        (failure.unavailable ? (
          <div className="mt-2">
            <NotAvailable title="Kestrum Lite" sentence={failure.error} />
          </div>
        ) : (
          <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="lite-preflight-error">
            QIR could not check this workspace for Kestrum Lite: {failure.error}
          </p>
        ))}
      {runs.length > 0 && (
        <ul aria-label="Kestrum Lite runs" className="mt-3 flex flex-col gap-2">
          {runs.map((run) => (
            <LiteRunRow key={run.run_id} run={run} onRefresh={reload} onReplace={put} />
          ))}
        </ul>
      )}
    </section>
  );
}
