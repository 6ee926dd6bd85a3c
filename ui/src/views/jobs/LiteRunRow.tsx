// One Kestrum Lite run: where it stands stage by stage, the plan and criteria while they wait for
// the owner, and for a committed run what the project's git policy lets the owner do next.
import { Check, Circle, X } from 'lucide-react';
import { useState } from 'react';
import {
  cancellable,
  gitActions,
  gitStateLine,
  lastEventLine,
  outcomeLine,
  requestLabel,
  runBadge,
  sentCriteria,
  STAGES,
  stageStates,
  type LiteRun,
  type StageState,
} from '../../lib/kestrumLite';
import { refusalText } from '../../platform/preview';
import { openUrl } from '../../platform/shellServices';
import { kestrumLiteStore } from '../../stores/liveOnDemand';
import { ToneBadge } from '../code/parts';

const FIELD = 'mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted';

const STAGE_LOOK: Record<StageState, { colour: string; words: string }> = {
  done: { colour: 'var(--ok-strong)', words: 'done' },
  blocked: { colour: 'var(--danger-strong)', words: 'stopped' },
  active: { colour: 'var(--accent-text)', words: 'in progress' },
  pending: { colour: 'var(--dim)', words: 'not reached' },
};

function StageIcon({ state }: { state: StageState }) {
  const colour = STAGE_LOOK[state].colour;
  if (state === 'done') return <Check size={14} aria-hidden="true" style={{ color: colour }} />;
  if (state === 'blocked') return <X size={14} aria-hidden="true" style={{ color: colour }} />;
  return <Circle size={10} aria-hidden="true" style={{ color: colour }} fill={state === 'active' ? 'currentColor' : 'none'} />;
}

function StageStrip({ run }: { run: LiteRun }) {
  const states = stageStates(run.events);
  return (
    <ol aria-label={`Stages of ${run.id}`} className="mt-2 flex flex-wrap gap-x-3 gap-y-1" data-testid="stage-strip">
      {STAGES.map((stage) => (
        <li key={stage} className="flex items-center gap-1 text-xs text-qir-text-muted" data-stage={stage} data-state={states[stage]}>
          <StageIcon state={states[stage]} />
          {stage}
          <span className="sr-only">: {STAGE_LOOK[states[stage]].words}</span>
        </li>
      ))}
    </ol>
  );
}

