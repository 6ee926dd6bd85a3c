// /space ("QIR Space"): a structured site-project preview. It keeps only the chosen project type
// and the name, calls no command and changes nothing; publishing is not offered here.
import { AlertTriangle, Briefcase, Check, Circle, LayoutTemplate, Lock, Monitor, Plus, Rocket, ShieldCheck, Smartphone, Sparkles, type LucideIcon } from 'lucide-react';
import { useState } from 'react';
import { ENGINE_LABELS, modelLabel } from '../../lib/engineCatalog';
import { brandOf, PROJECT_TYPES, projectType, SETUP_CHECKLIST, UNTITLED_PROJECT, type ChecklistState, type ProjectTypeId } from '../../lib/spaceProject';
import { usePreferencesStore } from '../../stores/preferences';

const TYPE_ICONS: Readonly<Record<ProjectTypeId, LucideIcon>> = { business: Briefcase, landing: Rocket, portal: ShieldCheck, blank: LayoutTemplate };
const OUTLINE = ['Home', 'About', 'Services', 'Contact'];
const TILES = ['Clear structure', 'Approval gates', 'Safe publishing'];
const STATE_ICONS: Readonly<Record<ChecklistState, LucideIcon>> = { done: Check, active: Circle, warning: AlertTriangle, idle: Circle, locked: Lock };

function NativeEngine() {
  const engine = usePreferencesStore((s) => s.activeEngine);
  const model = usePreferencesStore((s) => s.engineModels[s.activeEngine] ?? '');
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="native-engine">
      <h3 className="text-sm font-semibold text-qir-text">Native engine</h3>
      <p className="mt-1 text-sm text-qir-text">{ENGINE_LABELS[engine]}</p>
      {model !== '' && <p className="text-xs text-qir-text-muted">{modelLabel(model)}</p>}
      <p className="mt-2 text-xs text-qir-text-muted">Controlled by QIR Desktop. Desktop credentials and local engines never sync to QIR Space Web.</p>
    </div>
  );
}

