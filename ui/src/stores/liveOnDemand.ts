// The page's one instance of each store that only views loaded on demand use (the settings,
// code, jobs, connections, farm, help, clients, leads, intelligence and automations views, and the
// voice check of an approval): built over the page's bridge like those in live.ts, they load and
// are made with the first of those views, not with the first screen.
import { useStore } from 'zustand';
import { ownerCheck } from '../platform/ownerCheck';
import { page } from './live';
import { createAbletonStore } from './ableton';
import { createAnthropicModelStore, type AnthropicModelState } from './anthropicModels';
import { createAutomationStore, type AutomationState } from './automations';
import { createCliEngineStore } from './cliEngines';
import { createCloudProviderStore } from './cloudProviders';
import { createCodeGraphStore, type CodeGraphState } from './codeGraph';
import { createDiagnosticsStore } from './diagnostics';
import { createFarmStore } from './farm';
import { createFeedbackStore } from './feedback';
import { createKestrumLiteStore } from './kestrumLite';
import { createKestrumPipelineStore } from './kestrumPipeline';
import { createLeadStore, type LeadState } from './leads';
import { createMcpServerStore } from './mcpServers';
import { createMemoryPortabilityStore } from './memoryPortability';
import { createMonitorStore } from './monitor';
import { createPatternStore, type PatternState } from './patterns';
import { createPhonePairingStore } from './phonePairing';
import { createProjectSetupStore } from './projectSetup';
import { createRelationshipStore, type RelationshipState } from './relationships';
import { createRelayStore } from './relay';
import { createScreenAwarenessStore } from './screenAwareness';
import { createSettingValueStore } from './settingValues';
import { createSignInStore } from './signIns';
import { createSpeechVoiceStore } from './speechVoices';
import { createVoiceProfileStore } from './voiceProfile';
import { createWebhookStore, type WebhookState } from './webhooks';

export const codeGraphStore = createCodeGraphStore(page);
export const relationshipStore = createRelationshipStore(page);
export const leadStore = createLeadStore(page);
export const patternStore = createPatternStore(page);
export const automationStore = createAutomationStore({ ...page, ownerCheck, now: () => Date.now(), log: (...parts) => console.warn(...parts) });
export const webhookStore = createWebhookStore(page);
export const anthropicModelStore = createAnthropicModelStore({
  invoke: page.invoke,
  inShell: page.inShell,
  storage: typeof window === 'undefined' ? null : window.localStorage,
  now: () => Date.now(),
  localDate: (ms) => new Date(ms).toLocaleDateString(),
});
export const voiceProfileStore = createVoiceProfileStore(page);
export const cliEngineStore = createCliEngineStore(page);
export const cloudProviderStore = createCloudProviderStore(page);
export const settingValueStore = createSettingValueStore(page);
export const monitorStore = createMonitorStore(page);
export const screenAwarenessStore = createScreenAwarenessStore(page);
export const speechVoiceStore = createSpeechVoiceStore(page);
export const phonePairingStore = createPhonePairingStore(page);
export const memoryPortabilityStore = createMemoryPortabilityStore(page);
export const diagnosticsStore = createDiagnosticsStore(page);
export const kestrumLiteStore = createKestrumLiteStore(page);
export const projectSetupStore = createProjectSetupStore(page);
export const kestrumPipelineStore = createKestrumPipelineStore(page);
export const relayStore = createRelayStore(page);
export const mcpServerStore = createMcpServerStore(page);
export const signInStore = createSignInStore(page);
export const abletonStore = createAbletonStore(page);
export const farmStore = createFarmStore(page);
export const feedbackStore = createFeedbackStore(page);

export const useCodeGraph = <T>(select: (state: CodeGraphState) => T): T => useStore(codeGraphStore, select);
export const useRelationships = <T>(select: (state: RelationshipState) => T): T => useStore(relationshipStore, select);
export const useLeads = <T>(select: (state: LeadState) => T): T => useStore(leadStore, select);
export const usePatterns = <T>(select: (state: PatternState) => T): T => useStore(patternStore, select);
export const useWebhooks = <T>(select: (state: WebhookState) => T): T => useStore(webhookStore, select);
export const useAutomations = <T>(select: (state: AutomationState) => T): T => useStore(automationStore, select);
export const useAnthropicModels = <T>(select: (state: AnthropicModelState) => T): T => useStore(anthropicModelStore, select);
