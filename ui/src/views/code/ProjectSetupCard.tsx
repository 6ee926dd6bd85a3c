// "Set up my project": seven answers that make up the folder's .torvan/project.yml for
// Kestrum Lite, the exact file shown before it is written, a save under the owner check, and
// the approval of the commands the file declares.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { latestRequest } from '../../lib/latestRequest';
import { isNotAvailableYet } from '../../lib/notAvailable';
import {
  applyGitRules,
  BRANCH_POLICIES,
  contractSentence,
  DEPLOY_METHODS,
  EXAMPLE_REMOTE,
  GIT_ACTIONS,
  HOSTINGS,
  LOCAL_METHODS,
  MAX_TESTS,
  neededTools,
  prAllowed,
  presetTests,
  startingAnswers,
  STEP_IDS,
  STEPS,
  stepEnabled,
  stepProblems,
  TOOL_NEEDS,
  withAddedTest,
  type Answers,
  type GitAnswers,
  type PresetRow,
  type SetupPreview,
  type SetupStatus,
  type StepId,
} from '../../lib/projectSetup';
import { errorText } from '../../platform/bridge';
import { ownerCheck } from '../../platform/ownerCheck';
import { WORDS } from '../../platform/platform';
import { prefixedRefusal, refusalText } from '../../platform/preview';
import { openUrl } from '../../platform/shellServices';
import { NotAvailable } from '../../controls/NotAvailable';
import { kestrumLiteStore, projectSetupStore } from '../../stores/liveOnDemand';
import { announceCommandsChanged, ProjectCommandsCard } from './ProjectCommandsCard';
import { GrantAccess, LineDiff, ProjectCard, ToneBadge, ToneBox, Waiting } from './parts';

type Preflight = { kind: 'ready' } | { kind: 'blocked'; blockers: string[] } | { kind: 'failed'; error: string };

const SETUP_LINE = 'Tell QIR where the code lives, how you run and test it, and how it is deployed. Saved in .torvan/project.yml for Kestrum Lite.';

