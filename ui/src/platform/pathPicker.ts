// The page's own path picker, used in place of the file dialogs when the back end runs
// headless. A dialog request waits here until the picker (controls/PathPicker.tsx) answers it.
import { create } from 'zustand';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface FolderEntry {
  name: string;
  kind: 'dir' | 'file';
  size: number;
}

export type PickPurpose = 'open' | 'folder' | 'save';

export interface PickRequest {
  purpose: PickPurpose;
  options: Readonly<{ filters?: FileFilter[]; defaultPath?: string; title?: string }>;
}

interface PendingPick extends PickRequest {
  id: number;
  resolve: (path: string | null) => void;
}

interface PathPickerState {
  pending: PendingPick | null;
  answer: (path: string | null) => void;
}

let nextId = 1;

export const usePathPicker = create<PathPickerState>()((set, get) => ({
  pending: null,
  answer: (path) => {
    const pending = get().pending;
    if (!pending) return;
    set({ pending: null });
    pending.resolve(path);
  },
}));

/** Shows the picker; resolves with the chosen path, or null when cancelled. */
export function requestPath(request: PickRequest): Promise<string | null> {
  return new Promise((resolve) => {
    // One picker at a time: a new request cancels the one still open.
    usePathPicker.getState().answer(null);
    usePathPicker.setState({ pending: { ...request, id: nextId++, resolve } });
  });
}

/** Joins a folder and a name with one slash. */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

/** The last part of a path ("" for the root). */
export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

/** The folder and the name a save dialog's default path suggests. */
export function splitDefaultPath(defaultPath: string | undefined): { folder: string | undefined; name: string } {
  if (!defaultPath) return { folder: undefined, name: '' };
  const slash = defaultPath.lastIndexOf('/');
  if (slash === -1) return { folder: undefined, name: defaultPath };
  return { folder: defaultPath.slice(0, slash) || '/', name: defaultPath.slice(slash + 1) };
}

/** Whether a file passes the dialog's filters (no filters, or a "*" extension, pass all). */
export function matchesFilters(name: string, filters: readonly FileFilter[] | undefined): boolean {
  if (!filters || filters.length === 0) return true;
  const lower = name.toLowerCase();
  return filters.some((filter) =>
    filter.extensions.some((extension) => extension === '*' || lower.endsWith(`.${extension.toLowerCase().replace(/^\./, '')}`)),
  );
}

/** What the picker lists: folders first, then files that the filters let through (none when picking a folder). */
export function visibleEntries(entries: readonly FolderEntry[], purpose: PickPurpose, filters?: readonly FileFilter[]): FolderEntry[] {
  const byName = (a: FolderEntry, b: FolderEntry) => a.name.localeCompare(b.name);
  const folders = entries.filter((entry) => entry.kind === 'dir').sort(byName);
  if (purpose === 'folder') return folders;
  const files = entries.filter((entry) => entry.kind === 'file' && matchesFilters(entry.name, filters)).sort(byName);
  return [...folders, ...files];
}

/** Why a name typed for saving cannot be used, or null when it can. */
export function saveNameProblem(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'Enter a file name.';
  if (trimmed === '.' || trimmed === '..' || trimmed.includes('/') || trimmed.includes('\0')) return 'A file name cannot contain "/" or be "." or "..".';
  return null;
}

/** Human size of a file. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}
