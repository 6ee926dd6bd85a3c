// The closing status block at the foot of a view: where the work stands and what to do next.
import { AlertTriangle, CheckCircle2, Info } from 'lucide-react';
import type { ClosureTone } from '../lib/closure';

export type { ClosureTone };

export interface ClosureAction {
  label: string;
  onClick: () => void;
  disabled?: boolean;
}

export interface WorkflowClosureProps {
  id: string;
  title: string;
  description: string;
  tone: ClosureTone;
  detail?: string;
  actions?: ClosureAction[];
  variant?: 'default' | 'compact';
}

const ICONS = { ready: CheckCircle2, attention: AlertTriangle, neutral: Info } as const;

export function WorkflowClosure({ id, title, description, tone, detail, actions = [], variant = 'default' }: WorkflowClosureProps) {
  const Icon = ICONS[tone];
  return (
    <section id={id} aria-labelledby={`${id}-title`} className={`qir-workflow-closure is-${tone} is-${variant}`} data-testid={id}>
      <Icon size={18} aria-hidden="true" className="qir-workflow-closure__icon" />
      <div className="min-w-0 flex-1">
        <h2 id={`${id}-title`} className="qir-workflow-closure__title">
          {title}
        </h2>
        <p className="qir-workflow-closure__description">{description}</p>
        {detail && <p className="qir-workflow-closure__detail">{detail}</p>}
      </div>
      {actions.length > 0 && (
        <div className="qir-workflow-closure__actions">
          {actions.map((action) => (
            <button key={action.label} type="button" className="qir-secondary-button" disabled={action.disabled} onClick={action.onClick}>
              {action.label}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
