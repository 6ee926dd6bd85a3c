// /automations: the active site's automations and those shared across sites, the editor with
// its consent manifest, and the quick-start templates.
import { useEffect, useState } from 'react';
import { automationsClosure, hasMcpAction, TEMPLATES, triggerLabel, visibleAutomations, type Automation, type Template } from '../../lib/automations';
import { CentredSpinner } from '../../controls/Spinner';
import { ReadFailure } from '../../controls/NotAvailable';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { automationStore, useAutomations } from '../../stores/liveOnDemand';
import { useSiteStore } from '../../stores/sites';
import { AutomationCard } from './AutomationCard';
import { AutomationEditor, blankFields, type EditorFields } from './AutomationEditor';

function fieldsOf(automation: Automation): EditorFields {
  return {
    editingId: automation.id,
    name: automation.name,
    description: automation.description,
    site: automation.site,
    trigger: automation.trigger,
    actions: automation.actions.length > 0 ? automation.actions : [{ type: 'notification', config: {} }],
  };
}

function Templates({ heading, onUse }: { heading: string; onUse: (template: Template) => void }) {
  return (
    <section aria-labelledby="automation-templates-title" className="mt-6">
      <h2 id="automation-templates-title" className="text-sm font-semibold text-qir-text">
        {heading}
      </h2>
      <p className="text-xs text-qir-text-muted">One-click templates to get started. Includes MCP-powered automations.</p>
      <ul className="mt-2 grid grid-cols-1 gap-2 md:grid-cols-2 xl:grid-cols-3">
        {TEMPLATES.map((template) => (
          <li key={template.name} className="flex flex-col rounded-xl border border-qir-border bg-qir-surface p-3" data-testid="automation-template">
            <span className="text-sm font-semibold text-qir-text">{template.name}</span>
            <span className="text-xs text-qir-text-muted">{template.description}</span>
            <span className="mt-2 flex flex-wrap items-center gap-2 text-xs text-qir-text-muted">
              {triggerLabel(template.trigger.type)} · {template.actions.length} {template.actions.length === 1 ? 'action' : 'actions'}
              {hasMcpAction(template.actions) && <span className="qir-code-badge is-indigo">MCP</span>}
            </span>
            <button type="button" className="qir-secondary-button mt-2 self-start text-xs" aria-label={`Use template: ${template.name}`} onClick={() => onUse(template)}>
              Use template
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export default function AutomationsView() {
  const activeDomain = useSiteStore((s) => s.activeSite?.domain ?? null);
  const all = useAutomations((s) => s.automations);
  const loading = useAutomations((s) => s.isLoading);
  const loadError = useAutomations((s) => s.loadError);
  const [open, setOpen] = useState(false);
  const [fields, setFields] = useState<EditorFields>(() => blankFields(activeDomain));

  useEffect(() => {
    void automationStore.getState().fetchAutomations();
  }, []);

  const listed = visibleAutomations(all, activeDomain);
  const reset = () => setFields(blankFields(activeDomain));
  const close = () => {
    reset();
    setOpen(false);
  };
  const applyTemplate = (template: Template) => {
    if (hasMcpAction(template.actions)) {
      // Its manifest names a server and a tool: the user reviews it before anything is saved.
      setFields({
        editingId: null,
        name: template.name,
        description: template.description,
        site: activeDomain ?? '',
        trigger: template.trigger,
        actions: template.actions.map((action) => ({ type: action.type, config: { ...action.config } })),
      });
      setOpen(true);
      return;
    }
    void automationStore.getState().createAutomation({
      name: template.name,
      description: template.description,
      enabled: true,
      site: activeDomain ?? '',
      trigger: template.trigger,
      actions: template.actions,
    });
  };
  const closure = automationsClosure(listed, TEMPLATES.length, activeDomain);

  return (
    <div className="qir-page-scroll" data-testid="automations-view">
      <div className="mx-auto w-full max-w-5xl">
        <header className="mb-4 flex flex-wrap items-start gap-3">
          <div className="min-w-0 flex-1">
            <h1 className="qir-page-title text-qir-text">Automations</h1>
            <p className="text-sm text-qir-text-muted">Build workflows that run on autopilot — mix triggers, actions, and MCP server tools.</p>
          </div>
          {activeDomain && <span className="qir-code-badge is-gold">{activeDomain}</span>}
          <button
            type="button"
            className="qir-secondary-button"
            onClick={() => {
              reset();
              setOpen(true);
            }}
          >
            + New Automation
          </button>
        </header>

        {open && <AutomationEditor fields={fields} setFields={setFields} activeDomain={activeDomain} onClose={close} />}

        <div className="mt-4">
          {loading ? (
            <div className="py-10">
              <CentredSpinner label="Loading automations" />
            </div>
          ) : loadError !== null ? (
            <ReadFailure title="Automations" error={loadError} />
          ) : listed.length > 0 ? (
            <ul className="space-y-2" aria-label="Automations">
              {listed.map((automation) => (
                <AutomationCard
                  key={automation.id}
                  automation={automation}
                  onEdit={() => {
                    setFields(fieldsOf(automation));
                    setOpen(true);
                  }}
                />
              ))}
            </ul>
          ) : null}
        </div>

        {loadError === null && <Templates heading={listed.length === 0 ? 'Quick Start Templates' : 'Add from Templates'} onUse={applyTemplate} />}

        <div className="mt-6">
          <WorkflowClosure
            id="automation-readiness-status"
            tone={closure.tone}
            title={closure.title}
            description={closure.description}
            detail={closure.detail}
            actions={[
              {
                label: 'Create automation',
                onClick: () => {
                  setFields((previous) => ({ ...previous, editingId: null }));
                  setOpen(true);
                },
              },
            ]}
          />
        </div>
      </div>
    </div>
  );
}
