// The pack catalogue's rules, shared by the QIR Packs tab and the browser preview: the category
// a pack is shown under, what a search or a category lets through, the three sorts, the
// pinned / suggested / main sections with their pages, the category buttons, and what the
// review dialog says about a pack file before it is imported.

export interface CatalogPack {
  id: string;
  name: string;
  description?: string;
  version?: string;
  author?: string;
  tags?: string[];
  icon?: string;
  category?: string;
  pack_type?: string | null;
  created_at?: string;
  updated_at?: string;
  procedure_count?: number;
  context_file_count?: number;
  required_mcp_servers?: string[];
  optional_mcp_servers?: string[];
  always_loaded?: boolean;
}

export type CatalogSource = 'native' | 'preview';
export type PackSort = 'recommended' | 'updated' | 'name';

export const PACK_SORTS: readonly { id: PackSort; label: string }[] = [
  { id: 'recommended', label: 'Recommended' },
  { id: 'updated', label: 'Recently updated' },
  { id: 'name', label: 'Name' },
];

export const PAGE_SIZE = 18;
const RECOMMENDED_PACK_IDS: readonly string[] = ['business-ops', 'automation-builder', 'client-switcher', 'agent-orchestration'];
const OTHER_CATEGORY = 'Other';
/** The maker's own packs carry this id prefix. */
const MAKER_PREFIX = 'torvan-';

const TAG_GROUPS: readonly [string, readonly string[]][] = [
  ['Development', ['go', 'golang', 'rust', 'swift', 'python', 'typescript', 'ruby', 'perl', 'cpp', 'c++', 'csharp', 'fsharp', 'java', 'kotlin', 'dart', 'flutter', 'php']],
  ['Frameworks', ['django', 'laravel', 'spring', 'react', 'nextjs', 'angular', 'vue', 'nuxt', 'nestjs', 'quarkus', 'prisma', 'mysql', 'redis', 'clickhouse']],
  ['DevOps & Infra', ['devops', 'deployment', 'docker', 'kubernetes', 'ci', 'cd', 'homelab', 'networking', 'infrastructure']],
  ['AI & ML', ['ai', 'ml', 'llm', 'agent', 'agentic', 'machine-learning', 'pytorch', 'mcp', 'orchestration']],
  ['Business', ['business', 'fintech', 'ecommerce', 'investor', 'planning', 'strategy', 'marketing', 'social', 'logistics', 'project-management', 'seo']],
  ['Design & Frontend', ['design', 'css', 'frontend', 'ui', 'ux', 'motion', 'animation']],
  ['Quality & Security', ['testing', 'security', 'code-review', 'benchmarking', 'quality', 'documentation', 'e2e']],
];

const ID_GROUPS: readonly [string, readonly string[]][] = [
  ['Design & Frontend', ['frontend', 'css', 'design']],
  ['AI & ML', ['agent', 'ai-', 'llm']],
  ['Business', ['business', 'fintech', 'ecommerce']],
];

/** The categories shown first, in this order, when any pack is in them. */
const CATEGORY_ORDER: readonly string[] = ['AI & ML', 'Torvan', 'Business', 'Design & Frontend', 'DevOps & Infra', 'Development', 'Quality & Security'];

const TYPE_LABELS: Readonly<Record<string, string>> = {
  skill: 'Skill',
  operator: 'Operator',
  enhancement: 'Enhancement',
  integration: 'Integration',
  knowledge: 'Knowledge',
};

/** The category a pack is shown under: its own, else one read from its id and tags, else "Other". */
export function displayCategory(pack: Pick<CatalogPack, 'id' | 'category' | 'tags'>): string {
  const own = pack.category?.trim() ?? '';
  if (own !== '') return own;
  if (pack.id.startsWith(MAKER_PREFIX)) return 'Torvan';
  const tags = new Set((pack.tags ?? []).map((tag) => tag.toLowerCase()));
  for (const [category, words] of TAG_GROUPS) if (words.some((word) => tags.has(word))) return category;
  for (const [category, parts] of ID_GROUPS) if (parts.some((part) => pack.id.includes(part))) return category;
  return OTHER_CATEGORY;
}

/** The label of a pack's type ("skill" when it has none). */
export function packTypeLabel(type: string | null | undefined): string {
  const id = type === null || type === undefined || type === '' ? 'skill' : type;
  return TYPE_LABELS[id] ?? `${id.charAt(0).toUpperCase()}${id.slice(1)}`;
}

