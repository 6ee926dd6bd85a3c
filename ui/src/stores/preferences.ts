// The user's preferences: one record that the back end keeps under "qir_settings".
// Plain settings are saved as they change (preferencesSaving.ts); a change that widens what the
// assistant may do (turning on a server, switching a redaction rule off) goes through the owner
// check. The MCP server list is a part of its own (preferencesServers.ts).
import { create } from 'zustand';
import { invoke, isDesktopShell, isUnbuilt, unbuiltCommandOf } from '../platform/bridge';
import { changeSecuritySetting } from '../platform/ownerCheck';
import { PLATFORM } from '../platform/platform';
import { refusalText } from '../platform/preview';
import { readStoredTheme, storeTheme } from '../platform/theme';
import { ENGINE_LABELS, type EngineId } from '../lib/engineCatalog';
import type { KokoroVoice } from '../lib/kokoroSpeech';
import {
  clampLiveAgents,
  defaultPreferences,
  readStoredPreferences,
  serialisePreferences,
  type AmbientSettings,
  type Integration,
  type PreferencesRecord,
  type ThemePreference,
  type UserProfile,
} from '../lib/preferencesRecord';
import { createSaveChain, SAVE_FAILED, STILL_LOADING, type SpeechKeyChange, type WriteResult } from './preferencesSaving';
import { createServerActions, type ServerActions } from './preferencesServers';
import { toast } from './toasts';

export { STILL_LOADING, type WriteResult };
export { storedKeysOf, type ToggleResult } from './preferencesServers';

interface PreferencesState extends PreferencesRecord, ServerActions {
  loaded: boolean;
  wordpressLegacyUnassigned: boolean;
  /** Resolves once the record has been loaded. */
  whenLoaded: Promise<void>;
  loadAll: () => Promise<void>;
  persistAll: () => Promise<WriteResult>;
  setEngine: (engine: EngineId) => void;
  setEngineModel: (engine: EngineId, model: string) => void;
  setEngineEffort: (engine: EngineId, effort: string) => void;
  setTalkMode: (on: boolean) => void;
  setVoiceName: (name: string) => void;
  setVoiceRate: (rate: number) => void;
  setAutoSpeak: (on: boolean) => void;
  setTtsProvider: (provider: string) => void;
  setKokoroVoiceSid: (sid: number) => void;
  /** Sends a typed cloud voice key to the vault (once); the page keeps only that one is stored. */
  storeElevenLabsKey: (key: string) => Promise<WriteResult>;
  /** Removes the stored cloud voice key. */
  removeElevenLabsKey: () => Promise<WriteResult>;
  setElevenLabsVoiceId: (id: string) => void;
  setVoiceProfileEnrolled: (on: boolean) => void;
  setVoicePitch: (pitch: number) => void;
  setVoiceVolume: (volume: number) => void;
  setPronunciationEntry: (word: string, spoken: string) => void;
  removePronunciationEntry: (word: string) => void;
  setCodeMode: (on: boolean) => void;
  setCouncilMode: (on: boolean) => void;
  setBackgroundMode: (on: boolean) => void;
  setMaxLiveAgents: (value: unknown) => void;
  setIntegrationConnected: (id: string, connected: boolean) => void;
  toggleIntegration: (id: string) => void;
  addIntegration: (integration: Integration) => void;
  removeIntegration: (id: string) => void;
  updateUserProfile: (patch: Partial<UserProfile>) => void;
  completeSetup: () => void;
  completeOnboarding: () => void;
  setTheme: (theme: ThemePreference) => void;
  setAmbient: (patch: Partial<AmbientSettings>) => Promise<void>;
  /** True when the change was saved. */
  togglePrivacyRule: (id: string) => Promise<boolean>;
  /** True when the change was saved. */
  setPrivacyRulesEnabled: (ids: readonly string[]) => Promise<boolean>;
}

const RECORD_KEYS = Object.keys(defaultPreferences('linux', 'light')) as (keyof PreferencesRecord)[];

function recordOf(state: PreferencesState): PreferencesRecord {
  return Object.fromEntries(RECORD_KEYS.map((key) => [key, state[key]])) as unknown as PreferencesRecord;
}

/** The on-device voice as the preferences set it. */
export function kokoroVoiceOf(p: PreferencesRecord): KokoroVoice {
  return { sid: p.kokoroVoiceSid, rate: p.voiceRate, pitch: p.voicePitch, volume: p.voiceVolume, dictionary: p.pronunciationDictionary };
}

