// What a chat turn sends: how its tier is decided, which engine answers, the arguments every
// turn command shares, and the one command a single engine's turn runs. The chat store makes
// the calls (stores/chatTurns.ts); these rules decide what they carry.
import { CLI_ENGINES, type Attachment, type Conversation, type HistoryEntry, type Message, type Tier } from './chatModel';
import type { FailureReport } from './failureReport';

/**
 * How a message's tier is decided before it is sent: a council or a command-line engine goes to
 * the cloud as it is ('none'), attachments go where a stored cloud key allows ('cloud-key'),
 * anything else is put to the routing question ('analyze').
 */
export type TierCheck = 'none' | 'cloud-key' | 'analyze';

/** A council answers only a message without attachments. */
export function isCouncilTurn(councilMode: boolean, attachments: readonly Attachment[]): boolean {
  return councilMode && attachments.length === 0;
}

export function tierCheck(council: boolean, engine: string, attachments: readonly Attachment[]): TierCheck {
  if (council || CLI_ENGINES.has(engine)) return 'none';
  return attachments.length > 0 ? 'cloud-key' : 'analyze';
}

/** The routing question's answer: the tier, and whether a hosted answer is drafted and reviewed. */
export function analysedTier(answer: unknown): { tier: Tier; delegate: boolean } {
  const a = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  return { tier: a.tier === 'cloud' ? 'cloud' : 'local', delegate: a.delegate === true };
}

/** The engine a turn goes to: the council, the chosen command-line engine, or the tier's own. */
export function turnEngine(council: boolean, engine: string, tier: Tier): string {
  if (council) return 'council';
  if (CLI_ENGINES.has(engine)) return engine;
  return tier === 'cloud' ? 'anthropic' : 'ollama';
}

/** The tier an engine answers on. */
export function engineTier(engine: string): Tier {
  return engine === 'ollama' ? 'local' : 'cloud';
}

/**
 * Who answers when there are too few engines for a council: the chosen command-line engine, or
 * else the hosted engine when a cloud key is stored, else the local one.
 */
export function councilFallback(engine: string, cloudKey: boolean): string {
  if (CLI_ENGINES.has(engine)) return engine;
  return cloudKey ? 'anthropic' : 'ollama';
}

export interface TurnInput {
  turnId: string;
  content: string;
  conversationId: string;
  history: HistoryEntry[];
  /** The active site, whose products the engines may use; null for none. */
  site: { domain: string; products: string[] } | null;
}

/** The arguments every turn command carries. */
export function turnArgs({ turnId, content, conversationId, history, site }: TurnInput): Record<string, unknown> {
  return { turnId, message: content, conversationId, history, siteDomain: site?.domain ?? '', siteProducts: site?.products ?? [] };
}

/** An attachment as the turn commands take it. */
export interface SentAttachment {
  type: string;
  name: string;
  media_type: string;
  data: string;
}

export function sentAttachments(attachments: readonly Attachment[]): SentAttachment[] {
  return attachments.map((a) => ({ type: a.type, name: a.name, media_type: a.mediaType, data: a.data }));
}

export type SingleTurnCommand = 'chat_cli' | 'chat_draft_review' | 'chat_cloud' | 'chat_local';

export interface SingleTurn {
  engine: string;
  tier: Tier;
  delegate: boolean;
  /** The arguments of `turnArgs`. */
  common: Record<string, unknown>;
  attachments: SentAttachment[];
  workspaceId: string | null;
  /** The engine's stored model and effort ('' when automatic). */
  model: string;
  effort: string;
}

/**
 * The command of one engine's turn: a command-line engine runs its CLI; the cloud tier drafts
 * and reviews a delegated message without attachments, else asks the hosted engine; the local
 * tier asks the local engine.
 */
export function singleTurnRequest(turn: SingleTurn): { command: SingleTurnCommand; args: Record<string, unknown> } {
  const { engine, tier, delegate, common, attachments, workspaceId } = turn;
  if (CLI_ENGINES.has(engine)) {
    return { command: 'chat_cli', args: { ...common, engine, model: turn.model || '', effort: turn.effort || 'auto', attachments, workspaceId } };
  }
  if (tier === 'cloud' && delegate && attachments.length === 0) return { command: 'chat_draft_review', args: { ...common, providerId: 'anthropic', workspaceId } };
  if (tier === 'cloud') return { command: 'chat_cloud', args: { ...common, providerId: 'anthropic', attachments, workspaceId } };
  return { command: 'chat_local', args: { ...common, attachments, workspaceId } };
}

/** Whether a finished turn may teach a skill: one engine answered, not a council or a command-line engine. */
export function proposesSkill(answeredByCouncil: boolean, engine: string): boolean {
  return !answeredByCouncil && !CLI_ENGINES.has(engine);
}

/** A message sent to the background: one task, or as many parallel ones as the back end splits it into. */
export function backgroundDispatch(content: string, engine: string): Record<string, unknown> {
  return { title: '', prompt: content, workspaceId: null, engine, split: true };
}

/** A skill the back end proposed after a turn, as the user accepted it. */
export interface LearnedProposal {
  conversationId: string;
  suggested_name: string;
  suggested_trigger: string;
  step_count: number;
  procedure_json: string;
}

export function learnedSkillRequest(proposal: LearnedProposal): Record<string, unknown> {
  return {
    name: proposal.suggested_name,
    trigger: proposal.suggested_trigger,
    description: `${proposal.suggested_name} — an QIRPack QIR forged from your workflow.`,
    procedureJson: proposal.procedure_json,
  };
}

/** The turn a failure report stands for: its conversation, the report, and the request it names (none once deleted). */
export function failedTurn(conversations: readonly Conversation[], failureMessageId: string): { conversation: Conversation; report: FailureReport; request: Message | undefined } | null {
  for (const conversation of conversations) {
    const message = conversation.messages.find((m) => m.id === failureMessageId);
    if (message?.failure) {
      const request = conversation.messages.find((m) => m.id === message.failure?.requestMessageId);
      return { conversation, report: message.failure, request };
    }
  }
  return null;
}

/** The conversation as it was before the request: what a retry sends again starts from there. */
export function cutBefore(conversation: Conversation, requestId: string): Conversation {
  const index = conversation.messages.findIndex((m) => m.id === requestId);
  return index < 0 ? conversation : { ...conversation, messages: conversation.messages.slice(0, index) };
}
