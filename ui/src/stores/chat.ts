// The conversation store: every conversation with its messages, saved through the back end's
// encrypted chat file; the one running turn with its streamed text and tool calls; stopping;
// failure reports that keep the request recoverable; answers read aloud.
//
// Three parts share the one store, each made by a factory over the neighbours it needs:
// saving and loading (chatPersistence.ts), the running turn (chatTurns.ts) and speech
// (chatReadAloud.ts). This file keeps the conversation list's own operations and puts the
// parts together, so the whole store can be driven in tests with a scripted bridge.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { NEW_CHAT_TITLE, changeConversation, renameText, type Conversation } from '../lib/chatModel';
import { cutText, makeId, nowIso } from '../lib/ids';
import { createChatPersistence, type PersistenceDeps, type SavedChatsState } from './chatPersistence';
import { createReadAloud, type ReadAloudDeps, type ReadAloudPreferences, type ReadAloudState } from './chatReadAloud';
import { createChatTurns, type TurnDeps, type TurnPreferences, type TurnState } from './chatTurns';

export interface ChatPreferences extends TurnPreferences, ReadAloudPreferences {}

export interface ChatDeps extends TurnDeps, ReadAloudDeps, PersistenceDeps {
  preferences: () => ChatPreferences;
  workspaces: () => { ids: string[]; activeWorkspaceId: string | null };
  /** Settles once the start-up has read which workspace is active; null when it has. */
  workspaceChoicePending: () => Promise<void> | null;
  setActiveWorkspace: (id: string) => void;
}

/** What is done to the conversation list itself. */
export interface ConversationActions {
  createConversation: () => string;
  setActiveConversation: (id: string) => void;
  clearConversation: () => void;
  deleteConversation: (id: string) => void;
  renameConversation: (id: string, name: string) => void;
  forkConversation: (id: string) => string | null;
  setConversationWorkspace: (id: string, workspaceId: string | null) => void;
  toggleConversationPinned: (id: string) => void;
  toggleConversationUnread: (id: string) => void;
  setConversationArchived: (id: string, archived: boolean) => void;
  editAndResend: (messageId: string, text: string) => Promise<void>;
}

export interface ChatState extends SavedChatsState, TurnState, ReadAloudState, ConversationActions {}

export type ChatStore = StoreApi<ChatState>;

