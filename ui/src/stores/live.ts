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
import { createAbletonStore } from './ableton';
import { createAnthropicModelStore, type AnthropicModelState } from './anthropicModels';
import { createAppLockStore } from './appLock';
import { createApprovalStore, type ApprovalState } from './approvals';
import { createAutomationStore, type AutomationState } from './automations';
import { createBackgroundTaskStore, type BackgroundTaskState } from './backgroundTasks';
import { createCognitiveStore, type CognitiveState } from './cognitive';
import { createComposerStore, type ComposerState } from './composer';
import { createDelegationStore, type DelegationState } from './delegation';
import { createRadarStore, type RadarState } from './radar';
import { createRecorderStore, type RecorderState } from './recorder';
import { createRewindStore, type RewindState } from './rewind';
import { createChatStore, type ChatState } from './chat';
import { createCliEngineStore } from './cliEngines';
import { createClientLogStore } from './clientLog';
import { createCloudProviderStore } from './cloudProviders';
import { createCodeGraphStore, type CodeGraphState } from './codeGraph';
import { createDemoStore, type DemoState } from './demo';
import { createDiagnosticsStore } from './diagnostics';
import { createFarmStore } from './farm';
import { createFeedbackStore } from './feedback';
import { createFileAccessStore } from './fileAccess';
import { createFirstRunStore } from './firstRun';
import { createKestrumLiteStore } from './kestrumLite';
import { createKestrumPipelineStore } from './kestrumPipeline';
import { createMcpServerStore } from './mcpServers';
import { createMemoryPortabilityStore } from './memoryPortability';
import { createLeadStore, type LeadState } from './leads';
import { useLocalEngineStore } from './localEngine';
import { createMobileJobStore, type MobileJobState } from './mobileJobs';
import { createMonitorStore } from './monitor';
import { createOperatorStore } from './operator';
import { ENGINE_LABELS, isEngineId } from '../lib/engineCatalog';
import { createKokoroPlayer } from '../lib/kokoroPlayer';
import { createPackStore, type PackState } from './packs';
import { createPatternStore, type PatternState } from './patterns';
import { createPhonePairingStore } from './phonePairing';
import { createPlanStore } from './plans';
import { createProjectSetupStore } from './projectSetup';
import { createRelayStore } from './relay';
import { createScreenAwarenessStore } from './screenAwareness';
import { createRelationshipStore, type RelationshipState } from './relationships';
import { createServerStatusStore, type ServerStatusState } from './serverStatus';
import { createSettingValueStore } from './settingValues';
import { createSignInStore } from './signIns';
import { createSpeechVoiceStore } from './speechVoices';
import { createSuggestionStore } from './suggestions';
import { kokoroVoiceOf, usePreferencesStore } from './preferences';
import { siteUsable, useSiteStore, type Site } from './sites';
import { useToastStore } from './toasts';
import { createVoiceStore, type VoiceStoreState } from './voice';
import { createVoiceProfileStore } from './voiceProfile';
import { createWebhookStore, type WebhookState } from './webhooks';
import { createWorkspaceStore, type WorkspaceState } from './workspaces';

