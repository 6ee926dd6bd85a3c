// Keeping the conversations in the back end's encrypted chat file. Loading merges what the
// file holds with what is already in memory; from then on every change of the conversations
// is saved shortly after (a text already sent is not sent again), one save after another. Saving stays off
// until a load succeeded, so a file that could not be read is never written over; the next
// change tries the load again.
import type { StoreApi } from 'zustand/vanilla';
import { errorText } from '../platform/bridge';
import type { BridgeDeps, Timers } from '../platform/bridgeDeps';
import { record, text } from '../lib/answers';
import { mergeLoaded, parseSaved, savedForm, type Conversation, type SavedFormCache } from '../lib/chatModel';

export interface PersistenceDeps extends Pick<BridgeDeps, 'invoke' | 'inShell' | 'toast'>, Timers {
  log: (...parts: unknown[]) => void;
}

/** The part of the chat store that is saved, and its saving. */
export interface SavedChatsState {
  conversations: Conversation[];
  activeConversationId: string | null;
  savingEnabled: boolean;
  loadChats: () => Promise<void>;
  /** Saves a change still waiting for its delay at once (the page is closing). */
  flushChatSave: () => Promise<void>;
}

export const SAVE_DELAY_MS = 400;

export const SAVE_TOASTS = {
  unreadable: (reason: string, backup: string | null) =>
    `QIR couldn't read your saved chats${reason ? ` (${reason})` : ''}, so it won't save over them for now.` +
    (backup ? ` A copy was kept at ${backup}.` : ' The file was left untouched.') +
    ' QIR will try again when you next chat; until then new chats are not saved.',
  recovered: (reason: string, backup: string | null) =>
    `Your saved chats file could not be read${reason ? ` (${reason})` : ''}. QIR kept the old file at ${backup || 'its folder'} and started a new chat history; new chats will be saved.`,
  readAgain: 'Your saved chats were read; QIR is saving chats again.',
  saveFailed: (message: string) => `QIR couldn't save your chats (${message}). It will keep trying while QIR is open.`,
};

/** The store's saving fields and actions; from now on the store's changes are saved. */
export function createChatPersistence(deps: PersistenceDeps, store: StoreApi<SavedChatsState>): Pick<SavedChatsState, 'savingEnabled' | 'loadChats' | 'flushChatSave'> {
  const { getState: get, setState: set } = store;
  let saveTimer: unknown = null;
  let savePending = false;
  // Saves run one after another, in the order of the changes.
  let lastSave: Promise<void> = Promise.resolve();
  let loading = false;
  let loadFailed = false;
  // Each of these toasts is shown once per page.
  let unreadableShown = false;
  let saveFailShown = false;
  // The text of the last save sent (null when it failed): the same text is never sent twice.
  let lastSent: string | null = null;
  const encoded: SavedFormCache = new WeakMap();

  function saveNow(): void {
    savePending = false;
    const state = get();
    if (!state.savingEnabled) return;
    const dataJson = savedForm(state.conversations, state.activeConversationId, encoded);
    if (dataJson === lastSent) return;
    lastSent = dataJson;
    lastSave = lastSave
      .then(() => deps.invoke('save_chats', { dataJson }))
      .then(
        () => undefined,
        (error: unknown) => {
          if (lastSent === dataJson) lastSent = null;
          deps.log('[chats] save failed:', error);
          if (!saveFailShown) {
            saveFailShown = true;
            deps.toast({ message: SAVE_TOASTS.saveFailed(errorText(error)), type: 'error', duration: 15000 });
          }
        },
      );
  }

  function scheduleSave(): void {
    savePending = true;
    if (saveTimer !== null) deps.clearTimer(saveTimer);
    saveTimer = deps.setTimer(() => {
      saveTimer = null;
      saveNow();
    }, SAVE_DELAY_MS);
  }

  async function loadChats(): Promise<void> {
    if (get().savingEnabled || loading) return;
    loading = true;
    try {
      let answer: Record<string, unknown>;
      try {
        answer = record(await deps.invoke('load_chats'));
      } catch (error) {
        if (!deps.inShell()) return;
        answer = { status: 'unreadable', reason: errorText(error), backup: null };
      }
      const status = text(answer.status);
      const reason = text(answer.reason);
      const backup = typeof answer.backup === 'string' && answer.backup !== '' ? answer.backup : null;
      if (status === 'unreadable') {
        loadFailed = true;
        if (!unreadableShown) {
          unreadableShown = true;
          deps.toast({ message: SAVE_TOASTS.unreadable(reason, backup), type: 'error', duration: 30000 });
        }
        return;
      }
      if (status === 'recovered') deps.toast({ message: SAVE_TOASTS.recovered(reason, backup), type: 'warning', duration: 30000 });
      const parsed = parseSaved(answer.data ?? {});
      const unsaved = get().conversations.length > 0;
      set((state) => {
        const conversations = mergeLoaded(state.conversations, parsed.conversations);
        let active = state.activeConversationId;
        if (active === null && parsed.activeConversationId !== null && conversations.some((c) => c.id === parsed.activeConversationId)) {
          active = parsed.activeConversationId;
        }
        return { conversations, activeConversationId: active, savingEnabled: true };
      });
      if (loadFailed && status === 'loaded') deps.toast({ message: SAVE_TOASTS.readAgain, type: 'success', duration: 6000 });
      loadFailed = false;
      // What was just read needs no writing back; conversations made before the load do.
      if (unsaved) scheduleSave();
      else lastSent = savedForm(get().conversations, get().activeConversationId, encoded);
    } finally {
      loading = false;
    }
  }

  // Saved when a conversation changed, once per change: switching between conversations alone
  // writes nothing (the active one is saved with the next change).
  store.subscribe((state, previous) => {
    if (state.conversations === previous.conversations) return;
    if (state.savingEnabled) scheduleSave();
    else if (loadFailed && state.conversations !== previous.conversations) void state.loadChats();
  });

  return {
    savingEnabled: false,
    loadChats,
    flushChatSave: async () => {
      if (savePending) {
        if (saveTimer !== null) deps.clearTimer(saveTimer);
        saveTimer = null;
        saveNow();
      }
      await lastSave;
    },
  };
}
