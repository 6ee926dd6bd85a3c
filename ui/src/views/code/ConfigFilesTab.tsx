// The instruction files coding tools read: which exist, an editor for one, and "+ Create"
// from the template for its type.
import { useEffect, useRef } from 'react';
import { configBadge, configTemplate } from '../../lib/configTemplates';
import { ReadFailure } from '../../controls/NotAvailable';
import { useWorkspaces, workspaceStore } from '../../stores/live';
import { Badge, Waiting } from './parts';

function Editor() {
  const path = useWorkspaces((s) => s.activeConfigFile);
  const content = useWorkspaces((s) => s.configFileContent);
  const dirty = useWorkspaces((s) => s.configFileDirty);
  const failure = useWorkspaces((s) => s.configFileFailure);
  const store = workspaceStore.getState;
  const shown = useRef<HTMLDivElement>(null);
  // The editor opens below the list: a file opened from the list is brought into view.
  const opened = failure?.relativePath ?? path;
  useEffect(() => {
    if (opened !== null) shown.current?.scrollIntoView({ block: 'nearest' });
  }, [opened]);
  if (failure) {
    return (
      <div ref={shown} role="alert" className="mt-4 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="config-read-failure">
        <p className="text-sm font-semibold text-qir-text">{failure.relativePath} could not be opened.</p>
        <p className="text-sm" style={{ color: 'var(--danger)' }}>
          {failure.error}
        </p>
        <div className="mt-2 flex gap-2">
          <button type="button" className="qir-secondary-button" onClick={() => void store().openConfigFile(failure.relativePath)}>
            Try again
          </button>
          <button type="button" className="qir-secondary-button" onClick={() => store().closeConfigFile()}>
            Close
          </button>
        </div>
      </div>
    );
  }
  if (path === null) return null;
  return (
    <div ref={shown} className="mt-4 rounded-xl border border-qir-border bg-qir-surface p-3" data-testid="config-editor">
      <div className="mb-2 flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-qir-text">{path}</span>
        {dirty && <Badge tone="amber">unsaved</Badge>}
        <button type="button" className="qir-secondary-button" disabled={!dirty} onClick={() => void store().saveConfigFile()}>
          Save
        </button>
        <button type="button" className="qir-secondary-button" onClick={() => store().closeConfigFile()}>
          Close
        </button>
      </div>
      <textarea
        aria-label={`Contents of ${path}`}
        className="block w-full rounded-lg border border-qir-border bg-qir-canvas p-3 font-mono text-xs text-qir-text"
        style={{ minHeight: 320 }}
        spellCheck={false}
        value={content}
        onChange={(e) => store().setConfigFileContent(e.target.value)}
      />
    </div>
  );
}

export function ConfigFilesTab() {
  const files = useWorkspaces((s) => s.configFiles);
  const state = useWorkspaces((s) => s.lists.configFiles);
  const open = useWorkspaces((s) => s.activeConfigFile);
  const store = workspaceStore.getState;
  return (
    <div>
      <h2 className="text-base font-semibold text-qir-text">AI Config Files</h2>
      <p className="mb-3 text-sm text-qir-text-muted">
        Manage project instruction files that AI tools read natively. These are real files in your project directory — Claude Code, Cursor, Copilot, and QIR all use them.
      </p>
      {state.error !== null ? (
        <ReadFailure title="Config files could not be scanned." error={state.error} />
      ) : !state.loaded ? (
        <Waiting label="Scanning project for config files..." />
      ) : (
        <ul aria-label="Config files" className="flex flex-col gap-2">
          {files.map((file) => (
            <li key={file.relativePath} className="flex items-center gap-3 rounded-lg border border-qir-border px-3 py-2">
              <Badge tone="gold">{configBadge(file.fileType)}</Badge>
              <div className="min-w-0 flex-1">
                <p className="truncate font-mono text-sm text-qir-text">{file.name}</p>
                <p className="truncate text-xs text-qir-text-muted">{file.description}</p>
              </div>
              {file.exists ? (
                <>
                  <Badge tone="green">exists</Badge>
                  <button
                    type="button"
                    className="qir-secondary-button"
                    aria-label={`${open === file.relativePath ? 'Editing' : 'View / Edit'} ${file.name}`}
                    onClick={() => void store().openConfigFile(file.relativePath)}
                  >
                    {open === file.relativePath ? 'Editing' : 'View / Edit'}
                  </button>
                </>
              ) : (
                <button
                  type="button"
                  className="qir-secondary-button"
                  aria-label={`+ Create ${file.name}`}
                  onClick={() => void store().createConfigFile(file.relativePath, configTemplate(file.fileType))}
                >
                  + Create
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <Editor />
      <p className="mt-4 text-xs text-qir-text-muted">
        These files live in your project directory and are version-controlled with your code. Each AI tool looks for its own file format — create multiple to support different tools, or use{' '}
        <code className="font-mono">qir-rules.md</code> for QIR-specific instructions.
      </p>
    </div>
  );
}
