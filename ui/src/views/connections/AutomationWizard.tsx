// "Build Custom": a desktop application described as tools the assistant can call, each with
// named inputs and one script per operating system, saved and registered as an MCP server.
import { useState } from 'react';
import {
  AUTOMATION_TEMPLATES,
  PLATFORM_KEYS,
  PLATFORM_LABELS,
  SCRIPT_TYPES,
  automationIdOf,
  badInputName,
  definitionFromTemplate,
  effectiveScriptType,
  invalidForCommandPrompt,
  scriptPlaceholder,
  toolNameOf,
  type AutomationDefinition,
  type AutomationTool,
  type InputType,
  type PlatformKey,
  type ScriptType,
} from '../../lib/customAutomation';
import { useCustomAutomationsStore } from '../../stores/customAutomations';
import { Dialog, Field, FIELD_CLASS, INPUT_CLASS, PRIMARY_CLASS } from './parts';

const NEW_TOOL: AutomationTool = { name: '', description: '', inputs: [], scripts: {}, interpreters: {} };

function ToolEditor({ initial, isNew, onCancel, onSave }: { initial: AutomationTool; isNew: boolean; onCancel: () => void; onSave: (tool: AutomationTool) => void }) {
  const [tool, setTool] = useState<AutomationTool>(initial);
  // The types the user picked in this editor; the rest follow the scripts' effective types.
  const [picked, setPicked] = useState<Partial<Record<PlatformKey, ScriptType>>>(initial.interpreters);
  const current: AutomationTool = { ...tool, interpreters: picked };
  const commandPrompt = invalidForCommandPrompt(current);
  const badInput = badInputName(current);
  const canSave = tool.name !== '' && !commandPrompt && badInput === null;
  const setInput = (index: number, change: Partial<AutomationTool['inputs'][number]>) =>
    setTool({ ...tool, inputs: tool.inputs.map((input, at) => (at === index ? { ...input, ...change } : input)) });

  function save(): void {
    const interpreters: Partial<Record<PlatformKey, ScriptType>> = {};
    for (const platform of PLATFORM_KEYS) {
      if ((tool.scripts[platform] ?? '').trim() !== '') interpreters[platform] = effectiveScriptType(current, platform);
    }
    onSave({ ...tool, interpreters });
  }

  return (
    <div className="flex flex-col gap-3" data-testid="tool-editor">
      <h3 className="text-sm font-semibold text-qir-text">{isNew ? 'Add Tool' : 'Edit Tool'}</h3>
      <Field label="Tool Name (snake_case)">
        <input className={INPUT_CLASS} placeholder="e.g., create_track" value={tool.name} onChange={(e) => setTool({ ...tool, name: toolNameOf(e.target.value) })} />
      </Field>
      <Field label="Description (what the AI sees)">
        <input className={INPUT_CLASS} placeholder="e.g., Create a new audio track in Ableton" value={tool.description} onChange={(e) => setTool({ ...tool, description: e.target.value })} />
      </Field>
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between">
          <span className="text-xs font-medium text-qir-text-muted">Inputs (parameters the AI passes)</span>
          <button
            type="button"
            className="qir-text-button text-xs"
            onClick={() => setTool({ ...tool, inputs: [...tool.inputs, { name: '', type: 'string', description: '', required: false }] })}
          >
            + Add Input
          </button>
        </div>
        {tool.inputs.length === 0 ? (
          <p className="text-xs text-qir-text-muted">No inputs — tool will be called with no parameters</p>
        ) : (
          tool.inputs.map((input, index) => (
            <div key={index} className="flex flex-wrap items-center gap-2">
              <input aria-label={`Input ${index + 1} name`} className={`${FIELD_CLASS} w-32 flex-none`} placeholder="name" value={input.name} onChange={(e) => setInput(index, { name: e.target.value })} />
              <select aria-label={`Input ${index + 1} type`} className={`${FIELD_CLASS} w-28 flex-none`} value={input.type} onChange={(e) => setInput(index, { type: e.target.value as InputType })}>
                <option value="string">string</option>
                <option value="number">number</option>
                <option value="boolean">boolean</option>
              </select>
              <input aria-label={`Input ${index + 1} description`} className={`${FIELD_CLASS} min-w-32 flex-1`} placeholder="description" value={input.description} onChange={(e) => setInput(index, { description: e.target.value })} />
              <label className="flex items-center gap-1 text-xs text-qir-text">
                <input type="checkbox" checked={input.required} onChange={(e) => setInput(index, { required: e.target.checked })} />
                Req
              </label>
              <button type="button" className="qir-icon-button" aria-label={`Remove input ${index + 1}`} onClick={() => setTool({ ...tool, inputs: tool.inputs.filter((_, at) => at !== index) })}>
                x
              </button>
            </div>
          ))
        )}
        {badInput !== null && (
          <p role="alert" className="text-xs" style={{ color: 'var(--danger-strong)' }}>
            {badInput === '' ? 'Every input needs a name.' : `"${badInput}" can't be an input name: use letters, digits and "_", not starting with a digit, so that a script can read it.`}
          </p>
        )}
      </div>
      {PLATFORM_KEYS.map((platform) => {
        const type = effectiveScriptType(current, platform);
        const label = `${PLATFORM_LABELS[platform]} Script`;
        return (
          <div key={platform} className="flex flex-col gap-1">
            <div className="flex items-center justify-between gap-2">
              <span className="text-xs font-medium text-qir-text-muted">{label}</span>
              <select
                aria-label={`${label} type`}
                className={`${FIELD_CLASS} w-44 flex-none`}
                value={type}
                onChange={(e) => setPicked({ ...picked, [platform]: e.target.value as ScriptType })}
              >
                {SCRIPT_TYPES[platform].map((option) => (
                  <option key={option.value} value={option.value}>
                    {option.label}
                  </option>
                ))}
              </select>
            </div>
            <textarea
              aria-label={label}
              rows={3}
              className={`${INPUT_CLASS} font-mono text-xs`}
              placeholder={scriptPlaceholder(platform, type)}
              value={tool.scripts[platform] ?? ''}
              onChange={(e) => setTool({ ...tool, scripts: { ...tool.scripts, [platform]: e.target.value } })}
            />
            {platform === 'windows' && commandPrompt && (
              <p role="alert" className="text-xs" style={{ color: 'var(--danger-strong)' }}>
                Command Prompt scripts cannot take inputs. Choose PowerShell, or remove the inputs, to save this tool.
              </p>
            )}
          </div>
        );
      })}
      <div className="flex justify-end gap-2">
        <button type="button" className="qir-secondary-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={PRIMARY_CLASS} disabled={!canSave} onClick={save}>
          Save Tool
        </button>
      </div>
    </div>
  );
}

