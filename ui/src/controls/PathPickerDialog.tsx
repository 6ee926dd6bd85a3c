// The in-page file and folder dialog: a listing of one folder at a time, a name for saving.
import { ArrowUp, File, Folder } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { refusalText } from '../platform/preview';
import { joinPath, saveNameProblem, splitDefaultPath, usePathPicker, visibleEntries, formatSize } from '../platform/pathPicker';
import { listFolder, type FolderListing } from '../platform/shellServices';

const TITLES = { open: 'Choose a file', folder: 'Choose a folder', save: 'Save as' } as const;

export default function PickerDialog() {
  const pending = usePathPicker((state) => state.pending);
  const answer = usePathPicker((state) => state.answer);
  const purpose = pending?.purpose ?? 'open';
  const initial = splitDefaultPath(pending?.options.defaultPath);
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState(initial.name);
  const [busy, setBusy] = useState(false);
  const request = useRef(0);
  const dialog = useRef<HTMLDivElement>(null);

  const go = async (path: string | undefined) => {
    const mine = ++request.current;
    setBusy(true);
    try {
      const next = await listFolder(path);
      if (mine !== request.current) return;
      setListing(next);
      setSelected(null);
      setError(null);
    } catch (failure) {
      if (mine === request.current) setError(refusalText(failure));
    } finally {
      if (mine === request.current) setBusy(false);
    }
  };

  // The focus comes back to whatever opened the picker once it closes.
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return () => opener?.focus();
  }, []);

  useEffect(() => {
    void go(initial.folder);
    dialog.current?.focus();
    // The first listing only; later ones follow the user's moves.
  }, []);

  const entries = listing ? visibleEntries(listing.entries, purpose, pending?.options.filters) : [];
  const problem = purpose === 'save' ? saveNameProblem(name) : null;
  const canChoose = listing !== null && (purpose === 'folder' || (purpose === 'open' ? selected !== null : problem === null));

  const choose = (event?: FormEvent) => {
    event?.preventDefault();
    if (!listing || !canChoose) return;
    if (purpose === 'folder') answer(selected ?? listing.path);
    else if (purpose === 'open' && selected) answer(selected);
    else if (purpose === 'save') answer(joinPath(listing.path, name.trim()));
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby="qir-path-picker-title"
        tabIndex={-1}
        className="flex max-h-full w-full max-w-2xl flex-col rounded-2xl border border-qir-border bg-qir-surface shadow-xl"
        onKeyDown={(event) => {
          if (event.key === 'Escape') answer(null);
        }}
      >
        <form className="flex min-h-0 flex-col" onSubmit={choose}>
          <div className="flex items-center gap-3 border-b border-qir-border px-5 py-4">
            <h2 id="qir-path-picker-title" className="text-base font-semibold text-qir-text">
              {pending?.options.title ?? TITLES[purpose]}
            </h2>
          </div>
          <div className="flex items-center gap-2 px-5 py-3">
            <button
              type="button"
              className="qir-icon-button"
              aria-label="Up one folder"
              title="Up one folder"
              disabled={!listing?.parent || busy}
              onClick={() => void go(listing?.parent ?? undefined)}
            >
              <ArrowUp size={16} aria-hidden="true" />
            </button>
            <p className="min-w-0 flex-1 truncate font-mono text-xs text-qir-text-muted" data-testid="picker-folder" title={listing?.path}>
              {listing?.path ?? '…'}
            </p>
          </div>
          {error !== null && (
            <p role="alert" className="mx-5 mb-2 text-sm text-qir-danger">
              {error}
            </p>
          )}
          <ul className="mx-5 min-h-48 flex-1 overflow-auto rounded-lg border border-qir-border" aria-label="Folder contents" aria-busy={busy}>
            {listing && entries.length === 0 && <li className="px-3 py-2 text-sm text-qir-text-muted">This folder is empty.</li>}
            {listing &&
              entries.map((entry) => {
                const path = joinPath(listing.path, entry.name);
                const isSelected = selected === path;
                return (
                  <li key={entry.name}>
                    <button
                      type="button"
                      className={`flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm text-qir-text hover:bg-[var(--accent-tint)] ${isSelected ? 'bg-[var(--accent-soft)]' : ''}`}
                      aria-pressed={isSelected}
                      onClick={() => {
                        if (entry.kind === 'dir') {
                          if (purpose === 'folder') setSelected(isSelected ? null : path);
                          else void go(path);
                        } else {
                          setSelected(path);
                          if (purpose === 'save') setName(entry.name);
                        }
                      }}
                      onDoubleClick={() => {
                        if (entry.kind === 'dir') void go(path);
                        else if (purpose === 'open') answer(path);
                      }}
                    >
                      {entry.kind === 'dir' ? <Folder size={15} aria-hidden="true" /> : <File size={15} aria-hidden="true" />}
                      <span className="min-w-0 flex-1 truncate">{entry.name}</span>
                      {entry.kind === 'file' && <span className="text-xs text-qir-text-muted">{formatSize(entry.size)}</span>}
                    </button>
                  </li>
                );
              })}
          </ul>
          {purpose === 'save' && (
            <label className="mx-5 mt-3 flex flex-col gap-1 text-sm text-qir-text">
              File name
              <input
                className="rounded-lg border border-qir-border bg-qir-surface px-3 py-1.5 text-sm text-qir-text"
                value={name}
                onChange={(event) => setName(event.target.value)}
              />
            </label>
          )}
          <div className="flex items-center justify-end gap-2 px-5 py-4">
            <button type="button" className="qir-secondary-button" onClick={() => answer(null)}>
              Cancel
            </button>
            <button
              type="submit"
              className="rounded-lg bg-qir-gold px-4 py-2 text-sm font-semibold text-[var(--accent-foreground)] disabled:cursor-not-allowed disabled:opacity-50"
              disabled={!canChoose || busy}
            >
              {purpose === 'save' ? 'Save' : purpose === 'folder' ? 'Choose folder' : 'Open'}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