let markLoaded: () => void = () => {};

export const usePreferencesStore = create<PreferencesState>()((set, get) => {
  const saves = createSaveChain(async (speechKey) => {
    try {
      await invoke<unknown>('save_qir_settings', { settingsJson: serialisePreferences(recordOf(get()), speechKey) });
      return { ok: true };
    } catch (error) {
      return { ok: false, error: refusalText(error) };
    }
  });

  async function saveSpeechKey(speechKey: SpeechKeyChange): Promise<WriteResult> {
    if (!get().loaded) return { ok: false, error: STILL_LOADING };
    const result = await saves.saveAlone(speechKey);
    if (result.ok) set({ elevenLabsApiKeyStored: speechKey !== 'remove' });
    return result;
  }

  /** Plain setters change memory first, then save; a failed save is reported, not undone. */
  function update(patch: Partial<PreferencesRecord>): void {
    set(patch);
    void get()
      .persistAll()
      .then((result) => {
        if (!result.ok) {
          console.error('[settings] save failed', result.error);
          toast(SAVE_FAILED, 'error', 6000);
        }
      });
  }

  function setLoaded(): void {
    if (!get().loaded) {
      set({ loaded: true });
      markLoaded();
    }
  }

  return {
    ...defaultPreferences(PLATFORM, readStoredTheme()),
    loaded: false,
    wordpressLegacyUnassigned: false,
    whenLoaded: new Promise<void>((resolve) => {
      markLoaded = resolve;
    }),

    loadAll: async () => {
      let text: string | null = null;
      try {
        const answer = await invoke<unknown>('load_qir_settings');
        text = typeof answer === 'string' ? answer : null;
      } catch (error) {
        console.warn('[settings] load failed:', refusalText(error));
      }
      const { record, moves, firstRun } = readStoredPreferences(text, PLATFORM, readStoredTheme());
      if (!firstRun) {
        const failed = new Set<string>();
        for (const move of moves) {
          try {
            await invoke<unknown>('mcp_store_credential', { serverId: move.serverId, key: move.key, value: move.value });
          } catch {
            failed.add(move.serverId);
          }
        }
        // A server whose secrets could not be moved keeps them where they were.
        record.mcpServers = record.mcpServers.map((server) =>
          failed.has(server.id) ? { ...server, secureKeys: [] } : server,
        );
        set(record);
      }
      setLoaded();
      storeTheme(firstRun ? readStoredTheme() : record.theme);
    },

    persistAll: async () => {
      if (!get().loaded) return { ok: false, error: STILL_LOADING };
      return saves.save();
    },

    setEngine: (engine) => {
      update({ activeEngine: engine });
      toast(`Switched to ${ENGINE_LABELS[engine]}`, 'success');
    },
    setEngineModel: (engine, model) => update({ engineModels: { ...get().engineModels, [engine]: model } }),
    setEngineEffort: (engine, effort) => update({ engineEfforts: { ...get().engineEfforts, [engine]: effort } }),
    setTalkMode: (on) => {
      if (!on && typeof speechSynthesis !== 'undefined') speechSynthesis.cancel();
      update({ talkMode: on });
    },
    setVoiceName: (voiceName) => update({ voiceName }),
    setVoiceRate: (voiceRate) => update({ voiceRate }),
    setAutoSpeak: (autoSpeak) => update({ autoSpeak }),
    setTtsProvider: (ttsProvider) => update({ ttsProvider }),
    setKokoroVoiceSid: (kokoroVoiceSid) => update({ kokoroVoiceSid }),
    storeElevenLabsKey: (key) => (key.trim() === '' ? Promise.resolve({ ok: true }) : saveSpeechKey({ store: key.trim() })),
    removeElevenLabsKey: () => saveSpeechKey('remove'),
    setElevenLabsVoiceId: (elevenLabsVoiceId) => update({ elevenLabsVoiceId }),
    setVoiceProfileEnrolled: (voiceProfileEnrolled) => update({ voiceProfileEnrolled }),
    setVoicePitch: (voicePitch) => update({ voicePitch }),
    setVoiceVolume: (voiceVolume) => update({ voiceVolume }),
    setPronunciationEntry: (word, spoken) => update({ pronunciationDictionary: { ...get().pronunciationDictionary, [word]: spoken } }),
    removePronunciationEntry: (word) => {
      const next = { ...get().pronunciationDictionary };
      delete next[word];
      update({ pronunciationDictionary: next });
    },
    setCodeMode: (codeMode) => update({ codeMode }),
    setCouncilMode: (on) => update(on ? { councilMode: true, backgroundMode: false } : { councilMode: false }),
    setBackgroundMode: (on) => update(on ? { backgroundMode: true, councilMode: false } : { backgroundMode: false }),
    setMaxLiveAgents: (value) => update({ maxLiveAgents: clampLiveAgents(value) }),
    setIntegrationConnected: (id, connected) =>
      update({ integrations: get().integrations.map((item) => (item.id === id ? { ...item, connected } : item)) }),
    toggleIntegration: (id) =>
      update({ integrations: get().integrations.map((item) => (item.id === id ? { ...item, connected: !item.connected } : item)) }),
    addIntegration: (integration) => update({ integrations: [...get().integrations, integration] }),
    removeIntegration: (id) => update({ integrations: get().integrations.filter((item) => item.id !== id) }),
    updateUserProfile: (patch) => update({ userProfile: { ...get().userProfile, ...patch } }),
    completeSetup: () => {
      setLoaded();
      update({ setupComplete: true });
    },
    completeOnboarding: () => {
      setLoaded();
      update({ onboardingComplete: true });
    },

    setTheme: (theme) => {
      storeTheme(theme);
      set({ theme });
      if (isDesktopShell()) update({});
    },

    setAmbient: async (patch) => {
      const ambient = { ...get().ambient, ...patch };
      set({ ambient });
      // Screen awareness that this version has not built has nothing to switch: no failure to show.
      if (!isUnbuilt('screen_awareness_toggle')) {
        try {
          await invoke<unknown>('screen_awareness_toggle', { enabled: ambient.enabled });
        } catch (error) {
          if (unbuiltCommandOf(error) === null) toast('Failed to toggle screen awareness', 'error');
        }
      }
      if (!isUnbuilt('screen_awareness_set_interval')) {
        await invoke<unknown>('screen_awareness_set_interval', { seconds: ambient.screenInterval }).catch(() => {});
      }
      await invoke<unknown>('save_setting', { key: 'ambient_processing', value: ambient.processing }).catch(() => {});
      if (patch.visionModel !== undefined) await invoke<unknown>('save_setting', { key: 'ambient_vision_model', value: ambient.visionModel }).catch(() => {});
      if (patch.textModel !== undefined) await invoke<unknown>('save_setting', { key: 'ambient_text_model', value: ambient.textModel }).catch(() => {});
      update({});
    },

    ...createServerActions({ get, set, record: () => recordOf(get()) }),

    togglePrivacyRule: async (id) => {
      const rules = get().privacyRules.map((rule) => (rule.id === id ? { ...rule, enabled: !rule.enabled } : rule));
      return writeRules(rules);
    },

    setPrivacyRulesEnabled: async (ids) => {
      const on = new Set(ids);
      return writeRules(get().privacyRules.map((rule) => ({ ...rule, enabled: on.has(rule.id) })));
    },
  };

  /** Writes the rules; true once they are saved. */
  async function writeRules(rules: PreferencesRecord['privacyRules']): Promise<boolean> {
    const old = new Map(get().privacyRules.map((rule) => [rule.id, rule.enabled]));
    const switchesOff = rules.some((rule) => !rule.enabled && old.get(rule.id) === true);
    if (!switchesOff) {
      // A plain save: the screen changes at once and a failed save is reported as such.
      set({ privacyRules: rules });
      const saved = await get().persistAll();
      if (!saved.ok) {
        console.error('[settings] save failed', saved.error);
        toast(SAVE_FAILED, 'error', 6000);
      }
      return saved.ok;
    }
    if (!get().loaded) {
      toast(`Redaction rules were not changed. ${STILL_LOADING}`, 'error', 6000);
      return false;
    }
    const result = await changeSecuritySetting('qir_settings', serialisePreferences({ ...recordOf(get()), privacyRules: rules }));
    if (!result.ok) {
      toast(`Redaction rules were not changed. ${result.error}`, 'error', 6000);
      return false;
    }
    set({ privacyRules: rules });
    return true;
  }
});