const page: BridgeDeps = {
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
  activateSite: (domain) => useSiteStore.getState().activateSite(domain),
  workspaces: () => {
    const w = workspaceStore.getState();
    return { ids: w.workspaces.map((entry) => entry.id), activeWorkspaceId: w.activeWorkspaceId };
  },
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

export const codeGraphStore = createCodeGraphStore(page);

export const relationshipStore = createRelationshipStore(page);
export const leadStore = createLeadStore(page);
export const patternStore = createPatternStore(page);

export const backgroundTaskStore = createBackgroundTaskStore({ ...page, now: () => Date.now() });
export const mobileJobStore = createMobileJobStore(page);

export const automationStore = createAutomationStore({ ...page, ownerCheck, now: () => Date.now(), log: (...parts) => console.warn(...parts) });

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

export const webhookStore = createWebhookStore(page);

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
export const anthropicModelStore = createAnthropicModelStore({
  invoke: page.invoke,
  inShell: page.inShell,
  storage: typeof window === 'undefined' ? null : window.localStorage,
  now: () => Date.now(),
  localDate: (ms) => new Date(ms).toLocaleDateString(),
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
// The chat's plan panel and the voice check of an approval (which the Features tab enrols).
export const planStore = createPlanStore(page);
export const voiceProfileStore = createVoiceProfileStore(page);
// The settings'.
export const cliEngineStore = createCliEngineStore(page);
export const cloudProviderStore = createCloudProviderStore(page);
export const settingValueStore = createSettingValueStore(page);
export const monitorStore = createMonitorStore(page);
export const screenAwarenessStore = createScreenAwarenessStore(page);
export const speechVoiceStore = createSpeechVoiceStore(page);
export const phonePairingStore = createPhonePairingStore(page);
export const memoryPortabilityStore = createMemoryPortabilityStore(page);
export const diagnosticsStore = createDiagnosticsStore(page);
export const fileAccessStore = createFileAccessStore(page);
// The code and jobs views'.
export const kestrumLiteStore = createKestrumLiteStore(page);
export const projectSetupStore = createProjectSetupStore(page);
export const kestrumPipelineStore = createKestrumPipelineStore(page);
export const relayStore = createRelayStore(page);
// The connections view's, the farm's and help's.
export const mcpServerStore = createMcpServerStore(page);
export const signInStore = createSignInStore(page);
export const abletonStore = createAbletonStore(page);
export const farmStore = createFarmStore(page);
export const feedbackStore = createFeedbackStore(page);

export const useChat = <T>(select: (state: ChatState) => T): T => useStore(chatStore, select);
export const useDemo = <T>(select: (state: DemoState) => T): T => useStore(demoStore, select);
export const useApprovals = <T>(select: (state: ApprovalState) => T): T => useStore(approvalStore, select);
export const useServerStatus = <T>(select: (state: ServerStatusState) => T): T => useStore(serverStatusStore, select);
export const useVoice = <T>(select: (state: VoiceStoreState) => T): T => useStore(voiceStore, select);
export const usePacks = <T>(select: (state: PackState) => T): T => useStore(packStore, select);
export const useWorkspaces = <T>(select: (state: WorkspaceState) => T): T => useStore(workspaceStore, select);
export const useCodeGraph = <T>(select: (state: CodeGraphState) => T): T => useStore(codeGraphStore, select);
export const useBackgroundTasks = <T>(select: (state: BackgroundTaskState) => T): T => useStore(backgroundTaskStore, select);
export const useMobileJobs = <T>(select: (state: MobileJobState) => T): T => useStore(mobileJobStore, select);
export const useRadar = <T>(select: (state: RadarState) => T): T => useStore(radarStore, select);
export const useRecorder = <T>(select: (state: RecorderState) => T): T => useStore(recorderStore, select);
export const useDelegation = <T>(select: (state: DelegationState) => T): T => useStore(delegationStore, select);
export const useComposer = <T>(select: (state: ComposerState) => T): T => useStore(composerStore, select);
export const useRewind = <T>(select: (state: RewindState) => T): T => useStore(rewindStore, select);
export const useCognitive = <T>(select: (state: CognitiveState) => T): T => useStore(cognitiveStore, select);
export const useRelationships = <T>(select: (state: RelationshipState) => T): T => useStore(relationshipStore, select);
export const useLeads = <T>(select: (state: LeadState) => T): T => useStore(leadStore, select);
export const usePatterns = <T>(select: (state: PatternState) => T): T => useStore(patternStore, select);
export const useWebhooks = <T>(select: (state: WebhookState) => T): T => useStore(webhookStore, select);
export const useAutomations = <T>(select: (state: AutomationState) => T): T => useStore(automationStore, select);
export const useAnthropicModels = <T>(select: (state: AnthropicModelState) => T): T => useStore(anthropicModelStore, select);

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
