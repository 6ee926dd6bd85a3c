import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { ENGINE_IDS, ENGINE_LABELS, engineModels, hostedModel, modelLabel, type EngineId } from '../lib/engineCatalog';
import { useLocalEngineStore } from '../stores/localEngine';
import { usePreferencesStore } from '../stores/preferences';
import { useServerStatus } from '../stores/live';
import { serverUnavailable } from '../stores/serverStatus';
import { usePopover } from './usePopover';
import { PLATFORM } from '../platform/platform';

function effortLabel(effort: string, fallback?: string): string {
  if (effort === '' || effort === 'auto') return fallback ? `Auto (${fallback})` : 'Automatic';
  return effort[0]?.toUpperCase() + effort.slice(1);
}

/** Engine, model and reasoning effort for the next message. */
export function ModelSwitcher() {
  const navigate = useNavigate();
  const [open, setOpen, box] = usePopover();
  const engine = usePreferencesStore((s) => s.activeEngine);
  const model = usePreferencesStore((s) => s.engineModels[s.activeEngine] ?? '');
  const effort = usePreferencesStore((s) => s.engineEfforts[s.activeEngine] ?? '');
  const status = useLocalEngineStore((s) => s.status);
  const hosted = hostedModel(model);
  const efforts = hosted?.efforts ?? [];
  const installed = status?.models.map((m) => m.name) ?? [];
  const choices: ReactNode =
    engine === 'ollama' ? (
      !status?.running ? (
        <li className="px-2 text-xs text-qir-text-muted">Ollama is not running</li>
      ) : installed.length === 0 ? (
        <li className="px-2 text-xs text-qir-text-muted">No local models installed</li>
      ) : (
        [...(model && !installed.includes(model) ? [model] : []), ...installed].map((name) => (
          <li key={name}>
            <button
              type="button"
              role="menuitemradio"
              aria-checked={name === model}
              className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas"
              onClick={() => {
                usePreferencesStore.getState().setEngineModel('ollama', name);
                void useLocalEngineStore.getState().setModel(name);
              }}
            >
              {installed.includes(name) ? name : `${name} (configured)`}
            </button>
          </li>
        ))
      )
    ) : (
      engineModels(engine, PLATFORM).map((id) => (
        <li key={id}>
          <button
            type="button"
            role="menuitemradio"
            aria-checked={id === (model || 'auto')}
            className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas"
            onClick={() => usePreferencesStore.getState().setEngineModel(engine, id)}
          >
            {modelLabel(id)}
          </button>
        </li>
      ))
    );

  return (
    <div ref={box} className="qir-model-switcher relative min-w-0">
      <button type="button" className="qir-secondary-button block max-w-full truncate text-xs" aria-haspopup="dialog" aria-expanded={open} onClick={() => setOpen(!open)}>
        {model ? modelLabel(model) : 'Automatic'} · {ENGINE_LABELS[engine]}
        {efforts.length > 0 ? ` · ${effortLabel(effort, hosted?.defaultEffort)}` : ''}
      </button>
      {open && (
        <div role="dialog" aria-label="Choose AI engine and model" className="absolute bottom-full left-0 z-30 mb-2 max-h-[28rem] w-80 overflow-y-auto rounded-xl border border-qir-border bg-qir-surface p-2 shadow-lg">
          <p className="px-2 text-xs font-semibold text-qir-text">AI engine and model</p>
          <p className="px-2 pb-1 text-xs text-qir-text-muted">Applies to your next message</p>
          <ul aria-label="Engine">
            {ENGINE_IDS.map((id: EngineId) => (
              <li key={id}>
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={id === engine}
                  className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas"
                  onClick={() => usePreferencesStore.getState().setEngine(id)}
                >
                  {ENGINE_LABELS[id]}
                </button>
              </li>
            ))}
          </ul>
          <p className="mt-2 px-2 text-xs font-semibold text-qir-text">Model</p>
          <ul aria-label="Model">{choices}</ul>
          {efforts.length > 0 && (
            <>
              <p className="mt-2 px-2 text-xs font-semibold text-qir-text">Reasoning effort</p>
              <ul aria-label="Reasoning effort">
                {['auto', ...efforts].map((e) => (
                  <li key={e}>
                    <button
                      type="button"
                      role="menuitemradio"
                      aria-checked={(effort || 'auto') === e}
                      className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas"
                      onClick={() => usePreferencesStore.getState().setEngineEffort(engine, e)}
                    >
                      {e === 'auto' ? `Automatic${hosted?.defaultEffort ? ` (${hosted.defaultEffort})` : ''}` : effortLabel(e)}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
          <p className="mt-2 px-2 text-xs text-qir-text-muted">
            {engine === 'ollama'
              ? status?.running
                ? 'Local model · runs on this computer; hard requests may go to the cloud provider whose key you added'
                : 'Local engine unavailable'
              : 'Official CLI option · access checked when used'}
          </p>
          <div className="mt-2 flex gap-3 px-2 text-xs">
            <button type="button" className="qir-text-button" onClick={() => navigate('/help?topic=ai-engines')}>
              How engines and models work
            </button>
            <button type="button" className="qir-text-button" onClick={() => navigate('/settings?tab=engine')}>
              Open AI settings
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

/** Context and capabilities for the message being written. */
export function ComposerActions({ onAddFiles, onInsert }: { onAddFiles?: () => void; onInsert?: (text: string) => void }) {
  const navigate = useNavigate();
  const [open, setOpen, box] = usePopover();
  const servers = usePreferencesStore((s) => s.mcpServers);
  const webSearchUnavailable = useServerStatus((s) => serverUnavailable(s.byId['web-search']));
  const webSearch = !webSearchUnavailable && servers.some((s) => s.id === 'web-search' && s.enabled);
  const go = (path: string) => {
    setOpen(false);
    navigate(path);
  };
  const items: [string, string, () => void][] = [
    ...(onAddFiles ? ([['Add files or photos', 'Images, PDFs, documents, and code', () => (setOpen(false), onAddFiles())]] as [string, string, () => void][]) : []),
    ['Add a project', 'Keep files and conversations together', () => go('/code')],
    ['QIR Packs', 'Use specialist skills and operating procedures', () => go('/settings?tab=packs')],
    ['Connected tools', 'Choose what QIR can access for this work', () => go('/connections?tab=mcp')],
    webSearch
      ? ['Web research', 'Start with current sources from the web', () => (setOpen(false), onInsert?.('Research this using current web sources: '))]
      : ['Set up web research', 'Enable QIR’s Web Search connection', () => go('/connections?tab=mcp')],
    ['Start an automation', 'Build or run a repeatable workflow', () => go('/automations')],
  ];
  return (
    <div ref={box} className="relative">
      <button type="button" className="qir-icon-button" aria-label="Add context or use an QIR capability" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        +
      </button>
      {open && (
        <div role="menu" aria-label="Work with QIR" className="absolute bottom-full left-0 z-30 mb-2 w-72 rounded-xl border border-qir-border bg-qir-surface p-2 shadow-lg">
          <p className="px-2 text-xs font-semibold text-qir-text">Work with QIR</p>
          <p className="px-2 pb-1 text-xs text-qir-text-muted">Add context or choose a capability</p>
          {items.map(([title, detail, run]) => (
            <button key={title} type="button" role="menuitem" className="block w-full rounded-lg px-2 py-1.5 text-left hover:bg-qir-canvas" onClick={run}>
              <span className="block text-sm text-qir-text">{title}</span>
              <span className="block text-xs text-qir-text-muted">{detail}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
