// The AI Engine tab: which engine answers in chat, the command-line tools, the active engine's
// model and usage, and what Kestrum Lite runs may spend.
import { Check, Cpu, Terminal } from 'lucide-react';
import { useEffect, useState } from 'react';
import { ENGINE_LABELS } from '../../lib/engineCatalog';
import { ENGINE_DESCRIPTIONS, engineChoices } from '../../lib/engineTab';
import { isDesktopShell } from '../../platform/bridge';
import { cliEngineStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { CliEngines } from './CliEngines';
import { EngineModel } from './EngineModel';
import { KestrumLiteSpending } from './KestrumLiteSpending';
import { Section } from './parts';

function ActiveEngine() {
  const active = usePreferencesStore((s) => s.activeEngine);
  const [available, setAvailable] = useState<string[]>([]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    cliEngineStore.getState().available().then(
      (ids) => {
        if (live) setAvailable(ids);
      },
      () => {
        if (live) setAvailable([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <Section title="Active AI Engine" id="settings-active-engine" testId="active-engine">
      <p className="mt-1 text-sm text-qir-text-muted">Choose which AI engine powers QIR chat. The status bar and sidebar reflect your choice.</p>
      <div className="mt-3 flex flex-col gap-2" role="group" aria-label="AI engines">
        {engineChoices(available, active).map((engine) => {
          const selected = engine === active;
          const Icon = engine === 'ollama' ? Cpu : Terminal;
          return (
            <button
              key={engine}
              type="button"
              aria-pressed={selected}
              data-testid="engine-choice"
              className={`flex items-start gap-3 rounded-lg border p-3 text-left ${selected ? 'border-qir-gold' : 'border-qir-border'}`}
              onClick={() => usePreferencesStore.getState().setEngine(engine)}
            >
              <Icon size={18} aria-hidden="true" className="mt-0.5 shrink-0 text-qir-text-muted" />
              <span className="min-w-0 flex-1">
                <span className="block text-sm font-medium text-qir-text">{ENGINE_LABELS[engine]}</span>
                <span className="block text-xs text-qir-text-muted">{ENGINE_DESCRIPTIONS[engine]}</span>
              </span>
              {selected && <Check size={18} aria-hidden="true" className="shrink-0 text-qir-success" />}
            </button>
          );
        })}
      </div>
      <p className="mt-3 text-xs text-qir-text-muted">
        Claude, Gemini, Copilot, and Codex appear here automatically when their command-line tool is installed. Most people never need them — the built-in engine handles
        everything, privately, with no setup.
      </p>
    </Section>
  );
}

export function EngineTab() {
  return (
    <div className="flex flex-col gap-4">
      <ActiveEngine />
      <CliEngines />
      <EngineModel />
      <KestrumLiteSpending />
    </div>
  );
}
