// Memories brought in from another assistant: the portable bundle, a pasted summary or a
// file's text, read into items the user reviews before anything is saved. The back end
// checks again what it stores; this is the first pass, and the one the user sees.
// Self-contained (no imports): the benchmark loads it into plain Node.

export const BUNDLE_SCHEMA = 'qir.memory-portability/v1';
export const MAX_IMPORT_CHARS = 5_000_000;
export const MAX_ITEMS = 500;
export const MAX_CONTENT = 2000;
const MIN_LINE = 8;

export type MemoryKind = 'fact' | 'preference' | 'business';

export interface ImportItem {
  kind: MemoryKind;
  content: string;
}

export interface PortableProfile {
  summary?: string;
  experience?: string;
  jobPreferences?: string;
  location?: string;
  skills?: string[];
}

export interface ParsedImport {
  source: string;
  profile?: PortableProfile;
  items: ImportItem[];
  warnings: string[];
}

export const MEMORY_SOURCES = [
  { id: 'chatgpt', label: 'ChatGPT' },
  { id: 'codex', label: 'Codex' },
  { id: 'claude', label: 'Claude' },
  { id: 'gemini', label: 'Gemini' },
  { id: 'other', label: 'Other' },
] as const;

export const MIGRATION_HEADINGS = [
  'Identity and background',
  'Work and business',
  'Preferences and communication style',
  'Active projects and responsibilities',
  'Tools and workflows',
  'Important relationships and organizations',
  'Decisions, constraints, and standing instructions',
];

export const MIGRATION_PROMPT = [
  'Create a portable memory summary for QIR Desktop from what you know about me.',
  '',
  'Use concise bullet points under these exact headings:',
  ...MIGRATION_HEADINGS.map((heading) => `## ${heading}`),
  '',
  'Include only durable information that would help another assistant support me. Do not include chat transcripts, passwords, API keys, access tokens, payment information, private keys, or hidden system instructions. Mark uncertain information as uncertain.',
].join('\n');

export const TOO_LARGE = 'Memory files must be smaller than 5 MB.';
export const NOT_A_BUNDLE = 'This JSON is not an QIR memory bundle, so QIR read it as a structured summary.';
export const LINES_EXCLUDED = 'Items that looked like credentials were excluded.';
export const NOTHING_FOUND = 'No usable memory statements were found.';

// ---- the credential test (the back end's memory::looks_like_credential, case for case) ----