/** Whether a pack passes the chosen category (null: any) and the search text. */
export function packMatches(pack: CatalogPack, category: string | null, query: string): boolean {
  const shownAs = displayCategory(pack);
  if (category !== null && shownAs !== category) return false;
  const needle = query.trim().toLowerCase();
  if (needle === '') return true;
  const fields = [pack.name, pack.description ?? '', shownAs, ...(pack.tags ?? [])];
  return fields.some((field) => field.toLowerCase().includes(needle));
}

function updatedTime(pack: CatalogPack): number {
  const time = Date.parse(pack.updated_at ?? '');
  return Number.isNaN(time) ? 0 : time;
}

const byName = (a: CatalogPack, b: CatalogPack) => a.name.localeCompare(b.name);

/** A sorted copy: recommended packs first, the latest updated first (an unreadable date counts as 0), or by name. */
export function sortPacks<T extends CatalogPack>(packs: readonly T[], sort: PackSort): T[] {
  const recommended = (pack: CatalogPack) => (RECOMMENDED_PACK_IDS.includes(pack.id) ? 0 : 1);
  const order: Record<PackSort, (a: T, b: T) => number> = {
    recommended: (a, b) => recommended(a) - recommended(b) || byName(a, b),
    updated: (a, b) => updatedTime(b) - updatedTime(a) || byName(a, b),
    name: byName,
  };
  return [...packs].sort(order[sort]);
}

export interface CategoryCount {
  category: string;
  count: number;
}

/** One entry per category of the packs, with its count: the fixed order first, then the rest alphabetically. */
export function categoryCounts(packs: readonly CatalogPack[]): CategoryCount[] {
  const counts = new Map<string, number>();
  for (const pack of packs) {
    const category = displayCategory(pack);
    counts.set(category, (counts.get(category) ?? 0) + 1);
  }
  const first = CATEGORY_ORDER.filter((category) => counts.has(category));
  const rest = [...counts.keys()].filter((category) => !CATEGORY_ORDER.includes(category)).sort((a, b) => a.localeCompare(b));
  return [...first, ...rest].map((category) => ({ category, count: counts.get(category) ?? 0 }));
}

export interface CatalogView {
  query: string;
  category: string | null;
  sort: PackSort;
  pageSize: number;
}

export interface CatalogSections<T> {
  filtering: boolean;
  pinned: T[];
  suggested: T[];
  /** The whole main list; `shown` is its current page. */
  main: T[];
  shown: T[];
  /** How many the next "Show more" adds (0: everything is shown). */
  more: number;
  /** Every pack that matches, pinned ones included. */
  matching: number;
}

/** The three sections the tab draws for the packs, the pinned ids and the view's search, category, sort and page. */
export function catalogSections<T extends CatalogPack>(packs: readonly T[], pinnedIds: readonly string[], view: CatalogView): CatalogSections<T> {
  const pinnedSet = new Set(pinnedIds);
  const matching = sortPacks(
    packs.filter((pack) => packMatches(pack, view.category, view.query)),
    view.sort,
  );
  const pinned = matching.filter((pack) => pinnedSet.has(pack.id));
  const others = matching.filter((pack) => !pinnedSet.has(pack.id));
  const filtering = view.query.trim() !== '' || view.category !== null;
  const grouped = !filtering && view.sort === 'recommended';
  const suggested = grouped ? others.filter((pack) => RECOMMENDED_PACK_IDS.includes(pack.id)) : [];
  const main = grouped ? others.filter((pack) => !RECOMMENDED_PACK_IDS.includes(pack.id)) : others;
  const shown = main.slice(0, view.pageSize);
  return { filtering, pinned, suggested, main, shown, more: Math.min(PAGE_SIZE, main.length - shown.length), matching: matching.length };
}

/** The line under the search: the result count while filtering, else where the packs come from. */
export function resultsLine(filtering: boolean, matching: number, source: CatalogSource): string {
  if (filtering) return `${matching} ${matching === 1 ? 'result' : 'results'}`;
  return source === 'native' ? 'Installed on this device' : 'Local preview catalogue';
}

export type HeaderActionId = 'sync' | 'folder' | 'import';

const HEADER_ACTIONS: readonly { id: HeaderActionId; label: string; busyLabel: string; hover: string }[] = [
  { id: 'sync', label: 'Check for updates', busyLabel: 'Checking', hover: 'Sync the installed catalogue' },
  { id: 'folder', label: 'Import folder', busyLabel: 'Importing', hover: 'Import a folder of QIR Packs' },
  { id: 'import', label: 'Import', busyLabel: 'Importing', hover: 'Import an QIR Pack' },
];

const DESKTOP_ONLY_HOVER = 'Available in the installed desktop app';

export interface HeaderAction {
  id: HeaderActionId;
  label: string;
  hover: string;
  disabled: boolean;
}