export function ProjectSetupCard({ workspace }: { workspace: string }) {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const deepLink = useRef(params.get('setup') === '1');
  const cardRef = useRef<HTMLDivElement>(null);
  const reads = useRef(latestRequest());
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [statusError, setStatusError] = useState('');
  const [settled, setSettled] = useState(false);
  const [open, setOpen] = useState(false);
  const [answers, setAnswers] = useState<Answers | null>(null);
  const [step, setStep] = useState<StepId>('detect');
  const [furthest, setFurthest] = useState(0);
  const [presets, setPresets] = useState<PresetRow[]>([]);
  const previews = useRef(latestRequest());
  const [preview, setPreview] = useState<SetupPreview | null>(null);
  const [previewError, setPreviewError] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [written, setWritten] = useState(false);
  const [commandsState, setCommandsState] = useState<string | null>(null);
  const lastCommandsState = useRef<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [preflight, setPreflight] = useState<Preflight | null>(null);

  const loadStatus = () =>
    reads.current.run(
      () => projectSetupStore.getState().status(workspace),
      (value) => {
        setStatus(value);
        setStatusError('');
        setSettled(true);
      },
      (failure) => {
        setStatusError(errorText(failure));
        setSettled(true);
      },
    );

  const openWizard = (from: SetupStatus) => {
    setAnswers(startingAnswers(from.saved, from.suggested, from.is_lite));
    setStep('detect');
    setFurthest(0);
    setPreview(null);
    setPreviewError('');
    setSaveError('');
    setWritten(false);
    setPreflight(null);
    setPresets([]);
    setOpen(true);
    void projectSetupStore
      .getState()
      .presets(workspace)
      .then((rows) => setPresets(rows ?? []))
      .catch(() => setPresets([]));
  };

  useEffect(() => {
    void loadStatus();
    // Keyed by the workspace: one read per workspace, more after a save.
  }, []);

  // The Kestrum Lite panel links here with setup=1: once the folder's state is known the
  // address is plain /code again, and an eligible folder opens the wizard at the top.
  useEffect(() => {
    if (!deepLink.current || !settled) return;
    deepLink.current = false;
    navigate('/code', { replace: true });
    if (status?.eligible) {
      openWizard(status);
      requestAnimationFrame(() => cardRef.current?.scrollIntoView({ block: 'start' }));
    }
  }, [settled]);

  if (statusError !== '' && isNotAvailableYet(statusError)) return <NotAvailable title="Set up my project" sentence={statusError} />;
  if (statusError !== '')
    return (
      <ProjectCard label="Set up my project" testId="project-setup-card">
        <p className="text-sm" style={{ color: 'var(--danger-strong)' }}>
          QIR could not check this folder for “Set up my project”: {statusError}
        </p>
        <GrantAccess refusal={statusError} />
      </ProjectCard>
    );
  if (!settled) return <Waiting label="Checking this folder for “Set up my project”…" />;
  if (status === null || status.full_kestrum) return null;

  const goTo = (next: StepId) => {
    setStep(next);
    setFurthest((at) => Math.max(at, STEP_IDS.indexOf(next)));
    if (next === 'review' && answers !== null) {
      setPreview(null);
      setPreviewError('');
      setSaveError('');
      void previews.current.run(
        () => projectSetupStore.getState().preview(workspace, answers),
        (reply) => {
          if (reply.ok) setPreview(reply.value);
          else setPreviewError(reply.error);
        },
        (failure) => setPreviewError(refusalText(failure)),
      );
    }
  };

  const save = async () => {
    if (preview === null || answers === null) return;
    setSaving(true);
    setSaveError('');
    try {
      const reply = await ownerCheck('save this set-up into the project', () => projectSetupStore.getState().save(workspace, answers, preview.sha256));
      if (!reply.ok) {
        setSaveError(prefixedRefusal('Nothing was written.', reply.error));
        return;
      }
      setWritten(reply.value.written);
      announceCommandsChanged();
      void loadStatus();
      goTo('approve');
    } catch (failure) {
      setSaveError(prefixedRefusal('Nothing was written.', failure));
    } finally {
      setSaving(false);
    }
  };

  const finish = async () => {
    setChecking(true);
    try {
      const { blockers } = await kestrumLiteStore.getState().preflight(workspace);
      setPreflight(blockers.length === 0 ? { kind: 'ready' } : { kind: 'blocked', blockers });
    } catch (failure) {
      setPreflight({ kind: 'failed', error: refusalText(failure) });
    } finally {
      setChecking(false);
    }
  };

  const badge = status.is_lite
    ? ({ tone: 'ok', label: 'Set up for Kestrum Lite' } as const)
    : status.exists && status.saved !== null
      ? ({ tone: 'warn', label: 'Set-up incomplete' } as const)
      : ({ tone: 'muted', label: 'Not set up' } as const);
  const problems = answers === null ? [] : stepProblems(step, answers);
  const index = STEP_IDS.indexOf(step);

  return (
    <div ref={cardRef} style={{ scrollMarginTop: 8 }}>
      <ProjectCard label="Set up my project" testId="project-setup-card">
        <div className="flex items-start gap-2">
          <div className="min-w-0 flex-1">
            <h2 className="flex items-center gap-2 text-sm font-semibold text-qir-text">
              Set up my project <ToneBadge tone={badge.tone}>{badge.label}</ToneBadge>
            </h2>
            <p className="text-xs text-qir-text-muted">{SETUP_LINE}</p>
          </div>
          {open ? (
            <button type="button" className="qir-text-button" onClick={() => setOpen(false)}>
              Close the set-up
            </button>
          ) : (
            status.eligible && (
              <button type="button" className="qir-secondary-button" onClick={() => openWizard(status)}>
                {status.is_lite ? 'Review the set-up' : 'Set up my project'}
              </button>
            )
          )}
        </div>
        {!status.eligible && status.refused !== '' && <ToneBox tone="warn">{status.refused}</ToneBox>}
        {open && answers !== null && (
          <div className="mt-3" data-testid="setup-wizard">
            <ol aria-label="Set-up steps" className="mb-3 flex flex-wrap gap-1">
              {STEPS.map(([id, label], n) => (
                <li key={id}>
                  <button
                    type="button"
                    className="qir-text-button"
                    aria-current={id === step ? 'step' : undefined}
                    style={id === step ? { textDecoration: 'underline' } : undefined}
                    disabled={!stepEnabled(id, step, furthest)}
                    onClick={() => goTo(id)}
                  >
                    {n + 1}. {label}
                  </button>
                </li>
              ))}
            </ol>
            {step === 'detect' && <DetectStep status={status} answers={answers} setAnswers={setAnswers} />}
            {step === 'git' && <GitStep git={answers.git} setGit={(git) => setAnswers({ ...answers, git: applyGitRules(git) })} />}
            {step === 'local' && <LocalStep answers={answers} setAnswers={setAnswers} />}
            {step === 'tests' && <TestsStep answers={answers} setAnswers={setAnswers} presets={presets} />}
            {step === 'deploy' && <DeployStep answers={answers} setAnswers={setAnswers} />}
            {step === 'review' && (
              <ReviewStep
                preview={preview}
                error={previewError}
                saving={saving}
                saveError={saveError}
                onSave={() => void save()}
                onContinue={() => {
                  setWritten(false);
                  goTo('approve');
                }}
              />
            )}
            {step === 'approve' && (
              <div data-testid="setup-approve">
                <h3 className="text-sm font-semibold text-qir-text">Approve the commands QIR may run</h3>
                <p className="mt-1 text-sm text-qir-text-muted">
                  {written && 'Saved. '}The start command and tests in project.yml are new to QIR. It runs none of them until you approve this exact list. If the file changes, QIR asks again.
                </p>
                <div className="mt-2">
                  <ProjectCommandsCard
                    workspace={workspace}
                    label="Project commands to approve for the set-up"
                    onState={(next) => {
                      // Approved here: the other commands card on the page reads its status again.
                      const previous = lastCommandsState.current;
                      lastCommandsState.current = next;
                      if (next === 'approved' && previous !== null && previous !== 'approved') announceCommandsChanged();
                      setCommandsState(next);
                    }}
                  />
                </div>
                {commandsState !== 'approved' && commandsState !== 'none' && <p className="mt-2 text-sm text-qir-text-muted">Approve the commands above to finish the set-up.</p>}
                <div className="mt-2 flex flex-wrap items-center gap-2">
                  <button type="button" className="qir-secondary-button" disabled={checking || (commandsState !== 'approved' && commandsState !== 'none')} onClick={() => void finish()}>
                    Finish
                  </button>
                  {preflight !== null && (
                    <button type="button" className="qir-secondary-button" onClick={() => navigate('/jobs')}>
                      Open Kestrum Lite
                    </button>
                  )}
                </div>
                {preflight?.kind === 'ready' && <ToneBox tone="ok">Kestrum Lite is ready for this project. Start the first change from the Kestrum Lite panel on the Jobs page.</ToneBox>}
                {preflight?.kind === 'blocked' && (
                  <ToneBox tone="warn" testId="preflight-blockers">
                    <p>Saved, but Kestrum Lite can't start yet:</p>
                    <ul className="list-disc pl-5">
                      {preflight.blockers.map((blocker) => (
                        <li key={blocker}>{blocker}</li>
                      ))}
                    </ul>
                  </ToneBox>
                )}
                {preflight?.kind === 'failed' && (
                  <ToneBox tone="danger">
                    QIR could not check Kestrum Lite for this folder: {preflight.error}
                    <GrantAccess refusal={preflight.error} />
                  </ToneBox>
                )}
              </div>
            )}
            {index < 5 && problems.length > 0 && (
              <ToneBox tone="warn" testId="step-problems">
                <ul className="list-disc pl-5">
                  {problems.map((problem) => (
                    <li key={problem}>{problem}</li>
                  ))}
                </ul>
              </ToneBox>
            )}
            {step !== 'approve' && (
              <div className="mt-3 flex gap-2">
                <button type="button" className="qir-secondary-button" disabled={index === 0} onClick={() => goTo(STEP_IDS[index - 1] ?? 'detect')}>
                  Back
                </button>
                {step !== 'review' && (
                  <button type="button" className="qir-secondary-button" disabled={problems.length > 0} onClick={() => goTo(STEP_IDS[index + 1] ?? 'review')}>
                    Next
                  </button>
                )}
              </div>
            )}
          </div>
        )}
      </ProjectCard>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Fields

function Field({ label, hint, children }: { label: string; hint?: string | undefined; children: (id: string, hintId?: string) => ReactNode }) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  return (
    <div className="mt-2">
      <label htmlFor={id} className="block text-xs font-semibold text-qir-text">
        {label}
      </label>
      {children(id, hintId)}
      {hint && (
        <p id={hintId} className="text-xs text-qir-text-muted">
          {hint}
        </p>
      )}
    </div>
  );
}

const INPUT = 'mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted disabled:opacity-70';

function Choice({ label, value, options, onChange, disabled = false, hint }: { label: string; value: string; options: readonly (readonly [string, string])[]; onChange: (value: string) => void; disabled?: boolean; hint?: string | undefined }) {
  return (
    <Field label={label} hint={hint}>
      {(id, hintId) => (
        <select id={id} aria-describedby={hintId} className={INPUT} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
          {!options.some(([v]) => v === value) && <option value={value}>Choose…</option>}
          {options.map(([v, text]) => (
            <option key={v} value={v}>
              {text}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

function TextField({ label, value, onChange, hint, placeholder, maxLength, multiline = false }: { label: string; value: string; onChange: (value: string) => void; hint?: string | undefined; placeholder?: string; maxLength?: number; multiline?: boolean }) {
  return (
    <Field label={label} hint={hint}>
      {(id, hintId) =>
        multiline ? (
          <textarea id={id} aria-describedby={hintId} className={INPUT} rows={3} value={value} maxLength={maxLength} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
        ) : (
          <input id={id} aria-describedby={hintId} className={INPUT} value={value} maxLength={maxLength} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
        )
      }
    </Field>
  );
}

function StepTitle({ children }: { children: ReactNode }) {
  return <h3 className="text-sm font-semibold text-qir-text">{children}</h3>;
}

type AnswersSetter = (answers: Answers) => void;

// ---------------------------------------------------------------------------------------------
// Steps

function DetectStep({ status, answers, setAnswers }: { status: SetupStatus; answers: Answers; setAnswers: AnswersSetter }) {
  const needed = neededTools(
    status.stacks.map((s) => s.id),
    answers,
  );
  const { git } = status;
  return (
    <div data-testid="setup-step-detect">
      <StepTitle>What QIR found in this folder</StepTitle>
      {status.stacks.length === 0 ? (
        <p className="mt-1 text-sm text-qir-text-muted">QIR did not recognise the stack from the files. Fill in the next steps yourself.</p>
      ) : (
        <ul className="mt-1 text-sm text-qir-text" aria-label="Stacks found">
          {status.stacks.map((stack) => (
            <li key={stack.id}>
              {stack.label}
              {stack.id === status.primary && <span className="text-qir-text-muted"> main stack</span>}
              {stack.evidence.length > 0 && <span className="text-qir-text-muted"> · {stack.evidence.join(', ')}</span>}
            </li>
          ))}
        </ul>
      )}
      <p className="mt-1 text-sm text-qir-text">
        {!git.is_repo
          ? 'This folder is not a git repository yet. Kestrum Lite needs git to keep each change on its own branch.'
          : git.remote !== ''
            ? `Git remote ${git.remote}${git.default_branch !== '' ? ` · branch ${git.default_branch}` : ''}`
            : 'A git repository without a remote.'}
      </p>
      {git.remote_note !== '' && <ToneBox tone="warn">{git.remote_note}</ToneBox>}
      {git.branch_guessed && <p className="mt-1 text-xs text-qir-text-muted">The main branch was taken from the branch checked out now. Check it on the next step.</p>}
      <TextField label="Project name" value={answers.name} maxLength={500} onChange={(name) => setAnswers({ ...answers, name })} />
      <h4 className="mt-3 text-xs font-semibold text-qir-text">Tools on this computer</h4>
      <p className="text-xs text-qir-text-muted">QIR only looks for them; it never installs anything.</p>
      <ul className="mt-1 flex flex-col gap-1" aria-label="Tools on this computer">
        {status.tools.map((tool) => {
          const need = needed.has(tool.id);
          const missing = tool.path === null;
          return (
            <li key={tool.id} className="text-sm" data-testid={`tool-${tool.id}`}>
              <span className="font-semibold text-qir-text">{tool.label}</span> <ToneBadge tone={missing ? (need ? 'warn' : 'muted') : 'ok'}>{missing ? 'Missing' : 'Found'}</ToneBadge>
              {need && (
                <>
                  {' '}
                  <ToneBadge tone="info">Needed</ToneBadge>
                </>
              )}
              <span className="block text-xs text-qir-text-muted">
                {!missing ? <span className="font-mono">{tool.path}</span> : need ? `${TOOL_NEEDS[tool.id] ?? ''} QIR does not install it for you.` : 'Not needed for what you chose.'}
                {missing && tool.note !== '' && ` ${tool.note}`}
              </span>
              {missing && tool.install_url.startsWith('https://') && (
                <button type="button" className="qir-text-button" aria-label={`How to install ${tool.label}`} onClick={() => void openUrl(tool.install_url).catch(() => undefined)}>
                  How to install
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function GitStep({ git, setGit }: { git: GitAnswers; setGit: (git: GitAnswers) => void }) {
  const none = git.hosting === 'none';
  const pr = prAllowed(git);
  const set = (key: keyof GitAnswers) => (value: string) => setGit({ ...git, [key]: value });
  return (
    <div data-testid="setup-step-git">
      <StepTitle>Where the code lives, and what QIR may do with git</StepTitle>
      <Choice label="Git hosting" value={git.hosting} options={HOSTINGS} onChange={set('hosting')} />
      {none ? (
        <p className="mt-2 text-sm text-qir-text-muted">Without git hosting QIR never pushes, pulls or opens pull requests. Changes stay on this computer.</p>
      ) : (
        <TextField label="Git remote" value={git.remote} onChange={set('remote')} hint={`The address you clone from, without a password or token (for example ${EXAMPLE_REMOTE}).`} />
      )}
      <TextField label="Main branch" value={git.default_branch} onChange={set('default_branch')} />
      <Choice label="Branches" value={git.branch_policy} options={BRANCH_POLICIES} onChange={set('branch_policy')} />
      <Choice label="Push to the remote" value={git.push} options={GIT_ACTIONS} onChange={set('push')} disabled={none} />
      <Choice label="Pull before starting" value={git.pull} options={GIT_ACTIONS} onChange={set('pull')} disabled={none} />
      <Choice
        label="Open pull / merge requests"
        value={git.pr}
        options={GIT_ACTIONS}
        onChange={set('pr')}
        disabled={!pr}
        hint={!pr && !none ? 'Pull requests need GitHub or GitLab, a branch per change, and push allowed.' : undefined}
      />
      <p className="mt-2 text-xs text-qir-text-muted">QIR never merges. These choices are recorded now; pushing and pull requests come in a later release.</p>
    </div>
  );
}

function LocalStep({ answers, setAnswers }: { answers: Answers; setAnswers: AnswersSetter }) {
  const local = answers.local_dev;
  const set = (key: keyof Answers['local_dev']) => (value: string) => setAnswers({ ...answers, local_dev: { ...local, [key]: value } });
  const other = local.method === 'other';
  return (
    <div data-testid="setup-step-local">
      <StepTitle>How you see the site running</StepTitle>
      <Choice label="How you run it locally" value={local.method} options={LOCAL_METHODS} onChange={set('method')} />
      <TextField
        label={local.method === 'remote-staging' ? 'Command that puts the change on staging' : 'Start command'}
        value={local.start_command}
        onChange={set('start_command')}
        hint={other ? 'Optional for “Something else”.' : 'QIR does not run it now. It is added to the commands you approve.'}
      />
      <TextField label="Address to open" value={local.url} onChange={set('url')} placeholder="http://localhost:3000" />
      <TextField label={other ? 'How you run it' : 'Notes (optional)'} value={local.notes} onChange={set('notes')} maxLength={2000} multiline />
    </div>
  );
}

function TestsStep({ answers, setAnswers, presets }: { answers: Answers; setAnswers: AnswersSetter; presets: readonly PresetRow[] }) {
  const setTests = (tests: Answers['tests']) => setAnswers({ ...answers, tests });
  const added = withAddedTest(answers.tests);
  return (
    <div data-testid="setup-step-tests">
      <StepTitle>How you test a change</StepTitle>
      <p className="text-sm text-qir-text-muted">Kestrum Lite runs these, in this order, after every change. QIR runs none of them until you approve the list in the last step. No tests is a valid answer.</p>
      {presets.length > 0 && (
        <div className="mt-2 rounded-lg border border-qir-border p-2">
          <h4 className="text-xs font-semibold text-qir-text">Start from an installed preset</h4>
          <ul className="flex flex-col gap-1" aria-label="Installed presets">
            {presets.map((preset) => {
              const tests = presetTests(preset);
              return (
                <li key={`${preset.pack_id}/${preset.id}`} className="flex items-center gap-2 text-sm">
                  <span className="min-w-0 flex-1">
                    <span className="font-semibold text-qir-text">{preset.name}</span>{' '}
                    <span className="text-xs text-qir-text-muted">{tests.length > 0 ? tests.map((t) => t.name).join(', ') : 'no tests'}</span>
                    {preset.detected.length > 0 && (
                      <>
                        {' '}
                        <ToneBadge tone="ok">fits</ToneBadge>
                      </>
                    )}
                  </span>
                  <button type="button" className="qir-text-button" aria-label={`Use the tests of ${preset.name}`} disabled={tests.length === 0} onClick={() => setTests(tests)}>
                    Use these tests
                  </button>
                </li>
              );
            })}
          </ul>
          <p className="text-xs text-qir-text-muted">This copies the preset's test commands only. Its files are added on the Project presets card.</p>
        </div>
      )}
      <ul className="mt-2 flex flex-col gap-1" aria-label="Test commands">
        {answers.tests.map((gate, n) => (
          // Rows are edited in place and removed by position: the position is their identity.
          <li key={n} className="flex items-center gap-2">
            <input
              aria-label={`Name of test ${n + 1}`}
              className={INPUT}
              style={{ width: 130, flex: 'none' }}
              value={gate.name}
              onChange={(e) => setTests(answers.tests.map((t, i) => (i === n ? { ...t, name: e.target.value } : t)))}
            />
            <input
              aria-label={`Command of test ${n + 1}`}
              className={`${INPUT} font-mono`}
              value={gate.command}
              onChange={(e) => setTests(answers.tests.map((t, i) => (i === n ? { ...t, command: e.target.value } : t)))}
            />
            <button type="button" className="qir-text-button" aria-label={`Remove test ${n + 1}`} onClick={() => setTests(answers.tests.filter((_, i) => i !== n))}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <button type="button" className="qir-secondary-button mt-2" disabled={added === null} title={added === null ? `At most ${MAX_TESTS} tests.` : undefined} onClick={() => added && setTests(added)}>
        Add a test command
      </button>
    </div>
  );
}

function DeployStep({ answers, setAnswers }: { answers: Answers; setAnswers: AnswersSetter }) {
  const deploy = answers.deploy;
  const described = deploy.method === 'manual' || deploy.method === 'other';
  return (
    <div data-testid="setup-step-deploy">
      <StepTitle>How the site is deployed</StepTitle>
      <Choice label="How it is deployed" value={deploy.method} options={DEPLOY_METHODS} onChange={(method) => setAnswers({ ...answers, deploy: { ...deploy, method } })} />
      <TextField
        label={described ? 'How a deploy happens' : 'Notes (optional)'}
        value={deploy.notes}
        maxLength={2000}
        multiline
        onChange={(notes) => setAnswers({ ...answers, deploy: { ...deploy, notes } })}
      />
      <p className="mt-2 text-xs text-qir-text-muted">QIR never deploys. This tells you and the AI how a deploy happens.</p>
    </div>
  );
}

const STATUS_LINES: Readonly<Record<string, string>> = {
  new: 'A new file.',
  update: 'Changes to your file. Other settings in it stay as they are.',
  same: 'project.yml already holds this set-up. Nothing to write.',
};

function ReviewStep({
  preview,
  error,
  saving,
  saveError,
  onSave,
  onContinue,
}: {
  preview: SetupPreview | null;
  error: string;
  saving: boolean;
  saveError: string;
  onSave: () => void;
  onContinue: () => void;
}) {
  return (
    <div data-testid="setup-step-review">
      <StepTitle>Review .torvan/project.yml before QIR writes it</StepTitle>
      {error !== '' ? (
        <ToneBox tone="danger" alert testId="preview-error">
          {error}
        </ToneBox>
      ) : preview === null ? (
        <Waiting label="Preparing the preview…" />
      ) : (
        <>
          {STATUS_LINES[preview.status] !== undefined ? (
            <p className="mt-1 text-sm text-qir-text" data-testid="preview-status">
              {STATUS_LINES[preview.status]}
            </p>
          ) : (
            <>
              <p className="mt-1 text-sm text-qir-text" data-testid="preview-status">
                QIR can’t write this file.
              </p>
              {preview.reason !== '' && <ToneBox tone="danger">{preview.reason}</ToneBox>}
            </>
          )}
          {preview.contract_errors.length > 0 && (
            <ToneBox tone="warn" testId="contract-errors">
              <p>Fix these before saving:</p>
              <ul className="list-disc pl-5">
                {preview.contract_errors.map((code) => (
                  <li key={code}>
                    {contractSentence(code)} ({code})
                  </li>
                ))}
              </ul>
            </ToneBox>
          )}
          {preview.warnings.length > 0 && (
            <ToneBox tone="warn" testId="guard-warnings">
              <p>QIR will never run these, even after you approve them:</p>
              <ul className="list-disc pl-5">
                {preview.warnings.map((warning) => (
                  <li key={warning.key}>
                    <span className="font-mono">{warning.key}</span>: {warning.refused}
                  </li>
                ))}
              </ul>
            </ToneBox>
          )}
          {preview.diff.length > 0 && <LineDiff lines={preview.diff} maxHeight={320} label="Changes to .torvan/project.yml" />}
          <p className="mt-2 text-xs text-qir-text-muted" data-testid="preview-footer">
            Saving asks for {WORDS.ownerCheck}. Fingerprint {preview.sha256.slice(0, 12)}
          </p>
          <div className="mt-2">
            {preview.status === 'same' ? (
              <button type="button" className="qir-secondary-button" onClick={onContinue}>
                Continue to the commands
              </button>
            ) : (
              <button type="button" className="qir-secondary-button" disabled={!preview.can_save || saving} onClick={onSave}>
                Save to project.yml
              </button>
            )}
          </div>
        </>
      )}
      {saveError !== '' && (
        <ToneBox tone="danger" alert testId="save-error">
          {saveError}
        </ToneBox>
      )}
    </div>
  );
}