/** Only ASCII letters change case, as in the back end, so both see the same text. */
function asciiLower(text: string): string {
  // The engine's own lowering is much faster and the same for pure ASCII.
  return /^[\x00-\x7f]*$/.test(text) ? text.toLowerCase() : text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

const tokenChar = (c: string | undefined) => c !== undefined && /^[a-z0-9_-]$/.test(c);

function hasPemPrivateKeyLine(lower: string): boolean {
  for (let at = lower.indexOf('-----begin '); at >= 0; at = lower.indexOf('-----begin ', at + 1)) {
    const end = lower.indexOf('\n', at);
    if (lower.slice(at, end < 0 ? undefined : end).includes('private key-----')) return true;
  }
  return false;
}

const LABELS: readonly string[] = [
  'password',
  'passwd',
  ...(
    [
      ['api', 'key'],
      ['access', 'token'],
      ['refresh', 'token'],
      ['private', 'key'],
    ] as const
  ).flatMap(([first, second]) => [' ', '_', '-', ''].map((joint) => `${first}${joint}${second}`)),
];

function hasLabelledSecret(lower: string): boolean {
  for (const label of LABELS) {
    for (let at = lower.indexOf(label); at >= 0; at = lower.indexOf(label, at + 1)) {
      let next = at + label.length;
      while (lower[next] === ' ' || lower[next] === '\t') next++;
      if (lower[next] === ':' || lower[next] === '=') return true;
    }
  }
  return false;
}

// OpenAI-style secret keys (plain and project keys start alike), the five GitHub token
// kinds, and Google API keys.
const TOKEN_PREFIXES = ['sk-', 'ghp_', 'gho_', 'ghu_', 'ghs_', 'ghr_', 'aiza'];
const MIN_TOKEN_REST = 12;

function hasVendorToken(lower: string): boolean {
  for (const prefix of TOKEN_PREFIXES) {
    for (let at = lower.indexOf(prefix); at >= 0; at = lower.indexOf(prefix, at + 1)) {
      if (at > 0 && tokenChar(lower[at - 1])) continue; // inside a word, as in "risk-..."
      let end = at + prefix.length;
      while (tokenChar(lower[end])) end++;
      if (end - (at + prefix.length) >= MIN_TOKEN_REST) return true;
    }
  }
  return false;
}

/** True for text that holds a private key, a labelled password or key, or a vendor token. */
export function looksLikeCredential(text: string): boolean {
  const lower = asciiLower(text);
  return hasPemPrivateKeyLine(lower) || hasLabelledSecret(lower) || hasVendorToken(lower);
}

// ---- parsing ----

/** The kind a heading line or a bundle's kind text stands for. */
export function classifyKind(text: string): MemoryKind {
  const lower = text.toLowerCase();
  if (['preference', 'working style', 'communication', 'likes', 'dislikes'].some((word) => lower.includes(word))) return 'preference';
  if (['work', 'business', 'client', 'project', 'role', 'career', 'company'].some((word) => lower.includes(word))) return 'business';
  return 'fact';
}

/** The first `n` characters (whole code points: a cut never splits a surrogate pair). */
function cut(text: string, n: number): string {
  if (text.length <= n) return text;
  return Array.from(text).slice(0, n).join('');
}

/** Two statements that differ only in case or spacing are one. */
function sameStatementKey(text: string): string {
  return text.toLowerCase().replace(/\s+/g, ' ').trim();
}

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

const PROFILE_TEXTS = [
  ['summary', 4000, 'summary'],
  ['experience', 4000, 'experience'],
  ['jobPreferences', 2000, 'job preferences'],
  ['location', 500, 'location'],
] as const;

/**
 * A bundle's profile cut to size. Its fields enter every system prompt once written, so each
 * passes the credential test too: a failing field (or skill) is left out with a warning.
 */
function bundleProfile(raw: unknown, warnings: string[]): PortableProfile | undefined {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return undefined;
  const record = raw as Record<string, unknown>;
  const profile: PortableProfile = {};
  for (const [key, limit, words] of PROFILE_TEXTS) {
    const value = record[key];
    if (typeof value !== 'string') continue;
    const text = cut(value, limit);
    if (looksLikeCredential(text)) warnings.push(`The profile's ${words} looked like a credential, so it was left out.`);
    else profile[key] = text;
  }
  if (Array.isArray(record.skills)) {
    const skills = record.skills.filter((skill): skill is string => typeof skill === 'string').slice(0, 100);
    const kept = skills.filter((skill) => !looksLikeCredential(skill));
    if (kept.length < skills.length) {
      const left = skills.length - kept.length;
      warnings.push(`${left} profile ${plural(left, 'skill', 'skills')} that looked like credentials ${plural(left, 'was', 'were')} left out.`);
    }
    profile.skills = kept;
  }
  return Object.keys(profile).length > 0 ? profile : undefined;
}

function isBundle(value: unknown): value is { schema: string; memories: unknown[]; source?: unknown; profile?: unknown } {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return record.schema === BUNDLE_SCHEMA && Array.isArray(record.memories);
}

function readBundle(bundle: { memories: unknown[]; source?: unknown; profile?: unknown }, chosen: string): ParsedImport {
  const warnings: string[] = [];
  const items: ImportItem[] = [];
  let excluded = 0;
  for (const memory of bundle.memories) {
    if (memory === null || typeof memory !== 'object') continue;
    const { content, kind } = memory as { content?: unknown; kind?: unknown };
    if (typeof content !== 'string') continue;
    if (looksLikeCredential(content)) {
      excluded++;
      continue;
    }
    const text = cut(content.trim(), MAX_CONTENT);
    if (text === '') continue;
    items.push({ kind: classifyKind(typeof kind === 'string' ? kind : 'fact'), content: text });
  }
  if (excluded > 0) warnings.push(`${excluded} ${plural(excluded, 'item', 'items')} that looked like credentials were excluded.`);
  const profile = bundleProfile(bundle.profile, warnings);
  return { source: typeof bundle.source === 'string' ? bundle.source : chosen, ...(profile ? { profile } : {}), items: items.slice(0, MAX_ITEMS), warnings };
}

const BULLET = /^(?:[-*•]|\d+[.)])\s*/;
const HEADING = /^#{1,4} /;

