// The running turn's stream: its text, thinking, tool calls and council drafts as the back end
// sends them, the reply asked for again after the event stream reconnected, and the done event
// that ends the turn as one assistant message. A part of the chat store: the sending part
// (chatTurns.ts) owns the running turn and subscribes this once.
import type { StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { record, text } from '../lib/answers';
import { newMessage, type Conversation, type CouncilContribution, type Message, type Tier, type ToolCall } from '../lib/chatModel';
import { changedSkills, councilContributionOf, councilRosterOf, toolCallOf, toolResultOf, withToolResult } from '../lib/chatReplies';
import type { SpeechHooks } from './chatReadAloud';

/** The streamed part of the chat store: what the running turn has sent so far. */
export interface StreamState {
  conversations: Conversation[];
  activeConversationId: string | null;
  isStreaming: boolean;
  streamingContent: string;
  streamingThinking: string;
  streamTier: Tier | null;
  streamEngine: string | null;
  councilPhase: string | null;
  councilRoster: string[];
  pendingCouncil: CouncilContribution[];
  councilConvId: string | null;
  pendingToolCalls: ToolCall[];
}

/** The streamed part while no turn runs. */
export function noStream(): Omit<StreamState, 'conversations' | 'activeConversationId'> {
  return {
    isStreaming: false,
    streamingContent: '',
    streamingThinking: '',
    streamTier: null,
    streamEngine: null,
    pendingToolCalls: [],
    councilPhase: null,
    councilRoster: [],
    pendingCouncil: [],
    councilConvId: null,
  };
}

export interface StreamDeps extends Pick<BridgeDeps, 'invoke' | 'listen'> {
  reloadPacks: () => void;
  log: (...parts: unknown[]) => void;
  /** Calls `handler` each time the event stream opens again after it dropped. */
  onReconnect?: (handler: () => void) => Unlisten;
}

export interface StreamNeighbours {
  /** The turn that runs now, or null. */
  running: () => { conversationId: string; tier: Tier; engine: string } | null;
  addMessage: (conversationId: string, message: Message) => void;
  /** Ends the running turn's stream. */
  resetStream: () => void;
  speech: SpeechHooks;
}

/** Follows the stream's events; answers the unlisten. */
export function followTurnStream(deps: StreamDeps, store: StoreApi<StreamState>, neighbours: StreamNeighbours): Unlisten {
  const { getState: get, setState: set } = store;
  const { running, addMessage, resetStream, speech } = neighbours;
  const offs: Unlisten[] = [];
  const on = (event: string, handler: (payload: Record<string, unknown>) => void) => offs.push(deps.listen(event, (p) => handler(record(p))));
  /** Whether an event is of the running turn's conversation. */
  const ofRunning = (p: Record<string, unknown>) => {
    const turn = running();
    return turn !== null && text(p.conversation_id) === turn.conversationId;
  };
  /** Whether an event is of the running council. */
  const ofCouncil = (p: Record<string, unknown>) => running() !== null && get().councilConvId === text(p.conversation_id);

  on('chat-stream', (p) => {
    if (text(p.conversation_id) !== get().activeConversationId) return;
    const content = text(p.content);
    set((state) => ({ streamingContent: state.streamingContent + content }));
    speech.streamed(get().streamingContent);
  });
  // The whole reply so far, sent when asked after a reconnect: it replaces what the page
  // has, and the pieces after it on the stream continue it, so nothing is lost or repeated.
  on('chat-stream-resume', (p) => {
    if (text(p.conversation_id) !== get().activeConversationId) return;
    set({ streamingContent: text(p.content) });
    speech.streamed(get().streamingContent);
  });
  if (deps.onReconnect) {
    offs.push(
      deps.onReconnect(() => {
        const turn = running();
        if (!turn) return;
        deps.invoke('resume_chat_stream', { conversationId: turn.conversationId }).catch((error: unknown) => deps.log('Failed to fetch the streamed reply', error));
      }),
    );
  }
  on('chat-thinking', (p) => set((state) => ({ streamingThinking: state.streamingThinking + text(p.thinking) })));
  on('chat-tool-call', (p) => {
    if (!ofRunning(p)) return;
    const call = toolCallOf(p);
    set((state) => ({ pendingToolCalls: [...state.pendingToolCalls, call] }));
  });
  on('chat-tool-result', (p) => {
    if (!ofRunning(p)) return;
    const answer = toolResultOf(p);
    set((state) => ({ pendingToolCalls: withToolResult(state.pendingToolCalls, answer) }));
    if (changedSkills(answer)) deps.reloadPacks();
  });
  on('chat-stream-done', (p) => {
    const conversationId = text(p.conversation_id);
    const full = text(p.full_content);
    const turn = running();
    const mine = turn !== null && turn.conversationId === conversationId;
    const state = get();
    const message = newMessage('assistant', full, {
      llmTier: mine ? turn.tier : (state.streamTier ?? 'local'),
      ...(mine ? { engine: turn.engine } : {}),
      ...(mine && state.pendingToolCalls.length > 0 ? { toolCalls: state.pendingToolCalls } : {}),
      ...(mine && state.pendingCouncil.length > 0 ? { council: state.pendingCouncil } : {}),
    });
    if (state.conversations.some((c) => c.id === conversationId)) addMessage(conversationId, message);
    if (mine) resetStream();
    if (conversationId === get().activeConversationId) speech.answered(full);
  });
  on('council-phase', (p) => {
    if (!ofCouncil(p)) return;
    const phase = text(p.phase);
    if (phase === 'drafting') set({ councilPhase: phase, councilRoster: councilRosterOf(p.engines), pendingCouncil: [] });
    else set({ councilPhase: phase });
  });
  on('council-contribution', (p) => {
    if (!ofCouncil(p)) return;
    const contribution = councilContributionOf(p);
    set((state) => ({ pendingCouncil: [...state.pendingCouncil, contribution] }));
  });
  return () => {
    for (const off of offs) off();
  };
}
