// The page's one instance of each store a factory makes, built over the real bridge and the
// shell's stores. Views read them through the hooks below; tests build their own with createXStore.
import { useStore } from 'zustand';
import { invoke, isDesktopShell, isUnbuilt, listen, onConnection, type Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { setNewChatHandler } from '../platform/menus';
import { ownerCheck } from '../platform/ownerCheck';
import { afterFirstPaint } from '../platform/startup';
import { WORDS } from '../platform/platform';
import { isMissingBridgeError } from '../platform/preview';
import { openDialog, saveDialog } from '../platform/shellServices';
import { createAppLockStore } from './appLock';
import { createApprovalStore, type ApprovalState } from './approvals';
import { createBackgroundTaskStore, type BackgroundTaskState } from './backgroundTasks';
import { createCognitiveStore, type CognitiveState } from './cognitive';
import { createComposerStore, type ComposerState } from './composer';
import { createDelegationStore, type DelegationState } from './delegation';
import { createRadarStore, type RadarState } from './radar';
import { createRecorderStore, type RecorderState } from './recorder';
import { createRewindStore, type RewindState } from './rewind';
import { createChatStore, type ChatState } from './chat';
import { createClientLogStore } from './clientLog';
import { createDemoStore, type DemoState } from './demo';
import { createFileAccessStore } from './fileAccess';
import { createFirstRunStore } from './firstRun';
import { useLocalEngineStore } from './localEngine';
import { createMobileJobStore, type MobileJobState } from './mobileJobs';
import { createOperatorStore } from './operator';
import { ENGINE_LABELS, isEngineId } from '../lib/engineCatalog';
import { createKokoroPlayer } from '../lib/kokoroPlayer';
import { createPackStore, type PackState } from './packs';
import { createPlanStore } from './plans';
import { createServerStatusStore, type ServerStatusState } from './serverStatus';
import { createSuggestionStore } from './suggestions';
import { kokoroVoiceOf, usePreferencesStore } from './preferences';
import { sitesPending, siteUsable, useSiteStore, type Site } from './sites';
import { useToastStore } from './toasts';
import { createVoiceStore, type VoiceStoreState } from './voice';
import { createWorkspaceStore, type WorkspaceState } from './workspaces';


/** The page's bridge, as the stores' factories take it. */
export const page: BridgeDeps = {
  invoke,
  listen: (event, handler) => listen<unknown>(event, handler),
  inShell: isDesktopShell,
  toast: (toast) => void useToastStore.getState().addToast(toast),
  isUnbuilt,
};
const timers = {
  setTimer: (fn: () => void, ms: number): unknown => setTimeout(fn, ms),
  clearTimer: (handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** The page's one player of on-device speech: the chat's read-aloud and the Features tab share it. */
export const kokoroPlayer = createKokoroPlayer({ invoke: page.invoke, ...timers, openOutput: () => new AudioContext() });

export const workspaceStore = createWorkspaceStore({ ...page, ownerCheck, ownerCheckWords: WORDS.ownerCheck, now: () => Date.now() });

export const packStore = createPackStore({
  invoke: page.invoke,
  listen: page.listen,
  inShell: page.inShell,
  storage: typeof window === 'undefined' ? null : window.localStorage,
  saveDialog: (options) => saveDialog(options),
  openDialog: async (options) => {
    const picked = await openDialog({ ...options, multiple: false });
    return Array.isArray(picked) ? (picked[0] ?? null) : picked;
  },
});

export function engineLabel(engine: string): string {
  return isEngineId(engine) ? ENGINE_LABELS[engine] : engine;
}

// Calls `handler` whenever the event stream opens again after it had dropped.
function onReconnect(handler: () => void): Unlisten {
  let dropped = false;
  return onConnection((state) => {
    if (state === 'retrying') dropped = true;
    else if (state === 'open' && dropped) {
      dropped = false;
      handler();
    }
  });
}

export const chatStore = createChatStore({
  ...page,
  onReconnect,
  preferences: () => {
    const p = usePreferencesStore.getState();
    return {
      engine: p.activeEngine,
      councilMode: p.councilMode,
      backgroundMode: p.backgroundMode,
      model: (engine) => (isEngineId(engine) ? (p.engineModels[engine] ?? '') : ''),
      effort: (engine) => (isEngineId(engine) ? (p.engineEfforts[engine] ?? '') : ''),
      talkMode: p.talkMode,
      autoSpeak: p.autoSpeak,
      ttsProvider: p.ttsProvider,
    };
  },
  speechVoice: () => {
    const p = usePreferencesStore.getState();
    return { kokoro: kokoroVoiceOf(p), elevenLabsKeyStored: p.elevenLabsApiKeyStored, elevenLabsVoiceId: p.elevenLabsVoiceId };
  },
  kokoro: kokoroPlayer,
  setSendModes: (council, background) => {
    const p = usePreferencesStore.getState();
    p.setCouncilMode(council);
    p.setBackgroundMode(background);
  },
  setEngine: (engine) => {
    if (isEngineId(engine)) usePreferencesStore.getState().setEngine(engine);
  },
  engineLabel,
  sites: () => {
    const s = useSiteStore.getState();
    const asRoute = (site: Site) => ({ domain: site.domain, name: site.name, products: site.products, connected: site.connected, usable: siteUsable(site) });
    return { sites: s.sites.map(asRoute), activeSite: s.activeSite ? asRoute(s.activeSite) : null };
  },
  sitesPending,
  activateSite: (domain) => useSiteStore.getState().activateSite(domain),
  workspaces: () => {
    const w = workspaceStore.getState();
    return { ids: w.workspaces.map((entry) => entry.id), activeWorkspaceId: w.activeWorkspaceId };
  },
  workspaceChoicePending: () => workspaceStore.getState().choicePending(),
  setActiveWorkspace: (id) => workspaceStore.getState().setActiveWorkspace(id),
  packPhrase: (text) => packStore.getState().interpret(text),
  reloadPacks: () => void packStore.getState().fetchPacks(),
  isMissingBridge: (text) => isMissingBridgeError(text),
  // The demo store is built from the chat store; it is only reached once both exist.
  demo: { start: (id) => demoStore.getState().start(id), stop: () => demoStore.getState().stop() },
  log: (...parts) => console.warn(...parts),
  ...timers,
});

export const demoStore = createDemoStore({
  invoke: page.invoke,
  toast: page.toast,
  chat: chatStore,
  preferences: () => {
    const p = usePreferencesStore.getState();
    return { engine: p.activeEngine, councilMode: p.councilMode, backgroundMode: p.backgroundMode, localModel: p.engineModels.ollama ?? '' };
  },
  localModels: () => useLocalEngineStore.getState().status?.models ?? null,
  navigate: (path) => window.dispatchEvent(new CustomEvent('demo-nav', { detail: path })),
  sleep: (ms) => new Promise((done) => setTimeout(done, ms)),
});

export const approvalStore = createApprovalStore({ ...page, deviceCheck: () => WORDS.deviceCheckPlain });

export const serverStatusStore = createServerStatusStore({ ...page, ...timers });

export const backgroundTaskStore = createBackgroundTaskStore({ ...page, now: () => Date.now() });
export const mobileJobStore = createMobileJobStore(page);

export const voiceStore = createVoiceStore({
  invoke: page.invoke,
  // The recognizer exists only behind the desktop shell.
  listen: (event, handler) => (isDesktopShell() ? page.listen(event, handler) : () => undefined),
  toast: page.toast,
  chat: chatStore,
  approvals: approvalStore,
  log: (...parts) => console.info(...parts),
  now: () => Date.now(),
  ...timers,
  setTicker: (fn, ms) => setInterval(fn, ms),
  clearTicker: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
});

export const radarStore = createRadarStore(page);
export const recorderStore = createRecorderStore({ ...page, log: (...parts) => console.warn(...parts) });
export const delegationStore = createDelegationStore(page);
export const composerStore = createComposerStore(page);
export const rewindStore = createRewindStore({ ...page, now: () => new Date() });
export const cognitiveStore = createCognitiveStore({
  ...page,
  log: (...parts) => console.warn(...parts),
  onStreamOpen: (handler) =>
    onConnection((state) => {
      if (state === 'open') handler();
    }),
});

// The stores of the frame and the views: each is where its concern's commands are called, their
// answers read and their events followed; what a view shows while it is shown stays in the view.
// The frame's: the app lock, the page's own log lines, the operator's banner, the first run,
// the desktop's suggestions.
export const appLockStore = createAppLockStore(page);
export const clientLogStore = createClientLogStore(page);
export const operatorStore = createOperatorStore(page);
export const firstRunStore = createFirstRunStore(page);
export const suggestionStore = createSuggestionStore(page);
// The chat's plan panel.
export const planStore = createPlanStore(page);
// The folders a turn may reach: the composer's grants and the settings' list.
export const fileAccessStore = createFileAccessStore(page);
// The stores only views loaded on demand use are in liveOnDemand.ts, which loads with them.

export const useChat = <T>(select: (state: ChatState) => T): T => useStore(chatStore, select);
export const useDemo = <T>(select: (state: DemoState) => T): T => useStore(demoStore, select);
export const useApprovals = <T>(select: (state: ApprovalState) => T): T => useStore(approvalStore, select);
export const useServerStatus = <T>(select: (state: ServerStatusState) => T): T => useStore(serverStatusStore, select);
export const useVoice = <T>(select: (state: VoiceStoreState) => T): T => useStore(voiceStore, select);
export const usePacks = <T>(select: (state: PackState) => T): T => useStore(packStore, select);
export const useWorkspaces = <T>(select: (state: WorkspaceState) => T): T => useStore(workspaceStore, select);
export const useBackgroundTasks = <T>(select: (state: BackgroundTaskState) => T): T => useStore(backgroundTaskStore, select);
export const useMobileJobs = <T>(select: (state: MobileJobState) => T): T => useStore(mobileJobStore, select);
export const useRadar = <T>(select: (state: RadarState) => T): T => useStore(radarStore, select);
export const useRecorder = <T>(select: (state: RecorderState) => T): T => useStore(recorderStore, select);
export const useDelegation = <T>(select: (state: DelegationState) => T): T => useStore(delegationStore, select);
export const useComposer = <T>(select: (state: ComposerState) => T): T => useStore(composerStore, select);
export const useRewind = <T>(select: (state: RewindState) => T): T => useStore(rewindStore, select);
export const useCognitive = <T>(select: (state: CognitiveState) => T): T => useStore(cognitiveStore, select);

let started = false;

/** Start-up of the chat side: loads and event wiring, once per page. */
export function startChatStores(): void {
  if (started) return;
  started = true;
  setNewChatHandler(() => {
    chatStore.getState().clearConversation();
    chatStore.getState().createConversation();
  });
  chatStore.getState().initEvents();
  approvalStore.getState().initEvents();
  workspaceStore.getState().initEvents();
  // Each subscribes only inside the desktop shell, once for the page's life.
  radarStore.getState().initEvents();
  delegationStore.getState().initEvents();
  rewindStore.getState().initEvents();
  cognitiveStore.getState().initEvents();
  void chatStore.getState().loadChats();
  // Remote jobs only listen (no call), so they hear a job that arrives while the page loads.
  mobileJobStore.getState().initialize();
  // The rest shows nothing on the first screen (the workspaces, Mission Control, server
  // statuses, packs, voice, the recorder): it starts once that screen has painted.
  afterFirstPaint(() => {
    void workspaceStore.getState().loadAll();
    void backgroundTaskStore.getState().initialize();
    serverStatusStore.getState().start();
    void packStore.getState().loadPersistedState();
    void voiceStore.getState().initialize();
    recorderStore.getState().initialize();
  });
  window.addEventListener('beforeunload', () => void chatStore.getState().flushChatSave());
}
