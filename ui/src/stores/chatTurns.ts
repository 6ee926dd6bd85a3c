// Running a turn: a message goes through the site router and the routing question to one
// engine (or the council), its answer streams in (chatStream.ts) and it ends as one assistant
// message, as a stop that keeps what streamed, or as a failure report from which the request
// can be sent again. Messages the interface answers itself (pack phrases, /demo) and
// background dispatches end here too. What a turn sends is decided by lib/chatRequests.ts and
// its answers read by lib/chatReplies.ts; this part keeps the turn's state and makes its calls.
import type { StoreApi } from 'zustand/vanilla';
import { errorText, isUnreachableError, unbuiltCommandOf, type Unlisten } from '../platform/bridge';
import type { BridgeDeps, Timers } from '../platform/bridgeDeps';
import { CLI_ENGINES, changeConversation, historyFor, newMessage, withMessage, type Attachment, type Conversation, type Message, type Tier } from '../lib/chatModel';
import { demoListText, demoRunningText, dispatchedText, learnedProposalOf, stoppedText } from '../lib/chatReplies';
import {
  analysedTier,
  backgroundDispatch,
  councilFallback,
  cutBefore,
  engineTier,
  failedTurn,
  isCouncilTurn,
  learnedSkillRequest,
  proposesSkill,
  sentAttachments,
  singleTurnRequest,
  tierCheck,
  turnArgs,
  turnEngine,
  type LearnedProposal,
  type SentAttachment,
} from '../lib/chatRequests';
import { classifyFailure, stopNotes, type FailureReport, type SendMode, type StopAnswer } from '../lib/failureReport';
import { makeId } from '../lib/ids';
import { readWorkingFolder, type WorkingFolder } from '../lib/workingFolder';
import { routeSite, type RouteSite, type SiteChoiceReason } from '../lib/siteRouter';
import type { SpeechHooks } from './chatReadAloud';
import { followTurnStream, noStream, type StreamState } from './chatStream';

export interface TurnPreferences {
  engine: string;
  councilMode: boolean;
  backgroundMode: boolean;
  /** The model stored for an engine ('' when automatic). */
  model: (engine: string) => string;
  effort: (engine: string) => string;
}

export interface TurnDeps extends BridgeDeps, Timers {
  preferences: () => TurnPreferences;
  setSendModes: (council: boolean, background: boolean) => void;
  setEngine: (engine: string) => void;
  engineLabel: (engine: string) => string;
  sites: () => { sites: RouteSite[]; activeSite: RouteSite | null };
  /** Settles once the start-up has read the account's clients and their sites; null when it has. */
  sitesPending: () => Promise<void> | null;
  activateSite: (domain: string) => Promise<boolean>;
  /** The skill-pack phrase interpreter; null lets the message go to the engine. */
  packPhrase: (text: string) => Promise<string | null>;
  reloadPacks: () => void;
  /** Whether a failure text means the desktop bridge is missing (browser preview). */
  isMissingBridge: (text: string) => boolean;
  /** The demo player: start answers its refusal (null when the demo runs); stop ends a run. */
  demo: { start: (id: string) => Promise<string | null>; stop: () => void };
  log: (...parts: unknown[]) => void;
  /** Calls `handler` each time the event stream opens again after it dropped. */
  onReconnect?: (handler: () => void) => Unlisten;
}

export interface SiteChoiceRequest {
  conversationId: string;
  content: string;
  attachments: Attachment[];
  candidates: RouteSite[];
  reason: SiteChoiceReason;
  unknown: string | null;
}

export interface PendingMessage {
  conversationId: string;
  content: string;
  attachments: Attachment[];
}

export type { LearnedProposal };

/** The running turn's part of the chat store, beside the conversations it writes to. */
export interface TurnState extends StreamState {
  demoTyping: string | null;
  learnedProposal: LearnedProposal | null;
  attachmentRouting: Tier | null;
  attachmentConsentRequest: PendingMessage | null;
  siteChoiceRequest: SiteChoiceRequest | null;
  restoredDraft: { content: string; attachments: Attachment[] } | null;