export function createChatStore(deps: ChatDeps): ChatStore {
  return createStore<ChatState>()((set, get, store) => {
    const readAloud = createReadAloud(deps, store);
    const saving = createChatPersistence(deps, store);
    // Conversations made before the start-up read the active workspace, each settling once
    // it has joined that workspace (unless one was set for it meanwhile).
    const joining = new Map<string, Promise<void>>();

    function joinWorkspaceWhenKnown(id: string, pending: Promise<void>): void {
      const joined = pending.then(() => {
        if (!joining.has(id)) return;
        joining.delete(id);
        updateConversation(id, (c) => ({ ...c, workspaceId: deps.workspaces().activeWorkspaceId }));
      });
      joining.set(id, joined);
    }

    function createConversation(): string {
      const id = makeId();
      const conversation: Conversation = {
        id,
        title: NEW_CHAT_TITLE,
        messages: [],
        createdAt: nowIso(),
        workspaceId: deps.workspaces().activeWorkspaceId,
        siteDomain: null,
        pinned: false,
        unread: false,
        archivedAt: null,
      };
      set((state) => ({ conversations: [conversation, ...state.conversations], activeConversationId: id }));
      const pending = deps.workspaceChoicePending();
      if (pending) joinWorkspaceWhenKnown(id, pending);
      return id;
    }

    const turns = createChatTurns(deps, store, { createConversation, workspaceJoined: (id) => joining.get(id) ?? null, speech: readAloud });

    function updateConversation(id: string, change: (c: Conversation) => Conversation): void {
      set((state) => ({ conversations: changeConversation(state.conversations, id, change) }));
    }

    // The site an opened conversation works on becomes active, when it is listed and usable.
    function activateBoundSite(id: string): void {
      if (get().activeConversationId !== id) return;
      const bound = get().conversations.find((c) => c.id === id)?.siteDomain;
      const { sites, activeSite } = deps.sites();
      if (bound && activeSite?.domain !== bound && sites.some((s) => s.domain === bound && s.usable !== false)) void deps.activateSite(bound).catch(() => false);
    }

    return {
      conversations: [],
      activeConversationId: null,
      ...saving,
      ...turns.state,
      ...readAloud.state,

      createConversation,

      setActiveConversation: (id) => {
        readAloud.stop();
        turns.dismissQuestions();
        const conversation = get().conversations.find((c) => c.id === id);
        if (conversation?.workspaceId && deps.workspaces().ids.includes(conversation.workspaceId)) deps.setActiveWorkspace(conversation.workspaceId);
        turns.clearDisplay();
        set((state) => ({
          activeConversationId: id,
          conversations: state.conversations.map((c) => (c.id === id && c.unread ? { ...c, unread: false } : c)),
        }));
        // Its site is looked for once the sites are known: before that, none is listed.
        const sitesPending = deps.sitesPending();
        if (sitesPending) void sitesPending.then(() => activateBoundSite(id));
        else activateBoundSite(id);
      },

      clearConversation: () => {
        readAloud.stop();
        turns.dismissQuestions();
        turns.clearDisplay();
        set({ activeConversationId: null });
      },

      deleteConversation: (id) => {
        joining.delete(id);
        void deps.invoke('clear_cli_session', { conversationId: id }).catch(() => undefined);
        turns.dismissQuestions(id);
        set((state) => ({
          conversations: state.conversations.filter((c) => c.id !== id),
          activeConversationId: state.activeConversationId === id ? null : state.activeConversationId,
        }));
      },

      renameConversation: (id, name) => {
        const title = renameText(name);
        if (title === '') return;
        updateConversation(id, (c) => ({ ...c, title }));
      },

      forkConversation: (id) => {
        const source = get().conversations.find((c) => c.id === id);
        if (!source) return null;
        const fork: Conversation = {
          ...(JSON.parse(JSON.stringify(source)) as Conversation),
          id: makeId(),
          title: cutText(`${source.title} (fork)`, 90),
          createdAt: nowIso(),
          pinned: false,
          unread: false,
          archivedAt: null,
        };
        set((state) => ({ conversations: [fork, ...state.conversations], activeConversationId: fork.id }));
        const pending = joining.has(id) ? deps.workspaceChoicePending() : null;
        if (pending) joinWorkspaceWhenKnown(fork.id, pending);
        return fork.id;
      },

      setConversationWorkspace: (id, workspaceId) => {
        joining.delete(id);
        const kept = workspaceId !== null && deps.workspaces().ids.includes(workspaceId) ? workspaceId : null;
        updateConversation(id, (c) => ({ ...c, workspaceId: kept }));
      },

      toggleConversationPinned: (id) => updateConversation(id, (c) => ({ ...c, pinned: !c.pinned })),
      toggleConversationUnread: (id) => updateConversation(id, (c) => ({ ...c, unread: !c.unread })),
      setConversationArchived: (id, archived) => {
        updateConversation(id, (c) => ({ ...c, archivedAt: archived ? nowIso() : null }));
        if (archived && get().activeConversationId === id) set({ activeConversationId: null });
      },

      editAndResend: async (messageId, newText) => {
        if (get().isStreaming) return;
        const id = get().activeConversationId;
        if (!id) return;
        updateConversation(id, (c) => {
          const index = c.messages.findIndex((m) => m.id === messageId);
          return index < 0 ? c : { ...c, messages: c.messages.slice(0, index) };
        });
        await get().sendMessage(newText);
      },
    };
  });
}

export type { Attachment, Conversation, Message, ToolCall } from '../lib/chatModel';
export type { LearnedProposal, PendingMessage, SiteChoiceRequest } from './chatTurns';
