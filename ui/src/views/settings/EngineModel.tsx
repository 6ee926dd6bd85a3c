// The active engine's model: the installed local models for the built-in engine; for a
// command-line engine its routing choices, reasoning effort, an exact model id to pin, and the
// usage its provider reports.
import { useEffect, useId, useState } from 'react';
import { ENGINE_LABELS, type EngineId } from '../../lib/engineCatalog';
import { effortLabel, exactModelIdProblem, EXACT_MODEL_ID_LIMIT, EXTRA_ENTRY, routingList, usageWindows } from '../../lib/engineTab';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { NotAvailable } from '../../controls/NotAvailable';
import { offlineCatalog, PREVIEW_CATALOG_SOURCE, useCliModelStore, type CatalogModel } from '../../stores/cliModels';
import { useLocalEngineStore } from '../../stores/localEngine';
import { usePreferencesStore } from '../../stores/preferences';
import { ClaudeUsageReport } from './ClaudeUsageReport';
import { Section } from './parts';

const FIELD = 'rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text';

function gigabytes(bytes: number): string {
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

function LocalModels() {
  const status = useLocalEngineStore((s) => s.status);
  const error = useLocalEngineStore((s) => s.error);
  const chosen = usePreferencesStore((s) => s.engineModels.ollama ?? '');

  useEffect(() => {
    if (isDesktopShell()) void useLocalEngineStore.getState().fetchStatus();
  }, []);

  if (status === null && isUnbuilt('get_ollama_status')) return <NotAvailable title="Local models" sentence="get_ollama_status is not available yet." />;
  const choose = (model: string) => {
    usePreferencesStore.getState().setEngineModel('ollama', model);
    void useLocalEngineStore.getState().setModel(model);
  };
  const state = status === null ? null : status.running ? 'Running' : status.installed ? 'Installed but not running' : 'Not installed';
  return (
    <>
      <p className="mt-1 text-sm text-qir-text-muted">Select from locally installed Ollama models.</p>
      {state !== null && (
        <p className="mt-2 text-sm font-medium text-qir-text" data-testid="ollama-state">
          {state}
        </p>
      )}
      {error !== null && (
        <p role="alert" className="mt-2 text-sm text-qir-danger">
          {error}
        </p>
      )}
      {status?.running && status.models.length > 0 && (
        <div className="mt-3 flex flex-wrap gap-2" role="group" aria-label="Installed models">
          {status.models.map((model) => (
            <button
              key={model.name}
              type="button"
              aria-pressed={model.name === chosen}
              className={`qir-secondary-button ${model.name === chosen ? 'border-qir-gold' : ''}`}
              onClick={() => choose(model.name)}
            >
              {model.name}
              {typeof model.size === 'number' && <span className="text-xs text-qir-text-muted">{gigabytes(model.size)}</span>}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

const AVAILABILITY: Readonly<Record<CatalogModel['availability'], string>> = {
  account: 'Available to this account',
  runtime: 'CLI chooses at runtime',
  official: 'Official CLI option',
};

function ModelDetails({ engine, model }: { engine: EngineId; model: CatalogModel }) {
  const stored = usePreferencesStore((s) => s.engineEfforts[engine] ?? 'auto');
  const effort = model.supportedEfforts.some((level) => level === stored) ? stored : 'auto';
  const setEffort = (level: string) => usePreferencesStore.getState().setEngineEffort(engine, level);
  const levels = ['auto', ...model.supportedEfforts];
  return (
    <div className="mt-3 rounded-lg border border-qir-border p-3" data-testid="model-details">
      <p className="text-sm font-medium text-qir-text">{model.label}</p>
      <p className="text-xs text-qir-text-muted">{AVAILABILITY[model.availability]}</p>
      <p className="font-mono text-xs text-qir-text-muted">{model.id}</p>
      {model.description !== '' && <p className="mt-1 text-sm text-qir-text">{model.description}</p>}
      {model.updateHint && <p className="mt-1 text-xs text-qir-text-muted">{model.updateHint}</p>}
      {model.availability === 'official' && <p className="mt-1 text-xs text-qir-text-muted">Your plan and organization policy are checked by the CLI when the request runs.</p>}
      {model.supportedEfforts.length > 0 && (
        <fieldset className="mt-3">
          <legend className="text-sm font-medium text-qir-text">Reasoning effort</legend>
          <div role="radiogroup" aria-label="Reasoning effort" className="mt-1 flex flex-wrap gap-3">
            {levels.map((level) => (
              <label key={level} className="flex items-center gap-1.5 text-sm text-qir-text">
                <input type="radio" name={`effort-${engine}`} checked={effort === level} onChange={() => setEffort(level)} />
                {level === 'auto' ? `Automatic${model.defaultEffort ? ` — ${model.defaultEffort} default` : ''}` : effortLabel(level)}
              </label>
            ))}
          </div>
          <p className="mt-1 text-xs text-qir-text-muted">Lower is faster and lighter; higher spends more reasoning tokens. Unsupported levels are never shown.</p>
        </fieldset>
      )}
    </div>
  );
}

function ExactModelId({ engine, pinned, current, onStored }: { engine: EngineId; pinned: readonly CatalogModel[]; current: string; onStored: () => void }) {
  const id = useId();
  const [typed, setTyped] = useState(current);
  const [problem, setProblem] = useState<string | null>(null);
  const store = (text: string) => {
    setTyped(text);
    if (text.trim() === '') {
      setProblem(null);
      return;
    }
    const refused = exactModelIdProblem(text);
    setProblem(refused);
    if (refused === null) {
      usePreferencesStore.getState().setEngineModel(engine, text.trim());
      onStored();
    }
  };
  return (
    <div className="mt-2 flex flex-col gap-1" data-testid="exact-model">
      <label htmlFor={id} className="text-sm font-medium text-qir-text">
        Exact model ID
      </label>
      <input
        id={id}
        className={`${FIELD} font-mono`}
        value={typed}
        maxLength={EXACT_MODEL_ID_LIMIT}
        placeholder="Provider model ID"
        list={pinned.length > 0 ? `${id}-pinned` : undefined}
        aria-invalid={problem !== null}
        aria-describedby={problem !== null ? `${id}-problem` : undefined}
        onChange={(event) => store(event.target.value)}
      />
      {pinned.length > 0 && (
        <datalist id={`${id}-pinned`}>
          {pinned.map((model) => (
            <option key={model.id} value={model.id} label={model.label} />
          ))}
        </datalist>
      )}
      {problem !== null && (
        <p id={`${id}-problem`} role="alert" className="text-xs text-qir-danger">
          {problem}
        </p>
      )}
      <p className="text-xs text-qir-text-muted">A pinned ID never moves to a newer model. QIR passes it directly to the CLI; an unavailable ID fails when the request runs.</p>
      {pinned.length > 0 && (
        <div role="group" aria-label="Pinned model suggestions" className="flex flex-wrap gap-1.5">
          {pinned.map((model) => (
            <button key={model.id} type="button" className="qir-secondary-button font-mono text-xs" title={model.label} onClick={() => store(model.id)}>
              {model.id}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function Usage({ engine }: { engine: EngineId }) {
  const usage = useCliModelStore((s) => s.usage[engine]);
  const loading = useCliModelStore((s) => s.usageLoading[engine] === true);
  if (usage && !usage.available && isNotAvailableYet(usage.message)) return <NotAvailable title="Usage" sentence={usage.message} />;
  const windows = usageWindows(usage?.windows);
  return (
    <div className="mt-4 border-t border-qir-border pt-3" data-testid="cli-usage">
      <div className="flex items-start gap-3">
        <div className="flex-1">
          <h3 className="text-sm font-semibold text-qir-text">Usage</h3>
          <p className="text-xs text-qir-text-muted">Provider-reported account limits only</p>
        </div>
        <button type="button" className="qir-secondary-button" disabled={loading} onClick={() => void useCliModelStore.getState().refreshUsage(engine)}>
          {loading ? 'Refreshing…' : 'Refresh usage'}
        </button>
      </div>
      {windows.length > 0 && (
        <ul className="mt-2 flex flex-col gap-2" aria-label="Usage windows">
          {windows.map((window) => {
            const used = Math.round(window.usedPercent);
            return (
              <li key={window.label} data-testid="usage-window">
                <div className="flex justify-between text-xs text-qir-text">
                  <span>{window.label}</span>
                  <span>{used}% used</span>
                </div>
                <div className="mt-1 h-1.5 w-full rounded bg-qir-canvas" role="progressbar" aria-label={window.label} aria-valuenow={used} aria-valuemin={0} aria-valuemax={100}>
                  <div className="h-1.5 rounded" style={{ width: `${Math.min(100, Math.max(0, used))}%`, background: 'var(--accent-text)' }} />
                </div>
                {window.resetsAt !== null && <p className="text-xs text-qir-text-muted">Resets {new Date(window.resetsAt * 1000).toLocaleString()}</p>}
              </li>
            );
          })}
        </ul>
      )}
      <p className="mt-2 text-xs text-qir-text-muted">{usage?.message ? usage.message : 'Usage has not been checked yet.'}</p>
      {usage && <p className="text-xs text-qir-text-muted">Source: {usage.source}</p>}
    </div>
  );
}

function Catalogue({ engine }: { engine: EngineId }) {
  const id = useId();
  const label = ENGINE_LABELS[engine];
  const stored = useCliModelStore((s) => s.catalogs[engine]);
  const loading = useCliModelStore((s) => s.loading[engine] === true);
  const error = useCliModelStore((s) => s.errors[engine] ?? null);
  const current = usePreferencesStore((s) => s.engineModels[engine] ?? '');
  const [userOpen, setUserOpen] = useState<boolean | null>(null);

  if (stored === undefined && error !== null && isNotAvailableYet(error)) return <NotAvailable title="Model catalogue" sentence={error} />;
  const catalog = stored ?? offlineCatalog(engine);
  const preview = catalog.source === PREVIEW_CATALOG_SOURCE;
  const models = catalog.models.length > 0 ? catalog.models : offlineCatalog(engine).models.filter((model) => model.id === 'auto');
  const routing = routingList(models, current, preview);
  const shownId = routing.value === EXTRA_ENTRY ? current : routing.value;
  const chosen = models.find((model) => model.id === shownId);
  const open = !preview && (userOpen ?? routing.opensAdvanced);
  const status = loading
    ? `Checking ${label} for available models…`
    : catalog.message !== ''
      ? catalog.message
      : (error ?? 'Automatic routing is recommended. Refresh in the installed app to check this CLI.');

  const chooseRoute = (value: string) => {
    if (value === EXTRA_ENTRY) {
      setUserOpen(true);
      return;
    }
    usePreferencesStore.getState().setEngineModel(engine, value);
    setUserOpen(false);
  };

  return (
    <>
      <div className="mt-2 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text" role="status" data-testid="catalog-status">
          {status}
        </p>
        <button type="button" className="qir-secondary-button shrink-0" disabled={loading} onClick={() => void useCliModelStore.getState().refresh(engine)}>
          {loading ? 'Checking…' : 'Refresh models'}
        </button>
      </div>
      <div className="mt-3 flex flex-col gap-1">
        <label htmlFor={id} className="text-sm font-medium text-qir-text">
          Model routing
        </label>
        <select id={id} className={FIELD} value={routing.value} onChange={(event) => chooseRoute(event.target.value)}>
          {routing.choices.map((model) => (
            <option key={model.id} value={model.id}>
              {model.label}
            </option>
          ))}
          {routing.extra !== null && <option value={EXTRA_ENTRY}>{routing.extra}</option>}
        </select>
      </div>
      {chosen && <ModelDetails engine={engine} model={chosen} />}
      {!preview && (
        <div className="mt-3">
          <button type="button" className="qir-text-button" aria-expanded={open} onClick={() => setUserOpen(!open)}>
            {open ? 'Hide advanced: pin an exact model' : 'Advanced: pin an exact model'}
          </button>
          {open && <ExactModelId engine={engine} pinned={routing.pinned} current={routing.value === EXTRA_ENTRY ? current : ''} onStored={() => setUserOpen(true)} />}
        </div>
      )}
      <p className="mt-3 text-xs text-qir-text-muted" data-testid="catalog-source">
        Source: {catalog.source}
        {catalog.cliVersion ? ` · Installed: ${catalog.cliVersion}` : ''}
      </p>
    </>
  );
}

function CliModel({ engine }: { engine: EngineId }) {
  useEffect(() => {
    const store = useCliModelStore.getState();
    void store.refresh(engine);
    void store.refreshUsage(engine);
  }, [engine]);

  return (
    <>
      <p className="mt-1 text-sm text-qir-text-muted">Automatic follows the installed CLI&apos;s current model routing. Enter an explicit model ID only when you need to pin one.</p>
      <Catalogue engine={engine} />
      <Usage engine={engine} />
      {engine === 'claude' && <ClaudeUsageReport />}
    </>
  );
}

export function EngineModel() {
  const engine = usePreferencesStore((s) => s.activeEngine);
  return (
    <Section title={`${ENGINE_LABELS[engine]} — Model`} id="settings-engine-model" testId="engine-model">
      {engine === 'ollama' ? <LocalModels /> : <CliModel key={engine} engine={engine} />}
    </Section>
  );
}
