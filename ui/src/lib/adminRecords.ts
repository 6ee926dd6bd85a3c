// The admin console's readings of what the admin service and the local stores answer: lists
// out of replies, the records the views show, and the small rules of their rows (badges, cuts,
// titles, card statuses). Anything a reply carries beyond these fields is ignored.

/** "Empty" as the admin cache means it: no value, or an object without keys. */
export function isEmptyAnswer(value: unknown): boolean {
  if (value === null || value === undefined) return true;
  return typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length === 0;
}

/**
 * The list in a reply: none gives an empty list, a list is taken as it is, otherwise the
 * first of the named keys whose value is a list, else an empty list.
 */
export function listIn(value: unknown, ...keys: string[]): unknown[] {
  if (value === null || value === undefined) return [];
  if (Array.isArray(value)) return value;
  if (typeof value !== 'object') return [];
  const record = value as Record<string, unknown>;
  for (const key of keys) {
    const member = record[key];
    if (Array.isArray(member)) return member;
  }
  return [];
}

function recordOf(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

function numberOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** Cuts a text after `max` characters, adding "..." when it was longer. */
export function cut(value: string, max: number): string {
  const characters = Array.from(value);
  return characters.length > max ? `${characters.slice(0, max).join('')}...` : value;
}

export const MEMORY_CUT = 500;
export const SUMMARY_CUT = 120;
export const MESSAGE_CUT = 800;

/** A panel's or a tool run's value as preformatted text: a text as it is, else indented JSON. */
export function preformatted(value: unknown): string {
  if (typeof value === 'string') return value;
  return JSON.stringify(value ?? null, null, 2);
}

/** The text of a failure kept as a record ({error}), or null for any other value. */
export function failureOf(value: unknown): string | null {
  const record = recordOf(value);
  return typeof record.error === 'string' ? record.error : null;
}

export interface Badge {
  background: string;
  color: string;
}

// ---- tools ----

export interface ToolParameter {
  name: string;
  description: string;
}

export interface AdminTool {
  name: string;
  description: string;
  category: string;
  riskLevel: string;
  requiresApproval: boolean;
  parameters: ToolParameter[];
}

export function adminToolOf(raw: unknown): AdminTool {
  const record = recordOf(raw);
  const properties = recordOf(recordOf(record.parameters).properties);
  return {
    name: text(record.name),
    description: text(record.description),
    category: text(record.category),
    riskLevel: text(record.risk_level),
    requiresApproval: record.requires_approval === true,
    parameters: Object.entries(properties).map(([name, schema]) => ({ name, description: text(recordOf(schema).description) })),
  };
}

const READ_ONLY: Badge = { background: 'var(--ok-tint)', color: 'var(--ok)' };

export const RISK_BADGES: Readonly<Record<string, Badge>> = {
  read_only: READ_ONLY,
  local_write: { background: 'var(--info-tint)', color: 'var(--blue-strong)' },
  external_send: { background: 'var(--warn-tint)', color: 'var(--warn)' },
  operational: { background: '#FFF1F2', color: '#E11D48' },
  destructive: { background: 'var(--danger-tint)', color: 'var(--danger)' },
};

/** A risk level's badge colours; a level the console does not know reads as read-only. */
export function riskBadge(level: string): Badge {
  return RISK_BADGES[level] ?? READ_ONLY;
}

/** The category buttons: the first ten categories in alphabetical order. */
export function toolCategories(tools: readonly AdminTool[]): string[] {
  const names = [...new Set(tools.map((tool) => tool.category).filter((category) => category !== ''))];
  return names.sort((a, b) => a.localeCompare(b)).slice(0, 10);
}

export function categoryCount(tools: readonly AdminTool[]): number {
  return new Set(tools.map((tool) => tool.category)).size;
}

/** Whether a tool shows for the chosen category and the search text (name or description). */
export function toolShows(tool: AdminTool, category: string | null, search: string): boolean {
  if (category !== null && tool.category !== category) return false;
  const query = search.trim().toLowerCase();
  if (query === '') return true;
  return tool.name.toLowerCase().includes(query) || tool.description.toLowerCase().includes(query);
}

// ---- memories ----

export const MEMORY_CATEGORIES = ['fact', 'preference', 'context', 'instruction'] as const;
export type MemoryCategory = (typeof MEMORY_CATEGORIES)[number];

export interface Memory {
  id: string;
  category: string;
  content: string;
  relevanceScore: number | null;
  accessCount: number | null;
}

export function memoryOf(raw: unknown): Memory {
  const record = recordOf(raw);
  return {
    id: text(record.id),
    category: text(record.category),
    content: text(record.content),
    relevanceScore: numberOrNull(record.relevance_score),
    accessCount: numberOrNull(record.access_count),
  };
}

const FACT: Badge = { background: 'var(--info-tint)', color: 'var(--blue-strong)' };
const MEMORY_BADGES: Readonly<Record<string, Badge>> = {
  fact: FACT,
  preference: { background: 'var(--ok-tint)', color: 'var(--ok)' },
  context: { background: 'var(--warn-tint)', color: 'var(--warn)' },
  instruction: { background: 'var(--violet-tint)', color: '#A855F7' },
};

/** A memory category's badge colours; others read as a fact. */
export function memoryBadge(category: string): Badge {
  return MEMORY_BADGES[category] ?? FACT;
}

/** "{n}% relevant", or null when the memory has no score. */
export function relevanceText(memory: Memory): string | null {
  return memory.relevanceScore === null ? null : `${Math.round(memory.relevanceScore * 100)}% relevant`;
}

/** "recalled {n}x" once the memory has been recalled, else null. */
export function recalledText(memory: Memory): string | null {
  return memory.accessCount !== null && memory.accessCount > 0 ? `recalled ${memory.accessCount}x` : null;
}

// ---- conversations ----

export interface AdminConversation {
  id: string;
  title: string;
  model: string;
  messageCount: number | null;
  summary: string;
  updatedAt: string;
  createdAt: string;
}

export function conversationOf(raw: unknown): AdminConversation {
  const record = recordOf(raw);
  return {
    id: text(record.id),
    title: text(record.title),
    model: text(record.model),
    messageCount: numberOrNull(record.message_count),
    summary: text(record.summary),
    updatedAt: text(record.updated_at),
    createdAt: text(record.created_at),
  };
}

/** The conversation's title, or "Conversation " and the first eight characters of its id. */
export function conversationTitle(conversation: AdminConversation): string {
  return conversation.title !== '' ? conversation.title : `Conversation ${Array.from(conversation.id).slice(0, 8).join('')}`;
}

export interface AdminMessage {
  role: string;
  timestamp: string;
  content: string;
}

export function messageOf(raw: unknown): AdminMessage {
  const record = recordOf(raw);
  return { role: text(record.role), timestamp: text(record.timestamp), content: text(record.content) };
}

// ---- audit log ----

export interface AuditRow {
  ts: string;
  target: string;
  detail: string;
  outcome: string;
}

export function auditRowOf(raw: unknown): AuditRow {
  const record = recordOf(raw);
  return { ts: text(record.ts), target: text(record.target), detail: text(record.detail), outcome: text(record.outcome) };
}

// ---- outcome cards ----

export interface OutcomeCard {
  id: string;
  createdAt: string;
  toolName: string;
  trigger: string;
  evidence: string;
  proposedChange: string;
  risk: string;
  costEstimate: string;
  authority: string;
  execution: string;
  verification: string;
  verificationClaim: string;
  recovery: string;
  status: string;
}

export function outcomeCardOf(raw: unknown): OutcomeCard {
  const record = recordOf(raw);
  return {
    id: text(record.id),
    createdAt: text(record.created_at),
    toolName: text(record.tool_name),
    trigger: text(record.trigger),
    evidence: text(record.evidence),
    proposedChange: text(record.proposed_change),
    risk: text(record.risk),
    costEstimate: text(record.cost_estimate),
    authority: text(record.authority),
    execution: text(record.execution),
    verification: text(record.verification),
    verificationClaim: text(record.verification_claim),
    recovery: text(record.recovery),
    status: text(record.status),
  };
}

export interface ClaimType {
  id: string;
  label: string;
  definition: string;
}

export function claimTypeOf(raw: unknown): ClaimType {
  const record = recordOf(raw);
  return { id: text(record.id), label: text(record.label), definition: text(record.definition) };
}

/**
 * How a card's status reads: a problem (in the text colour, with the emphasised border),
 * still under way (muted), or anything else (gold).
 */
export type StatusTone = 'problem' | 'pending' | 'settled';

export function statusTone(status: string): StatusTone {
  if (status === 'partially_failed' || status === 'blocked' || status === 'unverifiable') return 'problem';
  if (status === 'planned' || status === 'awaiting_approval' || status === 'executing') return 'pending';
  return 'settled';
}

export function statusText(status: string): string {
  return status.replaceAll('_', ' ');
}

/** A card's creation time as its first 19 characters with the "T" as a space. */
export function cardTime(createdAt: string): string {
  return createdAt.slice(0, 19).replace('T', ' ');
}

/** The card's nine labelled fields in the order they show; Verification notes its claim type's label. */
export function cardFields(card: OutcomeCard, claimTypes: readonly ClaimType[]): { label: string; value: string; note?: string }[] {
  const claim = claimTypes.find((type) => type.id === card.verificationClaim)?.label;
  const verification: { label: string; value: string; note?: string } = { label: 'Verification', value: card.verification };
  if (claim) verification.note = claim;
  return [
    { label: 'Trigger', value: card.trigger },
    { label: 'Evidence', value: card.evidence },
    { label: 'Proposed change', value: card.proposedChange },
    { label: 'Risk', value: card.risk },
    { label: 'Cost', value: card.costEstimate },
    { label: 'Authority', value: card.authority },
    { label: 'Execution', value: card.execution },
    verification,
    { label: 'Recovery', value: card.recovery },
  ];
}
