// The composer's working-folder chip: where the next command-line turn runs, as the back end's
// chat_working_folder answers it, in the user's words.

export type WorkingFolderKind = 'project' | 'granted' | 'scratch' | 'home';

export interface WorkingFolder {
  kind: WorkingFolderKind;
  path: string;
  name: string;
}

const KINDS: readonly string[] = ['project', 'granted', 'scratch', 'home'];

// The answer when it has the shape the chip reads; anything else hides the chip.
export function readWorkingFolder(value: unknown): WorkingFolder | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.kind !== 'string' || !KINDS.includes(v.kind) || typeof v.path !== 'string') return null;
  return { kind: v.kind as WorkingFolderKind, path: v.path, name: typeof v.name === 'string' ? v.name : '' };
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]+/).filter((part) => part !== '');
  return parts.at(-1) ?? path;
}

export function workingFolderLabel(folder: WorkingFolder): string {
  switch (folder.kind) {
    case 'project':
      return folder.name !== '' ? folder.name : lastSegment(folder.path);
    case 'granted':
      return `${lastSegment(folder.path)} (granted folder)`;
    case 'scratch':
      return 'No project (QIR scratch folder)';
    case 'home':
      return 'No project (home folder)';
  }
}

export function workingFolderTitle(folder: WorkingFolder): string {
  return folder.kind === 'scratch' ? 'This turn runs in an empty QIR folder with no project files' : `This turn runs in ${folder.path}`;
}