function PlanApproval({ run, proposed, onDone }: { run: LiteRun; proposed: { plan: string; uac: string[] }; onDone: () => void }) {
  const [plan, setPlan] = useState(proposed.plan);
  const [criteria, setCriteria] = useState<string[]>(proposed.uac);
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const answer = async (call: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await call();
      onDone();
    } catch (failure) {
      setError(refusalText(failure));
    } finally {
      setBusy(false);
    }
  };
  const approve = () => answer(() => kestrumLiteStore.getState().approvePlan(run.run_id, plan, sentCriteria(criteria)));
  const reject = () => answer(() => kestrumLiteStore.getState().rejectPlan(run.run_id, reason.trim()));

  return (
    <div className="mt-3 rounded-lg border p-3" style={{ borderColor: 'var(--warn-border)', background: 'var(--warn-tint)' }} data-testid="plan-approval">
      <p className="text-sm font-medium text-qir-text">Review the plan and the acceptance criteria. Nothing is built until you approve them.</p>
      <p className="mt-1 text-xs text-qir-text">
        Approving lets QIR build this plan in the run&apos;s worktree and then run the project&apos;s test commands there, on this computer as you. Those tests run code the builder writes.
      </p>
      <label className="mt-2 block text-xs font-medium text-qir-text">
        Plan
        <textarea rows={5} className={`${FIELD} font-mono`} value={plan} onChange={(event) => setPlan(event.target.value)} />
      </label>
      <fieldset className="mt-2">
        <legend className="text-xs font-medium text-qir-text">Acceptance criteria</legend>
        <ol className="mt-1 flex flex-col gap-1">
          {criteria.map((criterion, index) => (
            // Criteria are edited in place and only ever removed by their number.
            <li key={index} className="flex items-center gap-2">
              <label className="flex flex-1 items-center gap-2 text-xs font-medium text-qir-text">
                <span className="w-12 shrink-0 font-mono">UAC-{index + 1}</span>
                <input className={FIELD} value={criterion} onChange={(event) => setCriteria(criteria.map((c, i) => (i === index ? event.target.value : c)))} />
              </label>
              <button type="button" className="qir-icon-button" aria-label={`Remove criterion ${index + 1}`} onClick={() => setCriteria(criteria.filter((_, i) => i !== index))}>
                <X size={14} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ol>
        <button type="button" className="qir-text-button mt-1 text-xs" onClick={() => setCriteria([...criteria, ''])}>
          Add a criterion
        </button>
      </fieldset>
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <button type="button" className="qir-secondary-button" disabled={busy || sentCriteria(criteria).length === 0} onClick={() => void approve()}>
          Approve plan and build
        </button>
        <input className={`${FIELD} mt-0 max-w-xs`} aria-label="Reason for rejecting" placeholder="Why not (optional)" value={reason} onChange={(event) => setReason(event.target.value)} />
        <button type="button" className="qir-secondary-button" disabled={busy} onClick={() => void reject()}>
          Reject
        </button>
      </div>
      {error && (
        <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger-strong)' }}>
          {error}
        </p>
      )}
    </div>
  );
}

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function GitSection({ run, onReplace }: { run: LiteRun; onReplace: (run: LiteRun) => void }) {
  const [busy, setBusy] = useState<'push' | 'request' | null>(null);
  const [error, setError] = useState('');
  const offered = gitActions(run);
  const label = requestLabel(run);

  const act = async (which: 'push' | 'request') => {
    setBusy(which);
    setError('');
    try {
      const lite = kestrumLiteStore.getState();
      const updated = await (which === 'push' ? lite.push : lite.openRequest)(run.run_id);
      if (updated !== null) onReplace(updated);
    } catch (failure) {
      setError(refusalText(failure));
    } finally {
      setBusy(null);
    }
  };
  const openRequest = async () => {
    try {
      await openUrl(run.request_url);
    } catch (failure) {
      setError(refusalText(failure));
    }
  };

  const shownError = error !== '' ? error : run.git_error;
  return (
    <div className="mt-2" data-testid="git-section">
      <p className="text-sm text-qir-text" data-testid="git-state">
        {gitStateLine(run)}
      </p>
      {(offered.push || offered.request) && (
        <div className="mt-2 flex flex-wrap items-center gap-2">
          {offered.push && (
            <button type="button" className="qir-secondary-button" disabled={busy !== null} onClick={() => void act('push')}>
              {busy === 'push' ? 'Pushing…' : 'Push branch'}
            </button>
          )}
          {offered.request && (
            <button type="button" className="qir-secondary-button" disabled={busy !== null} onClick={() => void act('request')}>
              {busy === 'request' ? 'Opening…' : `Open ${label}`}
            </button>
          )}
          <span className="text-xs text-qir-text-muted">You confirm on this computer first.</span>
        </div>
      )}
      {run.request_url !== '' && (
        <div className="mt-2 flex flex-wrap items-center gap-2 text-sm text-qir-text" data-testid="request">
          <span>{capitalised(label)}</span>
          <span className="break-all font-mono text-xs">{run.request_url}</span>
          <button type="button" className="qir-text-button text-xs" onClick={() => void openRequest()}>
            Open the {label} in the browser
          </button>
        </div>
      )}
      {shownError !== '' && (
        <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="git-error">
          {shownError}
        </p>
      )}
    </div>
  );
}

export function LiteRunRow({ run, onRefresh, onReplace }: { run: LiteRun; onRefresh: () => void; onReplace: (run: LiteRun) => void }) {
  const [cancelling, setCancelling] = useState(false);
  const [cancelError, setCancelError] = useState('');
  const badge = runBadge(run.status);
  const event = lastEventLine(run);
  const outcome = outcomeLine(run);

  const cancel = async () => {
    setCancelling(true);
    setCancelError('');
    try {
      await kestrumLiteStore.getState().cancel(run.run_id);
      onRefresh();
    } catch (failure) {
      setCancelError(`Could not cancel: ${refusalText(failure)}`);
    } finally {
      setCancelling(false);
    }
  };

  return (
    <li className="rounded-lg border border-qir-border bg-qir-canvas p-3" data-testid="lite-run" data-run-id={run.run_id}>
      <div className="flex flex-wrap items-center gap-2">
        <p className="min-w-0 flex-1 text-sm font-semibold text-qir-text">
          <span className="font-mono">{run.id}</span> {run.title}
        </p>
        <ToneBadge tone={badge.tone}>{badge.label}</ToneBadge>
        {cancellable(run) && (
          <button type="button" className="qir-secondary-button text-xs" aria-label={`Cancel ${run.id}`} disabled={cancelling} onClick={() => void cancel()}>
            Cancel
          </button>
        )}
      </div>
      <p className="mt-1 break-all font-mono text-xs text-qir-text-muted">
        {run.branch} · {run.worktree}
      </p>
      <StageStrip run={run} />
      {event && (
        <p className="mt-1 text-xs text-qir-text" data-testid="last-event">
          {event}
        </p>
      )}
      {run.status === 'awaiting_approval' && run.proposed !== null && <PlanApproval key={run.proposed.plan} run={run} proposed={run.proposed} onDone={onRefresh} />}
      {outcome && (
        <p className="mt-2 text-sm font-medium text-qir-text" data-testid="run-outcome">
          {outcome}
        </p>
      )}
      {run.outcome?.status === 'committed' && <GitSection run={run} onReplace={onReplace} />}
      {cancelError && (
        <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger-strong)' }}>
          {cancelError}
        </p>
      )}
    </li>
  );
}