  sendMessage: (text: string, attachments?: Attachment[], options?: { forceSite?: string }) => Promise<void>;
  cancelRequest: () => Promise<void>;
  /** Sends a message into the running turn of the active conversation, which takes it at its next step. */
  pushInterrupt: (message: string) => Promise<void>;
  /** Where a command-line turn would run now; null when the answer names no folder. */
  workingFolder: (conversationId: string | null, workspaceId: string | null, engine: string) => Promise<WorkingFolder | null>;
  retryFailedMessage: (failureMessageId: string, engine?: string) => void;
  restoreFailedMessageDraft: (failureMessageId: string) => void;
  dispatchBackground: (text: string) => Promise<void>;
  resolveAttachmentRouting: (choice: Tier) => void;
  dismissAttachmentConsent: () => void;
  resolveSiteChoice: (domain: string) => void;
  dismissSiteChoice: () => void;
  clearRestoredDraft: () => void;
  saveLearnedSkill: () => Promise<void>;
  dismissLearnedProposal: () => void;
  /** Registers the event listeners once (desktop shell only); answers the unlisten. */
  initEvents: () => Unlisten;
}

export interface TurnNeighbours {
  /** Starts a new conversation, makes it the active one and answers its id. */
  createConversation: () => string;
  /** Settles once a conversation made before the active workspace was known has joined it; null for the others. */
  workspaceJoined: (conversationId: string) => Promise<void> | null;
  speech: SpeechHooks;
}

export interface ChatTurns {
  /** The store's turn fields and actions, as they start. */
  state: Omit<TurnState, 'conversations' | 'activeConversationId'>;
  /** Clears the streamed text on screen; a running turn goes on in its own conversation. */
  clearDisplay: () => void;
  /** Puts the messages waiting on a question (of one conversation, or all) back into the composer. */
  dismissQuestions: (conversationId?: string) => void;
}

export const RETRY_TOASTS = {
  lostFiles: 'The saved file contents are no longer available. Your text is back in the composer—reattach the files, then send.',
  partlyRestored: 'Your text was restored. Reattach any files whose temporary data expired.',
};

/** A turn whose done event never came ends this long after its command returned. */
const FINISHER_MS = 250;
/** How long a turn waits for the start-up's reads of the sites and the workspace before it goes without them. */
export const START_READS_LIMIT_MS = 15_000;

