// Registering a project folder: the folder dialog inside the shell, a folder input standing in
// for it in the browser preview (where only the folder's name is used).
import { useState } from 'react';
import { isDesktopShell } from '../../platform/bridge';
import { PLATFORM } from '../../platform/platform';
import { refusalText } from '../../platform/preview';
import { openDialog } from '../../platform/shellServices';
import { useWorkspaces, workspaceStore } from '../../stores/live';

const PREVIEW_SCHEME = 'browser-preview://';

function pickerFailure(error: unknown): string {
  const text = refusalText(error);
  return PLATFORM === 'linux' ? `The folder picker could not open. ${text}` : `Windows could not open the folder picker. ${text}`;
}

export function AddProjectForm({ onClose }: { onClose: () => void }) {
  const inShell = isDesktopShell();
  const loading = useWorkspaces((s) => s.isLoading);
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [notice, setNotice] = useState('');
  const close = () => {
    setPath('');
    setName('');
    setNotice('');
    onClose();
  };
  const canAdd = !loading && (inShell ? path !== '' : path !== '' || name.trim() !== '');
  return (
    <form
      aria-label="Add Project"
      className="rounded-xl border border-qir-border bg-qir-surface p-3"
      onSubmit={async (e) => {
        e.preventDefault();
        if (!canAdd) return;
        const target = path !== '' ? path : `${PREVIEW_SCHEME}${name.trim()}`;
        // A refused folder keeps the form as it was, so the user can try again or choose another.
        if (await workspaceStore.getState().addWorkspace(target, name.trim() || undefined)) close();
      }}
    >
      <h2 className="mb-2 text-sm font-semibold text-qir-text">Add Project</h2>
      {inShell ? (
        <button
          type="button"
          className="qir-secondary-button w-full"
          onClick={async () => {
            setNotice('');
            try {
              const picked = await openDialog({ directory: true, multiple: false, title: 'Select project folder' });
              const chosen = Array.isArray(picked) ? picked[0] : picked;
              if (chosen) setPath(chosen);
            } catch (error) {
              setNotice(pickerFailure(error));
            }
          }}
        >
          {path ? 'Choose a different folder' : 'Choose project folder'}
        </button>
      ) : (
        <label className="block text-xs text-qir-text-muted">
          Choose folder for preview
          <input
            type="file"
            className="mt-1 block w-full text-xs text-qir-text"
            // The folder chooser of the browser: only the first file's top folder is read.
            {...({ webkitdirectory: '' } as Record<string, string>)}
            onChange={(e) => {
              const first = e.target.files?.[0];
              const top = (first?.webkitRelativePath || first?.name || '').split('/')[0] ?? '';
              if (top === '') return;
              setPath(`${PREVIEW_SCHEME}${top}`);
              setNotice('Preview only: QIR uses the folder name to demonstrate project navigation. No files are read, scanned, or changed in the browser.');
            }}
          />
        </label>
      )}
      {path && (
        <p className="mt-2 break-all rounded-lg border px-2 py-1 font-mono text-xs" style={{ borderColor: 'var(--ok-border)', background: 'var(--ok-tint)', color: 'var(--ok-strong)' }}>
          {path}
        </p>
      )}
      {notice && (
        <p role={inShell ? 'alert' : 'note'} className="mt-2 text-xs text-qir-text-muted">
          {notice}
        </p>
      )}
      <input
        aria-label="Display name"
        className="mt-2 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted"
        placeholder={inShell ? 'Display name (optional)' : 'Preview project name'}
        value={name}
        onChange={(e) => setName(e.target.value)}
      />
      <div className="mt-2 flex gap-2">
        <button type="submit" className="qir-secondary-button flex-1" disabled={!canAdd}>
          {loading ? 'Scanning...' : 'Add Project'}
        </button>
        <button type="button" className="qir-secondary-button" onClick={close}>
          Cancel
        </button>
      </div>
    </form>
  );
}
