// The records of the conversation store and the pure steps around them: the saved form, the
// reading of a saved file, titles and the history sent with a turn.
import type { FailureReport } from './failureReport';
import { cutText, makeId, nowIso } from './ids';

export type Role = 'user' | 'assistant' | 'system';
export type Tier = 'local' | 'cloud';

export interface Attachment {
  type: 'image' | 'document';
  name: string;
  mediaType: string;
  /** base64; empty once the saved copy dropped it. */
  data: string;
}

export interface ToolCall {
  toolName: string;
  serverId: string;
  input: string;
  status: 'calling' | 'done';
  result?: string;
  isError?: boolean;
}

export interface CouncilContribution {
  engine: string;
  label: string;
  round: number;
  content: string;
  failed: boolean;
}

export interface Message {
  id: string;
  role: Role;
  content: string;
  llmTier?: Tier;
  createdAt: string;
  engine?: string;
  attachments?: Attachment[];
  toolCalls?: ToolCall[];
  council?: CouncilContribution[];
  failure?: FailureReport;
  shortcut?: boolean;
}

export interface Conversation {
  id: string;
  title: string;
  messages: Message[];
  createdAt: string;
  workspaceId: string | null;
  siteDomain?: string | null;
  pinned?: boolean;
  unread?: boolean;
  archivedAt?: string | null;
}

export const NEW_CHAT_TITLE = 'New Chat';
const TITLE_LENGTH = 50;
const COUNCIL_SAVE_LIMIT = 4000;
const HISTORY_LENGTH = 20;

export function titleFrom(text: string): string {
  return cutText(text, TITLE_LENGTH);
}

export function newMessage(role: Role, content: string, extra: Partial<Message> = {}): Message {
  return { id: makeId(), role, content, createdAt: nowIso(), ...extra };
}

/** A conversation with one more message; its first message, when the user's, names it. */
export function withMessage(conversation: Conversation, message: Message): Conversation {
  return {
    ...conversation,
    messages: [...conversation.messages, message],
    title: conversation.messages.length === 0 && message.role === 'user' ? titleFrom(message.content) : conversation.title,
  };
}

/** The list with the conversation of this id changed (the others kept as they are). */
export function changeConversation(conversations: readonly Conversation[], id: string, change: (c: Conversation) => Conversation): Conversation[] {
  return conversations.map((c) => (c.id === id ? change(c) : c));
}

/**
 * The text handed to save_chats: every conversation (an older one must never fall out of the
 * file just because newer ones were added), without tool results, with attachment data
 * emptied and council contributions cut, and the active id when it is among them.
 */
/**
 * The saved text of one conversation per record: the store replaces a record only when that
 * conversation changes, so a save re-encodes what changed and reuses the rest.
 */
export type SavedFormCache = WeakMap<Conversation, string>;

export function savedForm(conversations: readonly Conversation[], activeConversationId: string | null, cache?: SavedFormCache): string {
  const parts = conversations.map((conversation) => {
    const known = cache?.get(conversation);
    if (known !== undefined) return known;
    const encoded = JSON.stringify({ ...conversation, messages: conversation.messages.map(savedMessage) });
    cache?.set(conversation, encoded);
    return encoded;
  });
  const active = activeConversationId !== null && conversations.some((c) => c.id === activeConversationId) ? `,"activeConversationId":${JSON.stringify(activeConversationId)}` : '';
  return `{"conversations":[${parts.join(',')}]${active}}`;
}

function savedMessage(message: Message): Message {
  const copy: Message = { ...message };
  if (message.toolCalls) {
    copy.toolCalls = message.toolCalls.map((call) => {
      const { result: _result, ...rest } = call;
      return rest;
    });
  }
  if (message.attachments) copy.attachments = message.attachments.map((a) => ({ ...a, data: '' }));
  if (message.council) copy.council = message.council.map((c) => ({ ...c, content: cutText(c.content, COUNCIL_SAVE_LIMIT) }));
  return copy;
}

export interface ParsedChats {
  conversations: Conversation[];
  activeConversationId: string | null;
}

/** The conversations of a saved text that are objects with a text id and a message list. */
export function parseSaved(data: unknown): ParsedChats {
  let value: unknown = data;
  if (typeof data === 'string') {
    try {
      value = data.trim() === '' ? {} : (JSON.parse(data) as unknown);
    } catch {
      value = {};
    }
  }
  if (typeof value !== 'object' || value === null) return { conversations: [], activeConversationId: null };
  const record = value as Record<string, unknown>;
  const list = Array.isArray(record.conversations) ? record.conversations : [];
  const conversations = list.filter(
    (c): c is Conversation =>
      typeof c === 'object' && c !== null && typeof (c as Record<string, unknown>).id === 'string' && Array.isArray((c as Record<string, unknown>).messages),
  );
  const active = typeof record.activeConversationId === 'string' ? record.activeConversationId : null;
  return { conversations, activeConversationId: active };
}

/** Adds saved conversations after those in memory, skipping ids already present. */
export function mergeLoaded(current: readonly Conversation[], loaded: readonly Conversation[]): Conversation[] {
  const seen = new Set(current.map((c) => c.id));
  const merged = [...current];
  for (const conversation of loaded) {
    if (seen.has(conversation.id)) continue;
    seen.add(conversation.id);
    merged.push(conversation);
  }
  return merged;
}

export interface HistoryEntry {
  role: Role;
  content: string;
  engine?: string;
}

/** The last 20 earlier messages that an engine should see: no notices, no local answers. */
export function historyFor(messages: readonly Message[]): HistoryEntry[] {
  return messages
    .filter((m) => m.role !== 'system' && !m.shortcut)
    .slice(-HISTORY_LENGTH)
    .map((m) => (m.engine === undefined ? { role: m.role, content: m.content } : { role: m.role, content: m.content, engine: m.engine }));
}

/** Last activity of a conversation: its newest message's time, else its own. */
export function lastActivity(conversation: Conversation): string {
  let latest = '';
  for (const message of conversation.messages) if (message.createdAt > latest) latest = message.createdAt;
  return latest || conversation.createdAt;
}

export function renameText(name: string): string {
  return cutText(name.replace(/\s+/g, ' ').trim(), 90);
}

export const STOPPED_MARK = '*— stopped*';

export const ENGINE_TAGS: Record<string, string> = {
  ollama: 'local',
  anthropic: 'cloud',
  claude: 'Claude CLI',
  gemini: 'Gemini CLI',
  copilot: 'Copilot CLI',
  codex: 'Codex CLI',
  council: 'Council',
  qir: 'QIR',
};

export function engineTag(message: Pick<Message, 'engine' | 'llmTier'>): string {
  if (message.engine) return ENGINE_TAGS[message.engine] ?? message.engine;
  return message.llmTier ?? '';
}

export const CLI_ENGINES = new Set(['claude', 'gemini', 'copilot', 'codex']);
