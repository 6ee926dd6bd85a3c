// Code mode, and "Work With Me": screen awareness with its processing, its local models (which
// the local engine can pull and start) and its interval.
import { useEffect, useId, useState } from 'react';
import { useNavigate } from 'react-router';
import { CODE_LANGUAGES, cloudTokenEstimate, modelInstalled, PROCESSING_CHOICES, SCREEN_MODELS, workWithMeNote, type ScreenModel } from '../../lib/featuresTab';
import { isDesktopShell } from '../../platform/bridge';
import { PLATFORM } from '../../platform/platform';
import { NotAvailable } from '../../controls/NotAvailable';
import { Switch } from '../../controls/Switch';
import { useLocalEngineStore } from '../../stores/localEngine';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';
import { Section } from './parts';
import { choiceClass, FIELD } from './TalkModeSection';

const switchLabel = (on: boolean, what: string) => `${on ? 'Disable' : 'Enable'} ${what}`;

export function CodeModeSection() {
  const codeMode = usePreferencesStore((s) => s.codeMode);
  const maxLiveAgents = usePreferencesStore((s) => s.maxLiveAgents);
  const navigate = useNavigate();
  const id = useId();
  return (
    <Section title="Code Mode" id="settings-code-mode" testId="code-mode-section">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">QIR can read, write, review, and debug code</p>
        <Switch checked={codeMode} label={switchLabel(codeMode, 'Code Mode')} onChange={(on) => usePreferencesStore.getState().setCodeMode(on)} />
      </div>
      {codeMode && (
        <div className="mt-3 flex flex-col gap-3">
          <div className="flex items-start gap-3">
            <div className="flex-1">
              <label htmlFor={`${id}-agents`} className="text-sm font-medium text-qir-text">
                Max simultaneous agents
              </label>
              <p className="text-xs text-qir-text-muted">Ceiling on background agents running at once, including ones an agent spawns for itself. Above this, work queues instead of piling on.</p>
            </div>
            <input
              id={`${id}-agents`}
              type="number"
              min={1}
              max={64}
              className={`${FIELD} w-20`}
              value={maxLiveAgents}
              onChange={(event) => usePreferencesStore.getState().setMaxLiveAgents(event.target.value)}
            />
          </div>
          <ul className="flex flex-wrap gap-1.5" aria-label="Languages code mode works with">
            {CODE_LANGUAGES.map((language) => (
              <li key={language} className="qir-code-badge">
                {language}
              </li>
            ))}
          </ul>
          <div>
            <button type="button" className="qir-secondary-button" onClick={() => navigate('/code')}>
              Manage Code Workspaces &amp; Rules
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

function ModelList({ kind, label, note }: { kind: ScreenModel['kind']; label: string; note: string }) {
  const ambient = usePreferencesStore((s) => s.ambient);
  const status = useLocalEngineStore((s) => s.status);
  const [pulling, setPulling] = useState<string | null>(null);
  const chosen = kind === 'vision' ? ambient.visionModel : ambient.textModel;
  const installed = status?.models ?? [];

  const pull = async (model: ScreenModel) => {
    setPulling(model.id);
    try {
      await useLocalEngineStore.getState().pullModel(model.id);
      toast(`${model.label} installed`, 'success');
      await useLocalEngineStore.getState().fetchStatus();
    } catch {
      toast(`Failed to install ${model.label}`, 'error');
    } finally {
      setPulling(null);
    }
  };

  return (
    <fieldset className="flex flex-col gap-1">
      <legend className="text-sm font-medium text-qir-text">{label}</legend>
      <p className="text-xs text-qir-text-muted">{note}</p>
      <ul className="mt-1 flex flex-col gap-1">
        {SCREEN_MODELS.filter((model) => model.kind === kind).map((model) => {
          const has = modelInstalled(model.id, installed);
          return (
            <li key={model.id} className="flex items-center gap-2 text-sm text-qir-text" data-testid="screen-model" data-model={model.id}>
              <label className="flex flex-1 items-center gap-2">
                <input
                  type="radio"
                  name={`screen-model-${kind}`}
                  checked={chosen === model.id}
                  onChange={() => void usePreferencesStore.getState().setAmbient(kind === 'vision' ? { visionModel: model.id } : { textModel: model.id })}
                />
                <span>{model.label}</span>
                {has && <span className="text-xs text-qir-success">installed</span>}
                <span className="text-xs text-qir-text-muted">{model.memory}</span>
              </label>
              {!has && status?.running === true && (
                <button type="button" className="qir-icon-button" title={`Install ${model.label}`} aria-label={`Install ${model.label}`} disabled={pulling !== null} onClick={() => void pull(model)}>
                  {pulling === model.id ? '...' : '↓'}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </fieldset>
  );
}

function OllamaStart() {
  const status = useLocalEngineStore((s) => s.status);
  const [starting, setStarting] = useState(false);
  if (status === null || status.running) return null;
  const start = async () => {
    setStarting(true);
    try {
      await useLocalEngineStore.getState().start();
      await useLocalEngineStore.getState().fetchStatus();
      toast('Ollama started', 'success');
    } catch {
      toast('Failed to start Ollama', 'error');
    } finally {
      setStarting(false);
    }
  };
  return (
    <div className="flex items-center gap-3" data-testid="ollama-start">
      <p className="text-sm text-qir-text">Ollama is not running.</p>
      <button type="button" className="qir-secondary-button" disabled={starting} onClick={() => void start()}>
        {starting ? 'Starting...' : 'Start Ollama'}
      </button>
    </div>
  );
}

export function WorkWithMeSection({ unavailable, permissionMissing, onTurnedOn }: { unavailable: string | null; permissionMissing: boolean; onTurnedOn: () => void }) {
  const ambient = usePreferencesStore((s) => s.ambient);
  const id = useId();

  useEffect(() => {
    if (isDesktopShell() && ambient.enabled && useLocalEngineStore.getState().status === null) void useLocalEngineStore.getState().fetchStatus();
  }, [ambient.enabled]);

  const title = 'QIR Work With Me';
  if (unavailable !== null) return <NotAvailable title={title} sentence={unavailable} />;
  const toggle = (on: boolean) => {
    if (on) onTurnedOn();
    void usePreferencesStore.getState().setAmbient({ enabled: on });
  };
  const note = workWithMeNote(ambient.processing, permissionMissing, PLATFORM);
  return (
    <Section title={title} id="settings-work-with-me" testId="work-with-me-section">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">QIR observes your workflow, learns your routines, and proactively assists</p>
        <Switch checked={ambient.enabled} label={switchLabel(ambient.enabled, title)} onChange={toggle} />
      </div>
      {ambient.enabled && (
        <div className="mt-3 flex flex-col gap-3">
          <fieldset>
            <legend className="text-sm font-medium text-qir-text">Processing</legend>
            <div className="mt-1 grid grid-cols-3 gap-2">
              {PROCESSING_CHOICES.map((choice) => (
                <button
                  key={choice.id}
                  type="button"
                  className={`${choiceClass(ambient.processing === choice.id)} flex flex-col items-start text-left`}
                  aria-pressed={ambient.processing === choice.id}
                  onClick={() => void usePreferencesStore.getState().setAmbient({ processing: choice.id })}
                >
                  <span className="font-medium">{choice.label}</span>
                  <span className="text-xs text-qir-text-muted">{choice.note}</span>
                </button>
              ))}
            </div>
          </fieldset>
          {ambient.processing === 'cloud' ? (
            <p className="text-sm text-qir-text" data-testid="cloud-token-estimate">
              Cloud processing uses your API quota. Screen analysis at {ambient.screenInterval}s intervals uses approximately {cloudTokenEstimate(ambient.screenInterval)}K tokens per hour.
            </p>
          ) : (
            <>
              <ModelList kind="vision" label="Screen analysis model" note="Vision model for understanding what's on your screen" />
              <ModelList kind="text" label="Pattern analysis model" note="Text model for detecting workflow routines — runs once daily" />
              <OllamaStart />
            </>
          )}
          <div className="flex items-center gap-3">
            <div className="flex-1">
              <label htmlFor={`${id}-interval`} className="text-sm font-medium text-qir-text">
                Awareness interval
              </label>
              <p className="text-xs text-qir-text-muted">How often QIR checks your screen</p>
            </div>
            <input
              id={`${id}-interval`}
              type="range"
              min={5}
              max={60}
              step={5}
              value={ambient.screenInterval}
              onChange={(event) => void usePreferencesStore.getState().setAmbient({ screenInterval: Number(event.target.value) })}
            />
            <span className="w-10 text-sm text-qir-text">{ambient.screenInterval}s</span>
          </div>
        </div>
      )}
      {(ambient.enabled || permissionMissing) && (
        <p className="mt-3 text-xs text-qir-text-muted" data-testid="work-with-me-note" role={permissionMissing ? 'alert' : undefined}>
          {note}
        </p>
      )}
    </Section>
  );
}
