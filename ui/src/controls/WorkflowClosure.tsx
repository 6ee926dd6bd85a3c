// The closing status block at the foot of a view: where the work stands and what to do next.
import { AlertTriangle, CheckCircle2, Info } from 'lucide-react';
import type { ClosureTone } from '../lib/closure';

export type { ClosureTone };

export interface ClosureAction {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  /** The step the banner leads to: drawn as the main button. */
  primary?: boolean;
}

export interface WorkflowClosureProps {
  id: string;
  title: string;
  description: string;
  tone: ClosureTone;
  detail?: string;
  actions?: ClosureAction[];
  variant?: 'default' | 'compact' | 'handoff';
  /** Read out by assistive technology whenever the title or description changes. */
  announce?: boolean;
}

const ICONS = { ready: CheckCircle2, attention: AlertTriangle, neutral: Info } as const;

const PRIMARY = 'qir-primary-button rounded-lg bg-qir-gold px-3 py-1.5 text-sm font-semibold text-black disabled:opacity-50';

export function WorkflowClosure({ id, title, description, tone, detail, actions = [], variant = 'default', announce = false }: WorkflowClosureProps) {
  const Icon = ICONS[tone];
  return (
    <section id={id} aria-labelledby={`${id}-title`} className={`qir-workflow-closure is-${tone} is-${variant}`} data-testid={id}>
      <Icon size={18} aria-hidden="true" className="qir-workflow-closure__icon" />
      <div className="qir-workflow-closure__text" aria-live={announce ? 'polite' : undefined} aria-atomic={announce || undefined}>
        <h2 id={`${id}-title`} className="qir-workflow-closure__title">
          {title}
        </h2>
        <p className="qir-workflow-closure__description">{description}</p>
        {detail && <p className="qir-workflow-closure__detail">{detail}</p>}
      </div>
      {actions.length > 0 && (
        <div className="qir-workflow-closure__actions">
          {actions.map((action) => (
            <button key={action.label} type="button" className={action.primary ? PRIMARY : 'qir-secondary-button'} disabled={action.disabled} onClick={action.onClick}>
              {action.label}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
