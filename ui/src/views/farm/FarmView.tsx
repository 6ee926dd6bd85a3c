// /farm: engines review one registered project and propose work, ranked by how many raised it;
// each proposal the user picks is built once, as a background task on its own branch.
import { useEffect, useRef, useState } from 'react';
import {
  agreementTag,
  buildEngineOptions,
  buildFailed,
  buildStarted,
  buildState,
  categoryTag,
  farmClosure,
  farmRuns,
  markBuild,
  NOTHING_PROPOSED,
  riskTone,
  runTitle,
  type BuildMap,
  type Proposal,
} from '../../lib/aiFarm';
import { isActive, type BackgroundTask } from '../../lib/backgroundTasks';
import { refusalText } from '../../platform/preview';
import { VirtualList } from '../../controls/VirtualList';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { backgroundTaskStore, engineLabel, useBackgroundTasks, useWorkspaces, workspaceStore } from '../../stores/live';
import { cliEngineStore, farmStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';

const CATEGORY_TONES: Record<string, string> = {
  bug: 'is-red',
  security: 'is-red',
  enhancement: 'is-indigo',
  refactor: 'is-cyan',
  test: 'is-green',
  performance: 'is-amber',
  docs: 'is-gold',
};
const RISK_TONES = { ok: 'is-green', amber: 'is-amber', danger: 'is-red' } as const;
const RUN_ROW_PX = 64;
const inputClass = 'mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted';

function RunRow({ task }: { task: BackgroundTask }) {
  const running = task.status === 'running';
  const line = running ? task.progressLabel || 'working…' : task.status;
  return (
    <div className="flex h-full items-center gap-3 border-b border-qir-border px-2" data-testid="farm-run" data-task-id={task.id}>
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium text-qir-text">{runTitle(task)}</p>
        <p className="truncate text-xs text-qir-text-muted">
          {line}
          {task.errorMessage && ` — ${task.errorMessage}`}
        </p>
        {running && (
          <div className="mt-1 h-1 w-full rounded bg-qir-canvas" role="progressbar" aria-label={`Progress of ${runTitle(task)}`} aria-valuenow={task.progress} aria-valuemin={0} aria-valuemax={100}>
            <div className="h-1 rounded" style={{ width: `${task.progress}%`, background: 'var(--accent, #b8860b)' }} />
          </div>
        )}
      </div>
      {isActive(task.status) ? (
        <button type="button" className="qir-secondary-button text-xs" aria-label={`Stop ${runTitle(task)}`} onClick={() => void backgroundTaskStore.getState().cancelTask(task.id)}>
          Stop
        </button>
      ) : (
        <span aria-label={task.status} className="text-sm" style={{ color: task.status === 'completed' ? 'var(--ok-strong)' : 'var(--danger-strong)' }}>
          {task.status === 'completed' ? '✓' : '✗'}
        </span>
      )}
    </div>
  );
}

function ProposalRow({ proposal, rank, entry, tasks, onBuild }: { proposal: Proposal; rank: number; entry: string | undefined; tasks: BackgroundTask[]; onBuild: () => void }) {
  const agree = agreementTag(proposal);
  const category = categoryTag(proposal.category);
  return (
    <li className="flex gap-3 rounded-xl border border-qir-border bg-qir-surface p-3" data-testid="farm-proposal">
      <span className="w-6 shrink-0 text-lg font-semibold text-qir-text-muted">{rank}</span>
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold text-qir-text">{proposal.title}</p>
        <p className="mt-1 flex flex-wrap items-center gap-2 text-xs text-qir-text-muted">
          <span className={`qir-code-badge ${CATEGORY_TONES[category]}`}>{category}</span>
          <span>{proposal.effort} effort</span>
          <span className={`qir-code-badge ${RISK_TONES[riskTone(proposal.risk)]}`}>{proposal.risk} risk</span>
          {agree && (
            <span className="qir-code-badge is-gold" title={agree.tooltip}>
              {agree.text}
            </span>
          )}
        </p>
        <p className="mt-1 text-sm text-qir-text">{proposal.rationale}</p>
        {proposal.files.length > 0 && <p className="mt-1 break-all font-mono text-xs text-qir-text-muted">{proposal.files.join(' · ')}</p>}
      </div>
      <div className="shrink-0 self-center">
        {entry === undefined ? (
          <button type="button" className="qir-secondary-button text-xs" aria-label={`Build it: ${proposal.title}`} onClick={onBuild}>
            Build it
          </button>
        ) : (
          <span className="text-xs text-qir-text" data-testid="build-state">
            {buildState(entry, tasks)}
          </span>
        )}
      </div>
    </li>
  );
}

export default function FarmView() {
  const workspaces = useWorkspaces((s) => s.workspaces);
  const tasks = useBackgroundTasks((s) => s.tasks);
  const activeEngine = usePreferencesStore((s) => s.activeEngine);
  const [path, setPath] = useState('');
  const [focus, setFocus] = useState('');
  const [panel, setPanel] = useState(true);
  const [engine, setEngine] = useState('');
  const [cliEngines, setCliEngines] = useState<string[]>([]);
  const [proposals, setProposals] = useState<Proposal[]>([]);
  const [message, setMessage] = useState('');
  const [analysing, setAnalysing] = useState(false);
  const [builds, setBuilds] = useState<BuildMap>({});
  const buildsRef = useRef<BuildMap>({});

  useEffect(() => {
    void workspaceStore.getState().loadAll();
    void backgroundTaskStore.getState().fetchTasks();
    cliEngineStore.getState().available().then(setCliEngines, () => undefined);
  }, []);

  useEffect(() => {
    if (path !== '' || workspaces.length === 0) return;
    const first = workspaces[0]?.path ?? '';
    const timer = setTimeout(() => setPath(first), 0);
    return () => clearTimeout(timer);
  }, [path, workspaces]);

  const analyse = async () => {
    if (path === '' || analysing) return;
    setAnalysing(true);
    setMessage('');
    setProposals([]);
    try {
      const trimmed = focus.trim();
      const found = await farmStore.getState().analyze(path, trimmed === '' ? null : trimmed, panel);
      setProposals(found);
      if (found.length === 0) setMessage(NOTHING_PROPOSED);
    } catch (error) {
      setMessage(refusalText(error));
    } finally {
      setAnalysing(false);
    }
  };

  // The map is read and written through a ref as well, so a second click that lands before
  // the page redraws still finds the mark set before the first call.
  const changeBuilds = (change: (map: BuildMap) => BuildMap) => {
    buildsRef.current = change(buildsRef.current);
    setBuilds(buildsRef.current);
  };
  const build = async (proposal: Proposal) => {
    const marked = markBuild(buildsRef.current, proposal.id);
    if (marked === null) return;
    changeBuilds(() => marked);
    try {
      const taskId = await farmStore.getState().build(path, proposal, engine === '' ? null : engine);
      changeBuilds((current) => buildStarted(current, proposal.id, taskId));
      void backgroundTaskStore.getState().fetchTasks();
    } catch (error) {
      changeBuilds((current) => buildFailed(current, proposal.id));
      setMessage(refusalText(error));
    }
  };

  const runs = farmRuns(tasks);
  const closure = farmClosure(message, workspaces.length, proposals.length, runs);
  const options = buildEngineOptions(engineLabel(activeEngine), cliEngines);

  return (
    <div className="qir-page-scroll" data-testid="farm-view">
      <div className="mx-auto w-full max-w-5xl">
        <header className="mb-4">
          <h1 className="qir-page-title text-qir-text">AI Farm</h1>
          <p className="text-sm text-qir-text-muted">Point QIR at a project. It reviews the code and proposes what&apos;s worth building — you pick what actually gets built.</p>
        </header>

        <section aria-labelledby="farm-project-title" className="rounded-xl border border-qir-border bg-qir-surface p-4">
          <h2 id="farm-project-title" className="text-sm font-semibold text-qir-text">
            Project
          </h2>
          {workspaces.length === 0 ? (
            <p className="mt-1 text-sm text-qir-text-muted">No workspaces registered yet — add one on the Code page first.</p>
          ) : (
            <>
              <label className="mt-2 block text-xs font-medium text-qir-text-muted">
                Workspace
                <select
                  aria-label="Workspace"
                  className={inputClass}
                  value={path}
                  onChange={(e) => {
                    setPath(e.target.value);
                    setProposals([]);
                    setMessage('');
                  }}
                >
                  {workspaces.map((w) => (
                    <option key={w.id} value={w.path}>
                      {w.name} — {w.path}
                    </option>
                  ))}
                </select>
              </label>
              <div className="mt-2 flex gap-2">
                <label className="min-w-0 flex-1 text-xs font-medium text-qir-text-muted">
                  Focus
                  <input
                    aria-label="Focus"
                    className={inputClass}
                    placeholder="Optional: narrow the focus (e.g. 'test coverage', 'the auth flow')"
                    value={focus}
                    onChange={(e) => setFocus(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') void analyse();
                    }}
                  />
                </label>
                <button type="button" className="qir-secondary-button self-end" disabled={analysing || path === ''} onClick={() => void analyse()}>
                  {analysing ? 'Analyzing…' : 'Analyze project'}
                </button>
              </div>
              <label className="mt-2 flex items-start gap-2 text-xs text-qir-text">
                <input type="checkbox" checked={panel} onChange={(e) => setPanel(e.target.checked)} className="mt-0.5" />
                Ask every available engine independently and merge the answers — slower and costs more, but what several models raise separately is the strongest signal.
              </label>
              <label className="mt-2 flex flex-wrap items-center gap-2 text-xs font-medium text-qir-text-muted">
                Build with
                <select aria-label="Build with" className="rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text" value={engine} onChange={(e) => setEngine(e.target.value)}>
                  {options.map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.label}
                    </option>
                  ))}
                </select>
                <span className="font-normal">— pinned per build, so several proposals can run on different models at once.</span>
              </label>
            </>
          )}
          {message && (
            <p role="alert" className="mt-3 rounded-lg border p-2 text-sm" style={{ borderColor: 'var(--danger-border)', background: 'var(--danger-tint)', color: 'var(--danger-strong)' }} data-testid="farm-message">
              {message}
            </p>
          )}
        </section>

        {proposals.length > 0 && (
          <section aria-labelledby="farm-proposals-title" className="mt-4">
            <h2 id="farm-proposals-title" className="text-sm font-semibold text-qir-text">
              Proposed work — {proposals.length} ranked by consensus, then value
            </h2>
            <ol className="mt-2 space-y-2">
              {proposals.map((proposal, index) => (
                <ProposalRow key={proposal.id} proposal={proposal} rank={index + 1} entry={builds[proposal.id]} tasks={tasks} onBuild={() => void build(proposal)} />
              ))}
            </ol>
          </section>
        )}

        {runs.length > 0 && (
          <section aria-labelledby="farm-runs-title" className="mt-4">
            <h2 id="farm-runs-title" className="text-sm font-semibold text-qir-text">
              Runs
            </h2>
            <VirtualList items={runs} rowHeight={RUN_ROW_PX} maxHeight={420} rowKey={(task) => task.id} label="Farm runs" className="mt-2 rounded-xl border border-qir-border bg-qir-surface" testId="farm-runs" renderRow={(task) => <RunRow task={task} />} />
          </section>
        )}

        <div className="mt-6">
          <WorkflowClosure
            id="farm-readiness-status"
            tone={closure.tone}
            title={closure.title}
            description={closure.description}
            detail="Analysis is read-only. QIR only starts a code-writing run after you choose a proposal."
            actions={workspaces.length > 0 ? [{ label: analysing ? 'Reviewing project…' : 'Review project', onClick: () => void analyse(), disabled: analysing || path === '' }] : []}
          />
        </div>
      </div>
    </div>
  );
}