/**
 * The header's three actions: only the installed catalogue can change, and while one runs
 * none starts (two imports or a sync beside an import would write the same pack folders).
 */
export function headerActions(source: CatalogSource, running: HeaderActionId | null): HeaderAction[] {
  const native = source === 'native';
  return HEADER_ACTIONS.map((action) => ({
    id: action.id,
    label: running === action.id ? action.busyLabel : action.label,
    hover: native ? action.hover : DESKTOP_ONLY_HOVER,
    disabled: !native || running !== null,
  }));
}

/** Only the installed catalogue takes new custom packs. */
export function offersCreateForm(source: CatalogSource): boolean {
  return source === 'native';
}

/** The pinned section's note outside the desktop app, where pins are only kept by this page. */
export function pinnedNote(source: CatalogSource): string | null {
  return source === 'native' ? null : 'Pin changes stay in this local preview';
}

/** "{p} procedures · {c} context files", the card's line for a pack without a description. */
export function contentsLine(pack: CatalogPack, separator: ' · ' | ', '): string {
  return `${pack.procedure_count ?? 0} procedures${separator}${pack.context_file_count ?? 0} context files`;
}

export interface PackDetail {
  label: string;
  value: string;
}

/** The details panel's rows; `localDate` writes a parsed time as a local date. */
export function packDetails(pack: CatalogPack, localDate: (time: number) => string): PackDetail[] {
  const updated = Date.parse(pack.updated_at ?? '');
  const required = pack.required_mcp_servers ?? [];
  return [
    { label: 'Type', value: packTypeLabel(pack.pack_type) },
    { label: 'Version', value: pack.version?.trim() ? pack.version : 'Not specified' },
    { label: 'Updated', value: Number.isNaN(updated) ? 'Not specified' : localDate(updated) },
    { label: 'Contents', value: contentsLine(pack, ', ') },
    { label: 'Requires', value: required.length > 0 ? required.join(', ') : 'No MCP servers' },
    { label: 'Author', value: pack.author?.trim() ? pack.author : 'QIR' },
  ];
}

// ---- The review dialog ----

/** The whole-pack document that the back end answers for a pack file it read without installing it. */
export interface PackContent {
  manifest: { name?: string; version?: string; author?: string; tags?: string[]; description?: string; required_mcp_servers?: string[] };
  procedures?: { id?: string; name?: string; trigger?: string; steps?: { server_id?: string | null }[] }[];
  commands?: unknown[];
  context_files?: { filename?: string; content?: string }[];
}

const CONTEXT_PREVIEW_CHARS = 2000;
export const TRUNCATED_LINE = '...[truncated]';

export interface ReviewSummary {
  name: string;
  byline: string;
  tags: string[];
  description: string;
  counts: string[];
  injectsContext: boolean;
  requires: string[];
  contextFiles: { title: string; preview: string; truncated: boolean }[];
  procedures: { name: string; line: string; uses: string | null }[];
}

function counted(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** What the review dialog shows for a pack file. Lengths count characters, not UTF-16 units. */
export function reviewSummary(content: PackContent): ReviewSummary {
  const manifest = content.manifest ?? {};
  const procedures = content.procedures ?? [];
  const files = content.context_files ?? [];
  const contextCount = counted(files.length, 'context file', 'context files');
  return {
    name: manifest.name ?? '',
    byline: `v${manifest.version ?? ''} by ${manifest.author?.trim() ? manifest.author : 'Unknown'}`,
    tags: (manifest.tags ?? []).slice(0, 3),
    description: manifest.description ?? '',
    counts: [
      counted(procedures.length, 'procedure', 'procedures'),
      counted((content.commands ?? []).length, 'command', 'commands'),
      files.length > 0 ? `${contextCount} — will be injected into AI prompts` : contextCount,
    ],
    injectsContext: files.length > 0,
    requires: manifest.required_mcp_servers ?? [],
    contextFiles: files.map((file) => {
      const characters = [...(file.content ?? '')];
      return {
        title: `${file.filename ?? ''} (${characters.length} chars)`,
        preview: characters.slice(0, CONTEXT_PREVIEW_CHARS).join(''),
        truncated: characters.length > CONTEXT_PREVIEW_CHARS,
      };
    }),
    procedures: procedures.map((procedure) => {
      const steps = procedure.steps ?? [];
      const servers = [...new Set(steps.map((step) => step.server_id ?? '').filter((id) => id !== ''))];
      return {
        name: procedure.name ?? procedure.id ?? '',
        line: `${steps.length} steps — trigger: "${procedure.trigger ?? ''}"`,
        uses: servers.length > 0 ? `Uses: ${servers.join(', ')}` : null,
      };
    }),
  };
}
