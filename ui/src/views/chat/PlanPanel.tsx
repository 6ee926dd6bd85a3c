import { useEffect, useState } from 'react';
import { isDesktopShell } from '../../platform/bridge';
import { afterFirstPaint } from '../../platform/startup';
import { planStore } from '../../stores/live';
import type { Plan, PlanStep } from '../../stores/plans';

const MARKS: Record<string, string> = { pending: '○', active: '◐', in_progress: '◐', done: '✓', completed: '✓', failed: '✗', skipped: '–' };

const isDone = (s: PlanStep) => s.status === 'done' || s.status === 'completed';
const isActive = (s: PlanStep) => s.status === 'active' || s.status === 'in_progress';

/** The plan the assistant keeps for this conversation, as it works through it. */
export function PlanPanel({ conversationId }: { conversationId: string | null }) {
  const [plan, setPlan] = useState<Plan | null>(null);
  const [minimised, setMinimised] = useState(false);

  useEffect(() => {
    setPlan(null);
    if (!conversationId || !isDesktopShell()) return;
    // The thread comes first; a plan, where there is one, is read once the page has painted.
    const cancel = afterFirstPaint(
      () =>
        void planStore
          .getState()
          .plan(conversationId)
          .then(setPlan)
          .catch(() => setPlan(null)),
    );
    const stop = planStore.getState().onPlanUpdated(conversationId, setPlan);
    return () => {
      cancel();
      stop();
    };
  }, [conversationId]);

  if (!plan) return null;
  const done = plan.steps.filter(isDone).length;
  const total = plan.steps.length;
  const count = plan.status === 'completed' ? 'Complete' : `${done}/${total}`;
  const active = plan.steps.find(isActive);
  const bar = (
    <div className="h-1.5 rounded-full bg-qir-canvas">
      <div className="h-1.5 rounded-full bg-qir-gold" style={{ width: `${total === 0 ? 0 : Math.round((done / total) * 100)}%` }} />
    </div>
  );
  if (minimised) {
    return (
      <button type="button" className="mx-auto flex w-full max-w-3xl items-center gap-2 px-4 text-left text-xs text-qir-text" onClick={() => setMinimised(false)}>
        <span className="font-semibold">{plan.title}</span>
        <span className="text-qir-text-muted">{count}</span>
        <span className="w-24">{bar}</span>
      </button>
    );
  }
  return (
    <section aria-label="Plan" className="mx-auto w-full max-w-3xl rounded-xl border border-qir-border bg-qir-surface p-3 text-sm">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold text-qir-text">{plan.title}</h3>
        <span className="text-xs text-qir-text-muted">{count}</span>
        <button type="button" className="qir-text-button ml-auto text-xs" onClick={() => setMinimised(true)}>
          Minimise
        </button>
      </div>
      <p className="text-xs text-qir-text-muted">{plan.goal}</p>
      <div className="my-2">{bar}</div>
      <ol className="space-y-1">
        {plan.steps.map((step) => (
          <li key={step.id} className="text-xs">
            <span aria-label={step.status}>{MARKS[step.status] ?? '○'}</span> <span className="text-qir-text">{step.title}</span>
            {isActive(step) && step.description && <p className="pl-4 text-qir-text-muted">{step.description}</p>}
            {step.status !== 'pending' && step.result && <p className="pl-4 text-qir-text-muted">{step.result}</p>}
          </li>
        ))}
      </ol>
      {active && <p className="mt-1 text-xs text-qir-text-muted">Working on: {active.title}...</p>}
    </section>
  );
}