export default function SpaceView() {
  const [typeId, setTypeId] = useState<ProjectTypeId>('business');
  const [name, setName] = useState(UNTITLED_PROJECT);
  const type = projectType(typeId);
  const TypeIcon = TYPE_ICONS[typeId];
  return (
    <div className="qir-page-scroll" data-testid="space-view">
      <div className="mx-auto flex w-full flex-col gap-4" style={{ maxWidth: 1500 }}>
        <header className="flex flex-wrap items-center gap-3 rounded-xl border border-qir-border bg-qir-surface px-4 py-3">
          <h1 className="text-base font-semibold text-qir-text">QIR Space</h1>
          <span className="text-qir-text-muted" aria-hidden="true">
            /
          </span>
          <span className="text-sm text-qir-text-muted">{type.name}</span>
          <span className="text-qir-text-muted" aria-hidden="true">
            /
          </span>
          <input aria-label="Project name" className="min-w-0 rounded-lg border border-qir-border bg-qir-surface px-2 py-1 text-sm text-qir-text" value={name} onChange={(e) => setName(e.target.value)} />
          <span className="ml-auto flex items-center gap-1.5 text-xs text-qir-text-muted">
            <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ background: '#22c55e' }} />
            Saved locally
          </span>
          <button type="button" className="qir-secondary-button">
            Preview
          </button>
          <button type="button" className="qir-secondary-button" disabled>
            <Lock size={12} aria-hidden="true" />
            Publish
          </button>
        </header>
        <div className="flex flex-col gap-4 lg:flex-row lg:items-start">
          <aside className="flex w-full shrink-0 flex-col gap-4 lg:w-[230px]" aria-label="Project">
            <div className="flex flex-col gap-2">
              <h2 className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">Project type</h2>
              {PROJECT_TYPES.map((option) => {
                const Icon = TYPE_ICONS[option.id];
                const chosen = option.id === typeId;
                return (
                  <button
                    key={option.id}
                    type="button"
                    aria-pressed={chosen}
                    className={`flex items-start gap-2 rounded-xl border p-3 text-left ${chosen ? 'border-qir-gold bg-qir-surface ring-1 ring-qir-gold' : 'border-qir-border bg-qir-surface'}`}
                    onClick={() => setTypeId(option.id)}
                  >
                    <Icon size={16} aria-hidden="true" className="mt-0.5 shrink-0 text-qir-text-muted" />
                    <span>
                      <span className="block text-sm font-semibold text-qir-text">{option.name}</span>
                      <span className="block text-xs text-qir-text-muted">{option.description}</span>
                    </span>
                  </button>
                );
              })}
            </div>
            <div className="flex flex-col gap-1">
              <h2 className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">Outline</h2>
              {OUTLINE.map((page) => (
                <span key={page} className={`rounded-lg px-2 py-1 text-sm ${page === 'Home' ? 'bg-qir-surface font-semibold text-qir-text' : 'text-qir-text-muted'}`}>
                  {page}
                </span>
              ))}
              <button type="button" className="qir-text-button flex items-center gap-1 self-start">
                <Plus size={12} aria-hidden="true" />
                Add page
              </button>
            </div>
          </aside>
          <section className="flex min-w-0 flex-1 flex-col gap-3" aria-label="Structured preview">
            <div className="flex items-center gap-2">
              <button type="button" className="qir-secondary-button" aria-pressed="true">
                <Monitor size={12} aria-hidden="true" />
                Desktop
              </button>
              <button type="button" className="qir-secondary-button" aria-pressed="false">
                <Smartphone size={12} aria-hidden="true" />
                Mobile
              </button>
              <span className="ml-auto rounded-full bg-qir-surface px-2 py-0.5 text-xs text-qir-text-muted">Structured preview</span>
            </div>
            <div className="mx-auto w-full rounded-xl border border-qir-border bg-qir-surface" style={{ maxWidth: 920 }} data-testid="space-preview">
              <div className="flex items-center justify-between border-b border-qir-border px-5 py-3">
                <span className="text-sm font-bold tracking-wide text-qir-text" data-testid="space-brand">
                  {brandOf(name)}
                </span>
                <nav aria-label="Preview menu" className="flex gap-4 text-xs text-qir-text-muted">
                  {OUTLINE.map((page) => (
                    <span key={page}>{page}</span>
                  ))}
                </nav>
              </div>
              <div className="flex items-center gap-6 px-8 py-10">
                <div className="min-w-0 flex-1">
                  <p className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">{type.eyebrow}</p>
                  <h2 className="mt-2 text-2xl font-bold text-qir-text">{type.title}</h2>
                  <p className="mt-2 text-sm text-qir-text-muted">{type.body}</p>
                  <button type="button" className="qir-secondary-button mt-4">
                    {type.action}
                  </button>
                </div>
                <TypeIcon size={96} aria-hidden="true" className="shrink-0 text-qir-gold" />
              </div>
              <div className="grid grid-cols-3 gap-3 border-t border-qir-border p-5">
                {TILES.map((tile) => (
                  <div key={tile} className="rounded-lg bg-qir-canvas p-3">
                    <p className="text-sm font-semibold text-qir-text">{tile}</p>
                    <p className="text-xs text-qir-text-muted">Built into the project contract and visible before consequential actions.</p>
                  </div>
                ))}
              </div>
            </div>
          </section>
          <aside className="flex w-full shrink-0 flex-col gap-4 lg:w-[285px]" aria-label="Set-up">
            <div className="rounded-xl border border-qir-border bg-qir-surface p-4">
              <h2 className="text-sm font-semibold text-qir-text" data-testid="setup-heading">
                {type.name} setup
              </h2>
              <ol className="mt-2 flex flex-col gap-2">
                {SETUP_CHECKLIST.map((step, index) => {
                  const Icon = STATE_ICONS[step.state];
                  return (
                    <li key={step.title} className="flex items-center gap-2 text-sm">
                      <span aria-hidden="true" className="flex h-5 w-5 shrink-0 items-center justify-center rounded-full bg-qir-canvas text-[11px] text-qir-text">
                        {step.state === 'done' ? <Check size={12} /> : index + 1}
                      </span>
                      <span className="min-w-0 flex-1">
                        <span className="block text-qir-text">{step.title}</span>
                        <span className="block text-xs text-qir-text-muted">{step.status}</span>
                      </span>
                      <Icon size={14} aria-hidden="true" className="shrink-0 text-qir-text-muted" />
                    </li>
                  );
                })}
              </ol>
            </div>
            <NativeEngine />
            <div className="rounded-xl border border-qir-border bg-qir-surface p-4">
              <h3 className="flex items-center gap-1.5 text-sm font-semibold text-qir-text">
                <Sparkles size={14} aria-hidden="true" className="text-qir-gold" />
                You stay in control
              </h3>
              <p className="mt-1 text-xs text-qir-text-muted">QIR prepares structured changes. You review before saving, publishing or running external actions.</p>
            </div>
          </aside>
        </div>
      </div>
    </div>
  );
}
