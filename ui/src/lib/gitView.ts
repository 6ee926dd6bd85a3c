// How the code view shows git data: a commit's age and the colour of each patch line.

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "just now", "{n}m ago", "{n}h ago", "{n}d ago" within 30 days, else the local date. */
export function relativeCommitTime(iso: string, now: number, locale?: string): string {
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return iso;
  const age = Math.max(0, now - at);
  if (age < MINUTE) return 'just now';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`;
  if (age < 30 * DAY) return `${Math.floor(age / DAY)}d ago`;
  return new Date(at).toLocaleDateString(locale);
}

export type DiffLineKind = 'add' | 'remove' | 'hunk' | 'meta' | 'context';

export function diffLineKind(line: string): DiffLineKind {
  if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff --git') || line.startsWith('index ')) return 'meta';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'remove';
  if (line.startsWith('@@')) return 'hunk';
  return 'context';
}

export interface DiffLine {
  kind: DiffLineKind;
  /** The line as shown: an empty line keeps its height with one space. */
  text: string;
}

export function diffLines(patch: string): DiffLine[] {
  const lines = patch.split('\n');
  // A patch ends with a newline; that last empty piece is not a line of the patch.
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines.map((line) => ({ kind: diffLineKind(line), text: line === '' ? ' ' : line }));
}

export const STATUS_LABELS = ['modified', 'added', 'deleted', 'untracked', 'renamed'] as const;
export type ChangeStatus = (typeof STATUS_LABELS)[number];

/** A change's status as the badge shows it; values git views do not name read as modified. */
export function changeStatus(value: unknown): ChangeStatus {
  return (STATUS_LABELS as readonly unknown[]).includes(value) ? (value as ChangeStatus) : 'modified';
}

export function plural(count: number, one: string, many = `${one}s`): string {
  return `${count} ${count === 1 ? one : many}`;
}