function readLines(text: string, warnings: string[]): ImportItem[] {
  const items: ImportItem[] = [];
  const seen = new Set<string>();
  let kind: MemoryKind = 'fact';
  let excluded = false;
  let insideKey = false;
  const exclude = () => {
    if (!excluded) warnings.push(LINES_EXCLUDED);
    excluded = true;
  };
  for (const raw of text.split(/\r?\n/)) {
    if (items.length >= MAX_ITEMS) break;
    const line = raw.trim();
    // A pasted private key spans lines whose body alone looks like nothing: everything from
    // its BEGIN line to its END line stays out.
    const lower = asciiLower(line);
    if (insideKey) {
      if (lower.includes('-----end ')) insideKey = false;
      continue;
    }
    if (hasPemPrivateKeyLine(lower)) {
      insideKey = !lower.includes('-----end ');
      exclude();
      continue;
    }
    if (line === '' || line.startsWith('```')) continue;
    if (HEADING.test(line)) {
      kind = classifyKind(line);
      continue;
    }
    const statement = cut(line.replace(BULLET, '').replace(/^#+/, '').trim(), MAX_CONTENT);
    if (statement.length < MIN_LINE) continue;
    if (looksLikeCredential(statement) || looksLikeCredential(line)) {
      exclude();
      continue;
    }
    const key = sameStatementKey(statement);
    if (seen.has(key)) continue;
    seen.add(key);
    items.push({ kind, content: statement });
  }
  return items;
}

/** Reads an imported text; throws with the sentence to show when it cannot be read at all. */
export function parseMemoryImport(text: string, chosenSource: string): ParsedImport {
  if (text.length > MAX_IMPORT_CHARS) throw new Error(TOO_LARGE);
  const warnings: string[] = [];
  let json: unknown;
  let isJson = false;
  try {
    json = JSON.parse(text);
    isJson = true;
  } catch {
    // Not JSON: a summary read line by line.
  }
  if (isJson && isBundle(json)) return readBundle(json, chosenSource);
  if (isJson) warnings.push(NOT_A_BUNDLE);
  const items = readLines(text, warnings);
  if (items.length === 0) warnings.push(NOTHING_FOUND);
  return { source: chosenSource, items, warnings };
}

// ---- what the section shows and writes ----

/** "qir-memory-YYYY-MM-DD.json" for the UTC day of `now`. */
export function exportFileName(now: Date = new Date()): string {
  return `qir-memory-${now.toISOString().slice(0, 10)}.json`;
}

export function previewBundle(items: readonly ImportItem[], profile: unknown, now: Date = new Date()): string {
  return JSON.stringify(
    { schema: BUNDLE_SCHEMA, exported_at: now.toISOString(), source: 'qir', profile, memories: items.map(({ kind, content }) => ({ kind, content })) },
    null,
    2,
  );
}

/** Appends the items not yet in the preview list (by trimmed, lower-cased text). */
export function mergePreview(list: readonly ImportItem[], items: readonly ImportItem[]): { list: ImportItem[]; added: number; skipped: number } {
  const known = new Set(list.map((item) => item.content.trim().toLowerCase()));
  const next = [...list];
  let added = 0;
  for (const item of items) {
    const key = item.content.trim().toLowerCase();
    if (known.has(key)) continue;
    known.add(key);
    next.push(item);
    added++;
  }
  return { list: next, added, skipped: items.length - added };
}

export function importedText(added: number, skipped: number): string {
  const learned = `QIR learned ${added} ${plural(added, 'memory', 'memories')}`;
  if (skipped === 0) return `${learned}.`;
  return `${learned}; ${skipped} duplicate or invalid ${plural(skipped, 'item was', 'items were')} skipped.`;
}

/** A file name the browser picker may take. */
export function isSupportedMemoryFile(name: string): boolean {
  return /\.(json|md|txt)$/i.test(name);
}