export function createChatTurns(deps: TurnDeps, store: StoreApi<TurnState>, neighbours: TurnNeighbours): ChatTurns {
  const { getState: get, setState: set } = store;
  const { createConversation, workspaceJoined, speech } = neighbours;
  // Each send is numbered; a stop covers every send up to its number, so a late answer or
  // failure of a stopped turn changes nothing.
  let sendCounter = 0;
  let stopCounter = 0;
  let running: { conversationId: string; tier: Tier; engine: string; turnId: string; send: number } | null = null;
  let listening: Unlisten | null = null;

  function updateConversation(id: string, change: (c: Conversation) => Conversation): void {
    set((state) => ({ conversations: changeConversation(state.conversations, id, change) }));
  }

  function addMessage(conversationId: string, message: Message): void {
    updateConversation(conversationId, (c) => withMessage(c, message));
  }

  function resetStream(): void {
    set(noStream());
    running = null;
  }

  function clearDisplay(): void {
    if (get().isStreaming) {
      // The turn goes on in its own conversation; only the display is cleared.
      set({ streamingContent: '', streamingThinking: '' });
    }
  }

  function dismissQuestions(conversationId?: string): void {
    const state = get();
    const consent = state.attachmentConsentRequest;
    const choice = state.siteChoiceRequest;
    if (consent && (conversationId === undefined || consent.conversationId === conversationId)) {
      set({ attachmentConsentRequest: null, restoredDraft: { content: consent.content, attachments: consent.attachments } });
    }
    if (choice && (conversationId === undefined || choice.conversationId === conversationId)) {
      set((s) => ({ siteChoiceRequest: null, restoredDraft: s.restoredDraft ?? { content: choice.content, attachments: choice.attachments } }));
    }
  }

  function localExchange(conversationId: string, question: string, answer: string, engine = 'qir'): void {
    addMessage(conversationId, newMessage('user', question, { engine, shortcut: true }));
    addMessage(conversationId, newMessage('assistant', answer, { engine, shortcut: true }));
  }

  function failureMessage(error: unknown, context: { requestId: string; engine: string; council: boolean; mode?: SendMode }): Message {
    const prefs = deps.preferences();
    const failureText = errorText(error);
    const state = get();
    const partial = state.pendingToolCalls.length > 0 || state.streamingContent !== '';
    const report: FailureReport = classifyFailure(failureText, {
      requestMessageId: context.requestId,
      engine: context.council ? 'council' : context.engine,
      engineLabel: context.council ? 'AI Council' : deps.engineLabel(prefs.engine),
      model: context.council ? 'Multiple engines' : prefs.model(prefs.engine) || 'Automatic',
      mode: context.mode ?? (context.council ? 'council' : 'normal'),
      progress: context.mode === 'background' ? 'none' : partial ? 'partial' : 'none',
      missingBridge: !deps.inShell() && deps.isMissingBridge(failureText),
      backendUnreachable: deps.inShell() && isUnreachableError(error),
      unbuiltCommand: unbuiltCommandOf(error),
    });
    return newMessage('assistant', report.title, { failure: report, engine: report.engine });
  }

  // A turn taken while the start-up still reads the sites or the active workspace would find
  // no site to route to and no workspace to run in: it waits for those reads, for a while.
  async function startReadsSettled(conversationId: string): Promise<void> {
    const waits = [deps.sitesPending(), workspaceJoined(conversationId)].filter((wait): wait is Promise<void> => wait !== null);
    if (waits.length === 0) return;
    let timer: unknown;
    await Promise.race([Promise.all(waits), new Promise<void>((done) => (timer = deps.setTimer(done, START_READS_LIMIT_MS)))]);
    deps.clearTimer(timer);
  }

  async function runTurn(conversationId: string, content: string, attachments: Attachment[], forceSite?: string): Promise<void> {
    const send = ++sendCounter;
    await startReadsSettled(conversationId);
    const prefs = deps.preferences();

    // Site router: a conversation belongs to one site; a message may name another.
    if (!get().attachmentConsentRequest) {
      const routed = await routeMessage(conversationId, content, attachments, forceSite);
      if (!routed) return;
    }

    // Tier and engine.
    const council = isCouncilTurn(prefs.councilMode, attachments);
    let tier: Tier = 'local';
    let delegate = false;
    let analyzeFailure: unknown = null;
    const check = tierCheck(council, prefs.engine, attachments);
    if (check === 'none') {
      tier = 'cloud';
    } else if (check === 'cloud-key') {
      let keyAvailable = true;
      try {
        keyAvailable = (await deps.invoke<boolean>('cloud_key_available')) !== false;
      } catch {
        keyAvailable = true;
      }
      if (!keyAvailable) tier = 'local';
      else if (get().attachmentRouting) tier = get().attachmentRouting ?? 'local';
      else {
        set({ attachmentConsentRequest: { conversationId, content, attachments } });
        return;
      }
    } else {
      try {
        ({ tier, delegate } = analysedTier(await deps.invoke('analyze_request', { message: content })));
      } catch (error) {
        tier = 'local';
        analyzeFailure = error;
      }
    }
    let engine = turnEngine(council, prefs.engine, tier);

    const userMessage = newMessage('user', content, { llmTier: tier, engine, ...(attachments.length > 0 ? { attachments } : {}) });
    const history = historyFor(get().conversations.find((c) => c.id === conversationId)?.messages ?? []);
    addMessage(conversationId, userMessage);
    const turnId = makeId();
    running = { conversationId, tier, engine, turnId, send };
    set({ ...noStream(), isStreaming: true, streamTier: tier, streamEngine: engine, councilConvId: council ? conversationId : null });
    speech.turnStarted();

    const stillMine = () => running !== null && running.send === send && stopCounter < send;
    const finishWith = (message: Message | null) => {
      if (message) addMessage(conversationId, message);
      if (running?.send === send) resetStream();
    };

    // Site check: replies stay on the conversation's site.
    const conversation = get().conversations.find((c) => c.id === conversationId);
    const { activeSite, sites } = deps.sites();
    if (conversation && !conversation.siteDomain && activeSite) updateConversation(conversationId, (c) => ({ ...c, siteDomain: activeSite.domain }));
    const bound = get().conversations.find((c) => c.id === conversationId)?.siteDomain ?? null;
    if (bound && activeSite?.domain !== bound) {
      const site = sites.find((s) => s.domain === bound);
      const name = site?.name ?? bound;
      const ok = await deps.activateSite(bound).catch(() => false);
      if (!ok) {
        finishWith(
          newMessage('system', `I couldn't switch back to ${name} (${bound}), so this message wasn't run. Pick ${name} in the sidebar and send it again.`),
        );
        return;
      }
      addMessage(conversationId, newMessage('system', `Back on ${name} for this conversation.`));
    }
    if (!stillMine()) return;

    const common = turnArgs({ turnId, content, conversationId, history, site: deps.sites().activeSite });
    const sent = sentAttachments(attachments);
    const workspaceId = get().conversations.find((c) => c.id === conversationId)?.workspaceId ?? null;

    let answeredByCouncil = false;
    try {
      if (analyzeFailure !== null) throw analyzeFailure;
      if (council) {
        try {
          await deps.invoke('chat_council', { ...common, workspaceId });
          answeredByCouncil = true;
        } catch (error) {
          if (!errorText(error).includes('at least two')) throw error;
          // Too few engines for a council: one engine answers instead.
          const cloudKey = !CLI_ENGINES.has(prefs.engine) && (await deps.invoke<boolean>('cloud_key_available').catch(() => false)) === true;
          engine = councilFallback(prefs.engine, cloudKey);
          tier = engineTier(engine);
          if (running?.send === send) running = { ...running, engine, tier };
          set({ streamEngine: engine, streamTier: tier, councilConvId: null });
          updateConversation(conversationId, (c) => ({
            ...c,
            messages: c.messages.map((m) => (m.id === userMessage.id ? { ...m, engine, llmTier: tier } : m)),
          }));
          await runSingle(engine, tier, delegate, common, sent, workspaceId);
        }
      } else {
        await runSingle(engine, tier, delegate, common, sent, workspaceId);
      }
      if (stopCounter < send && proposesSkill(answeredByCouncil, engine)) {
        void deps
          .invoke('propose_learned_skill', { conversationId, request: content })
          .then((answer) => {
            const proposal = learnedProposalOf(answer, conversationId);
            if (proposal) set({ learnedProposal: proposal });
          })
          .catch(() => undefined);
      }
    } catch (error) {
      if (send === sendCounter && stopCounter < send && running?.send === send) {
        finishWith(failureMessage(error, { requestId: userMessage.id, engine, council }));
        return;
      }
    }
    // The finisher: a turn whose done event never came still ends, keeping what streamed.
    deps.setTimer(() => {
      if (running?.send !== send) return;
      const streamed = get().streamingContent;
      const target = running.conversationId;
      const done = running;
      if (streamed !== '') addMessage(target, newMessage('assistant', streamed, { llmTier: done.tier, engine: done.engine, toolCalls: get().pendingToolCalls }));
      resetStream();
    }, FINISHER_MS);
  }

  async function runSingle(engine: string, tier: Tier, delegate: boolean, common: Record<string, unknown>, attachments: SentAttachment[], workspaceId: string | null): Promise<void> {
    const prefs = deps.preferences();
    const { command, args } = singleTurnRequest({ engine, tier, delegate, common, attachments, workspaceId, model: prefs.model(engine), effort: prefs.effort(engine) });
    await deps.invoke(command, args);
  }

  /** Runs the site router; false when the message is held back or answered here. */
  async function routeMessage(conversationId: string, content: string, attachments: Attachment[], forceSite?: string): Promise<boolean> {
    const { sites, activeSite } = deps.sites();
    const conversation = get().conversations.find((c) => c.id === conversationId);
    const decision = routeSite(content, sites, activeSite?.domain ?? null, conversation?.siteDomain ?? null, forceSite);
    switch (decision.kind) {
      case 'send':
        return true;
      case 'choose':
        set({
          siteChoiceRequest: {
            conversationId,
            content,
            attachments,
            candidates: decision.candidates,
            reason: decision.reason,
            unknown: decision.unknown ?? null,
          },
        });
        return false;
      case 'fanout':
        addMessage(conversationId, newMessage('user', content, { engine: 'qir', shortcut: true }));
        addMessage(conversationId, newMessage('assistant', decision.table, { engine: 'qir', shortcut: true }));
        if (attachments.length > 0) set({ restoredDraft: { content: '', attachments } });
        return false;
      case 'switch': {
        const site = decision.site;
        const wasActive = activeSite?.domain === site.domain;
        const ok = wasActive || (await deps.activateSite(site.domain).catch(() => false));
        if (!ok) {
          addMessage(conversationId, newMessage('user', content, { shortcut: true }));
          addMessage(
            conversationId,
            newMessage('system', `I couldn't switch to ${site.name} (${site.domain}), so nothing was sent. Try again, or pick the site in the sidebar.`),
          );
          if (attachments.length > 0) set({ restoredDraft: { content: '', attachments } });
          return false;
        }
        updateConversation(conversationId, (c) => ({ ...c, siteDomain: site.domain }));
        addMessage(
          conversationId,
          newMessage(
            'system',
            wasActive
              ? `This conversation now works on ${site.name}.`
              : `Switched to ${site.name} (${site.domain}). This conversation now works on ${site.name}.`,
          ),
        );
        return true;
      }
    }
  }

  async function demoAnswer(argument: string): Promise<string> {
    const lower = argument.toLowerCase();
    if (lower === 'stop') {
      deps.demo.stop();
      return 'Demo stopped.';
    }
    if (lower === '' || lower === 'list') {
      const [scripts, folder] = await Promise.all([
        deps.invoke<unknown>('list_demo_scripts').catch(() => []),
        deps.invoke<unknown>('demo_scripts_dir').catch(() => ''),
      ]);
      return demoListText(scripts, folder);
    }
    const refused = await deps.demo.start(argument);
    return refused ?? demoRunningText(argument);
  }

  return {
    state: {
      ...noStream(),
      demoTyping: null,
      learnedProposal: null,
      attachmentRouting: null,
      attachmentConsentRequest: null,
      siteChoiceRequest: null,
      restoredDraft: null,

      sendMessage: async (content, attachments = [], options = {}) => {
        speech.stop();
        clearDisplay();
        // Answers the interface gives itself.
        const demo = /^\/demo(?:\s+(.*))?$/i.exec(content.trim());
        if (demo) {
          const id = get().activeConversationId ?? createConversation();
          const argument = (demo[1] ?? '').trim();
          localExchange(id, content, await demoAnswer(argument));
          return;
        }
        try {
          const answer = await deps.packPhrase(content);
          if (answer !== null) {
            localExchange(get().activeConversationId ?? createConversation(), content, answer);
            return;
          }
        } catch {
          // The interpreter failing means it did not handle the phrase.
        }
        const conversationId = get().activeConversationId ?? createConversation();
        await runTurn(conversationId, content, attachments, options.forceSite);
      },

      cancelRequest: async () => {
        if (!get().isStreaming) return;
        speech.stop();
        stopCounter = sendCounter;
        const turn = running;
        const conversationId = turn?.conversationId ?? get().activeConversationId;
        let notes = '';
        try {
          const answer = await deps.invoke<StopAnswer>('stop_chat_turn', { conversationId, turnId: turn?.turnId ?? '' });
          notes = stopNotes(answer);
        } catch {
          notes = '';
        }
        set({ councilPhase: null, councilRoster: [], pendingCouncil: [], councilConvId: null });
        const streamed = get().streamingContent;
        const target = conversationId ?? get().activeConversationId;
        if (target) {
          // A stopped turn always leaves its mark, so the thread shows where it was cut off
          // even when nothing had streamed yet.
          const body = stoppedText(streamed, notes);
          const calls = get().pendingToolCalls;
          addMessage(
            target,
            newMessage('assistant', body, { llmTier: turn?.tier ?? 'local', engine: turn?.engine ?? 'ollama', ...(calls.length > 0 ? { toolCalls: calls } : {}) }),
          );
        }
        resetStream();
      },

      pushInterrupt: async (message) => {
        await deps.invoke('push_interrupt', { conversationId: get().activeConversationId, message });
      },

      workingFolder: async (conversationId, workspaceId, engine) => readWorkingFolder(await deps.invoke<unknown>('chat_working_folder', { conversationId, workspaceId, engine })),

      retryFailedMessage: (failureMessageId, engine) => {
        if (get().isStreaming) return;
        const found = failedTurn(get().conversations, failureMessageId);
        if (!found) return;
        const { conversation, report, request } = found;
        const attachments = request?.attachments ?? [];
        const cut = cutBefore(conversation, report.requestMessageId);
        if (attachments.some((a) => a.data === '')) {
          updateConversation(conversation.id, () => cut);
          set({ restoredDraft: { content: request?.content ?? '', attachments: attachments.filter((a) => a.data !== '') } });
          deps.toast({ message: RETRY_TOASTS.lostFiles, type: 'warning', duration: 6500 });
          return;
        }
        if (engine) {
          deps.setEngine(engine);
          deps.setSendModes(false, false);
        } else {
          deps.setSendModes(report.mode === 'council', report.mode === 'background');
        }
        updateConversation(conversation.id, () => cut);
        set({ activeConversationId: conversation.id });
        const content = request?.content ?? '';
        deps.setTimer(() => {
          if (!engine && report.mode === 'background') void get().dispatchBackground(content);
          else void get().sendMessage(content, attachments);
        }, 0);
      },

      restoreFailedMessageDraft: (failureMessageId) => {
        const found = failedTurn(get().conversations, failureMessageId);
        if (!found) return;
        const { conversation, report, request } = found;
        const attachments = request?.attachments ?? [];
        updateConversation(conversation.id, () => cutBefore(conversation, report.requestMessageId));
        set({ restoredDraft: { content: request?.content ?? '', attachments: attachments.filter((a) => a.data !== '') } });
        if (attachments.some((a) => a.data === '')) deps.toast({ message: RETRY_TOASTS.partlyRestored, type: 'warning', duration: 5500 });
      },

      dispatchBackground: async (content) => {
        const prefs = deps.preferences();
        const conversationId = get().activeConversationId ?? createConversation();
        const request = newMessage('user', content, { llmTier: 'cloud', engine: prefs.engine });
        addMessage(conversationId, request);
        try {
          const answer = await deps.invoke<unknown>('queue_background_task', backgroundDispatch(content, prefs.engine));
          addMessage(conversationId, newMessage('assistant', dispatchedText(answer), { llmTier: 'cloud', engine: prefs.engine }));
        } catch (error) {
          addMessage(conversationId, failureMessage(error, { requestId: request.id, engine: prefs.engine, council: false, mode: 'background' }));
        }
      },

      resolveAttachmentRouting: (choice) => {
        const waiting = get().attachmentConsentRequest;
        set({ attachmentRouting: choice, attachmentConsentRequest: null });
        if (!waiting) return;
        if (waiting.conversationId !== get().activeConversationId) {
          set({ restoredDraft: { content: waiting.content, attachments: waiting.attachments } });
          return;
        }
        void runTurn(waiting.conversationId, waiting.content, waiting.attachments);
      },

      dismissAttachmentConsent: () => {
        const waiting = get().attachmentConsentRequest;
        if (!waiting) return;
        set({ attachmentConsentRequest: null, restoredDraft: { content: waiting.content, attachments: waiting.attachments } });
      },

      resolveSiteChoice: (domain) => {
        const waiting = get().siteChoiceRequest;
        if (!waiting) return;
        set({ siteChoiceRequest: null });
        if (waiting.conversationId !== get().activeConversationId || !waiting.candidates.some((c) => c.domain === domain)) {
          set({ restoredDraft: { content: waiting.content, attachments: waiting.attachments } });
          return;
        }
        void runTurn(waiting.conversationId, waiting.content, waiting.attachments, domain);
      },

      dismissSiteChoice: () => dismissQuestions(),

      clearRestoredDraft: () => set({ restoredDraft: null }),

      saveLearnedSkill: async () => {
        const proposal = get().learnedProposal;
        if (!proposal) return;
        try {
          await deps.invoke('save_learned_skill', learnedSkillRequest(proposal));
        } catch (error) {
          deps.log('Failed to forge QIRPack', error);
        }
        set({ learnedProposal: null });
      },

      dismissLearnedProposal: () => set({ learnedProposal: null }),

      initEvents: () => {
        if (listening) return listening;
        if (!deps.inShell()) return () => undefined;
        const off = followTurnStream(deps, store, { running: () => running, addMessage, resetStream, speech });
        listening = () => {
          off();
          listening = null;
        };
        return listening;
      },
    },
    clearDisplay,
    dismissQuestions,
  };
}