type Step = 'template' | 'details' | 'tools';

export function AutomationWizard({ onClose }: { onClose: () => void }) {
  const saveDefinition = useCustomAutomationsStore((s) => s.saveDefinition);
  const [step, setStep] = useState<Step>('template');
  const [definition, setDefinition] = useState<AutomationDefinition>(definitionFromTemplate(AUTOMATION_TEMPLATES[AUTOMATION_TEMPLATES.length - 1]!));
  const [editing, setEditing] = useState<{ index: number | null; tool: AutomationTool } | null>(null);
  const [saving, setSaving] = useState(false);

  async function save(): Promise<void> {
    setSaving(true);
    const id = definition.id !== '' ? definition.id : automationIdOf(definition.name);
    const ok = await saveDefinition({ ...definition, id });
    setSaving(false);
    if (ok) onClose();
  }

  return (
    <Dialog title="Create Custom Automation" onClose={onClose} wide testId="automation-wizard">
      {step === 'template' && (
        <div className="flex flex-col gap-3">
          <p className="text-sm text-qir-text-muted">Choose a template to start with, or build from scratch.</p>
          <ul className="grid grid-cols-1 gap-2 sm:grid-cols-2">
            {AUTOMATION_TEMPLATES.map((template) => (
              <li key={template.label}>
                <button
                  type="button"
                  className="flex w-full flex-col items-start gap-1 rounded-xl border border-qir-border p-3 text-left hover:border-qir-gold"
                  onClick={() => {
                    setDefinition(definitionFromTemplate(template));
                    setStep('details');
                  }}
                >
                  <span className="text-sm font-semibold text-qir-text">{template.label}</span>
                  <span className="text-xs text-qir-text-muted">{template.description}</span>
                  {template.tools.length > 0 && <span className="text-xs text-qir-text-muted">{template.tools.length} tools included</span>}
                </button>
              </li>
            ))}
          </ul>
          <div className="flex justify-end">
            <button type="button" className="qir-secondary-button" onClick={onClose}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {step === 'details' && (
        <div className="flex flex-col gap-3">
          <h3 className="text-sm font-semibold text-qir-text">Automation Details</h3>
          <Field label="Name">
            <input
              className={INPUT_CLASS}
              placeholder="e.g., Ableton Live"
              value={definition.name}
              onChange={(e) => {
                const name = e.target.value;
                setDefinition({ ...definition, name, ...(definition.id === '' || definition.id === automationIdOf(definition.name) ? { id: automationIdOf(name) } : {}) });
              }}
            />
          </Field>
          <Field label="Application Name (as it appears in OS)">
            <input className={INPUT_CLASS} placeholder="e.g., Ableton Live 12" value={definition.app} onChange={(e) => setDefinition({ ...definition, app: e.target.value })} />
          </Field>
          <Field label="Description">
            <input className={INPUT_CLASS} placeholder="What does this automation control?" value={definition.description} onChange={(e) => setDefinition({ ...definition, description: e.target.value })} />
          </Field>
          <div className="flex justify-between">
            <button type="button" className="qir-secondary-button" onClick={() => setStep('template')}>
              Back
            </button>
            <button type="button" className={PRIMARY_CLASS} disabled={definition.name.trim() === ''} onClick={() => setStep('tools')}>
              Next: Tools
            </button>
          </div>
        </div>
      )}
      {step === 'tools' &&
        (editing ? (
          <ToolEditor
            initial={editing.tool}
            isNew={editing.index === null}
            onCancel={() => setEditing(null)}
            onSave={(tool) => {
              const tools = editing.index === null ? [...definition.tools, tool] : definition.tools.map((item, at) => (at === editing.index ? tool : item));
              setDefinition({ ...definition, tools });
              setEditing(null);
            }}
          />
        ) : (
          <div className="flex flex-col gap-3">
            <div className="flex items-center justify-between gap-2">
              <h3 className="text-sm font-semibold text-qir-text">Tools for {definition.name || 'Custom Automation'}</h3>
              <button type="button" className="qir-secondary-button" onClick={() => setEditing({ index: null, tool: structuredClone(NEW_TOOL) })}>
                + Add Tool
              </button>
            </div>
            <p className="text-xs text-qir-text-muted">Each tool becomes an action the AI can perform. Scripts read their inputs as variables; the hint in each script box shows how for its script type.</p>
            {definition.tools.length === 0 ? (
              <p className="text-sm text-qir-text-muted">No tools yet. Click &quot;+ Add Tool&quot; to define what this automation can do.</p>
            ) : (
              <ul className="flex flex-col gap-2">
                {definition.tools.map((tool, index) => (
                  <li key={`${tool.name}-${index}`} className="flex items-center gap-2 rounded-lg border border-qir-border p-2" data-testid={`tool-${tool.name}`}>
                    <div className="min-w-0 flex-1">
                      <p className="font-mono text-sm text-qir-text">
                        {tool.name}
                        {tool.inputs.length > 0 && <span className="text-qir-text-muted"> ({tool.inputs.map((input) => input.name).join(', ')})</span>}
                      </p>
                      <p className="text-xs text-qir-text-muted">{tool.description}</p>
                    </div>
                    <button type="button" className="qir-secondary-button" onClick={() => setEditing({ index, tool: structuredClone(tool) })}>
                      Edit
                    </button>
                    <button type="button" className="qir-secondary-button" onClick={() => setDefinition({ ...definition, tools: definition.tools.filter((_, at) => at !== index) })}>
                      Delete
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <div className="flex justify-between">
              <button type="button" className="qir-secondary-button" onClick={() => setStep('details')}>
                Back
              </button>
              <button type="button" className={PRIMARY_CLASS} disabled={saving || definition.name.trim() === '' || definition.tools.length === 0} onClick={() => void save()}>
                Save Automation
              </button>
            </div>
          </div>
        ))}
    </Dialog>
  );
}
