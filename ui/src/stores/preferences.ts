// The user's preferences: one record that the back end keeps under "qir_settings".
// Plain settings are saved as they change; a change that widens what the assistant may do
// (turning on a server, switching a redaction rule off) goes through the owner check.
import { create } from 'zustand';
import { invoke, isDesktopShell, isUnbuilt, unbuiltCommandOf } from '../platform/bridge';
import { changeSecuritySetting } from '../platform/ownerCheck';
import { PLATFORM, WORDS } from '../platform/platform';
import { refusalText } from '../platform/preview';
import { readStoredTheme, storeTheme } from '../platform/theme';
import { ENGINE_LABELS, type EngineId } from '../lib/engineCatalog';
import type { KokoroVoice } from '../lib/kokoroSpeech';
import {
  clampLiveAgents,
  defaultPreferences,
  readStoredPreferences,
  serialisePreferences,
  serverChangeAction,
  siteServerEntry,
  SITE_SERVER_PREFIX,
  type AmbientSettings,
  type Integration,
  type McpServerEntry,
  type PreferencesRecord,
  type ThemePreference,
  type UserProfile,
} from '../lib/preferencesRecord';
import { addressDomain, isAcceptableServerAddress, normaliseDomain } from '../lib/siteAddress';
import { toast } from './toasts';

/** The keys that mcp_check_credentials reports as stored; null for an answer that says nothing. */
export function storedKeysOf(answer: unknown): string[] | null {
  return Array.isArray(answer) ? answer.filter((key): key is string => typeof key === 'string') : null;
}

export const STILL_LOADING = 'Settings are still loading — nothing was saved yet.';
const SAVE_FAILED = "That change couldn't be saved — it may not survive a restart.";

export type WriteResult = { ok: true } | { ok: false; error: string };
export interface ToggleResult {
  ok: boolean;
  previous: boolean;
  error?: string;
  /** The back end's failure code when the server failed to start. */
  code?: string;
  notSaved?: boolean;
}

interface PreferencesState extends PreferencesRecord {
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
  writeServers: (servers: McpServerEntry[]) => Promise<WriteResult>;
  toggleMcp: (id: string) => Promise<ToggleResult>;
  addMcpServer: (entry: McpServerEntry, quiet?: boolean) => Promise<WriteResult>;
  updateMcpServer: (id: string, patch: Partial<McpServerEntry>, quiet?: boolean) => Promise<WriteResult>;
  removeMcpServer: (id: string) => Promise<WriteResult>;
  saveMcpCredentials: (id: string, values: Readonly<Record<string, string>>) => Promise<WriteResult>;
  setMcpUrl: (id: string, address: string) => Promise<WriteResult>;
  connectSite: (id: string, address: string, values: Readonly<Record<string, string>>) => Promise<WriteResult>;
  ensureSiteServer: (domain: string) => Promise<string | null>;
  removeSiteServer: (domain: string) => Promise<WriteResult>;
  migrateLegacyWordPress: (siteDomains: readonly string[]) => Promise<void>;
  moveLegacyWordPress: (domain: string) => Promise<WriteResult>;
  addLegacyAsNewSite: (addSite: (name: string, address: string) => Promise<{ ok: boolean; domain: string | null; error?: string }>) => Promise<WriteResult>;
  assignLegacyWordPress: (domain: string, siteDomains: readonly string[]) => Promise<WriteResult>;
  /** True when the change was saved. */
  togglePrivacyRule: (id: string) => Promise<boolean>;
  /** True when the change was saved. */
  setPrivacyRulesEnabled: (ids: readonly string[]) => Promise<boolean>;
}

const RECORD_KEYS = Object.keys(defaultPreferences('linux', 'light')) as (keyof PreferencesRecord)[];

function recordOf(state: PreferencesState): PreferencesRecord {
  return Object.fromEntries(RECORD_KEYS.map((key) => [key, state[key]])) as unknown as PreferencesRecord;
}

type SpeechKeyChange = { store: string } | 'remove' | null;

/** The on-device voice as the preferences set it. */
export function kokoroVoiceOf(p: PreferencesRecord): KokoroVoice {
  return { sid: p.kokoroVoiceSid, rate: p.voiceRate, pitch: p.voicePitch, volume: p.voiceVolume, dictionary: p.pronunciationDictionary };
}

let markLoaded: () => void = () => {};

const LEGACY_SITE_SERVER = 'wordpress-site';
const TOKEN_KEY = 'MCP_AUTH_TOKEN';
// Domains whose legacy move failed once; they are not tried again on every derivation.
const failedMoves = new Set<string>();
let moving: Promise<void> = Promise.resolve();

export const usePreferencesStore = create<PreferencesState>()((set, get) => {
  // One save in flight at a time: two sends could finish in either order and leave the file
  // older than the screen. Saves run one after another on one chain. Changes made meanwhile
  // wait for one more plain save, which reads the record as it is when it starts, so each
  // keystroke does not queue a save of its own; a voice key change is a save of its own, sent
  // once and never merged.
  let chain: Promise<unknown> = Promise.resolve();
  let inFlight = 0;
  let waiting: Promise<WriteResult> | null = null;

  async function sendRecord(speechKey: SpeechKeyChange): Promise<WriteResult> {
    try {
      await invoke<unknown>('save_qir_settings', { settingsJson: serialisePreferences(recordOf(get()), speechKey) });
      return { ok: true };
    } catch (error) {
      return { ok: false, error: refusalText(error) };
    }
  }

  // With nothing in flight a save starts at once, else after the last one queued.
  function enqueue(run: () => Promise<WriteResult>): Promise<WriteResult> {
    inFlight += 1;
    const next = (inFlight === 1 ? run() : chain.then(run)).finally(() => {
      inFlight -= 1;
    });
    chain = next;
    return next;
  }

  function queueSave(): Promise<WriteResult> {
    if (waiting) return waiting;
    let started = false;
    const next = enqueue(() => {
      started = true;
      waiting = null;
      return sendRecord(null);
    });
    if (!started) waiting = next;
    return next;
  }

  async function saveSpeechKey(speechKey: SpeechKeyChange): Promise<WriteResult> {
    if (!get().loaded) return { ok: false, error: STILL_LOADING };
    const result = await enqueue(() => sendRecord(speechKey));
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

  async function syncServers(): Promise<unknown> {
    try {
      return await invoke<unknown>('mcp_sync_enabled');
    } catch (error) {
      toast('MCP server sync failed — some tools may be unavailable. Check Connections.', 'error', 5000);
      throw error;
    }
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
      return queueSave();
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

    writeServers: (servers) => writeList(servers, true),

    toggleMcp: async (id) => {
      const server = get().mcpServers.find((entry) => entry.id === id);
      const previous = server?.enabled ?? false;
      if (!server) return { ok: false, previous, error: `${id} is not a known server.` };
      const flipped = get().mcpServers.map((entry) => (entry.id === id ? { ...entry, enabled: !previous } : entry));
      const written = await writeList(flipped, false);
      if (!written.ok) return { ok: false, previous, error: written.error, notSaved: true };
      let failure: { error: string; code?: string } | null = null;
      try {
        // The back end names each server that failed to start by its server_id.
        const synced = await invoke<unknown>('mcp_sync_enabled');
        const entry = Array.isArray(synced)
          ? (synced as { server_id?: unknown; code?: unknown; detail?: unknown }[]).find((item) => item?.server_id === id)
          : undefined;
        if (entry) {
          failure = { error: typeof entry.detail === 'string' ? entry.detail : '' };
          if (typeof entry.code === 'string' && entry.code !== '') failure.code = entry.code;
        }
      } catch (error) {
        failure = { error: refusalText(error) };
      }
      if (failure === null) return { ok: true, previous };
      if (!previous) {
        await writeList(
          get().mcpServers.map((entry) => (entry.id === id ? { ...entry, enabled: false } : entry)),
          true,
        );
      }
      return { ok: false, previous, ...failure };
    },

    addMcpServer: async (entry, quiet = false) => {
      const result = await writeList([...get().mcpServers, { ...entry, builtin: false }], true);
      if (!result.ok && !quiet) toast(`${entry.name} was not changed. ${result.error}`, 'error', 7000);
      return result;
    },

    updateMcpServer: async (id, patch, quiet = false) => {
      const entry = get().mcpServers.find((server) => server.id === id);
      if (!entry) return { ok: false, error: `${id} is not a known server.` };
      const result = await writeList(
        get().mcpServers.map((server) => (server.id === id ? { ...server, ...patch } : server)),
        true,
      );
      if (!result.ok && !quiet) toast(`${entry.name} was not changed. ${result.error}`, 'error', 7000);
      return result;
    },

    removeMcpServer: async (id) => {
      const result = await writeList(
        get().mcpServers.filter((server) => server.id !== id),
        true,
      );
      if (!result.ok) toast(SAVE_FAILED, 'error', 6000);
      return result;
    },

    saveMcpCredentials: async (id, values) => {
      const entry = get().mcpServers.find((server) => server.id === id);
      if (!entry) return { ok: false, error: `${id} is not a known server.` };
      const secure = new Set(entry.secureKeys);
      for (const [key, raw] of Object.entries(values)) {
        const value = raw.trim();
        if (!secure.has(key) || value === '') continue;
        try {
          await invoke<unknown>('mcp_store_credential', { serverId: id, key, value });
        } catch (error) {
          const message = refusalText(error);
          toast(`Failed to save credentials securely (${key}: ${message})`, 'error', 5000);
          return { ok: false, error: message };
        }
      }
      // The secret values live in the secret store; the record keeps only the plain ones.
      const envVars = { ...entry.envVars };
      for (const [key, value] of Object.entries(values)) envVars[key] = secure.has(key) ? '' : value;
      return writeList(
        get().mcpServers.map((server) => (server.id === id ? { ...server, envVars } : server)),
        true,
      );
    },

    setMcpUrl: async (id, address) => {
      const entry = get().mcpServers.find((server) => server.id === id);
      if (!entry || !entry.userUrl) return { ok: false, error: `${id} does not take a user-set address` };
      const url = address.trim();
      if (url !== '') {
        let parsed: URL;
        try {
          parsed = new URL(url);
        } catch {
          return { ok: false, error: 'That is not a web address.' };
        }
        if (!isAcceptableServerAddress(parsed.href)) {
          return { ok: false, error: 'The site must use https:// — the connection token would otherwise travel unencrypted.' };
        }
      }
      const originOf = (text: string) => {
        try {
          return new URL(text).origin;
        } catch {
          return '';
        }
      };
      if (entry.url !== '' && originOf(entry.url) !== originOf(url)) {
        // A token given to one site must never travel to another: switch the server off and
        // remove its stored token before the address changes.
        if (entry.enabled) {
          const off = await writeList(
            get().mcpServers.map((server) => (server.id === id ? { ...server, enabled: false } : server)),
            true,
          );
          if (!off.ok) return off;
        }
        const removeFailed = `Couldn't remove the previous site's connection token from the ${WORDS.secretStoreShort}, so the address wasn't changed.`;
        try {
          for (const key of entry.secureKeys) await invoke<unknown>('mcp_delete_credential', { serverId: id, key });
          const left = await invoke<unknown>('mcp_check_credentials', { serverId: id, keys: entry.secureKeys });
          // Only a clear "none left" lets the address change.
          if (storedKeysOf(left)?.length !== 0) return { ok: false, error: removeFailed };
        } catch {
          return { ok: false, error: removeFailed };
        }
      }
      return writeList(
        get().mcpServers.map((server) => (server.id === id ? { ...server, url } : server)),
        true,
      );
    },

    connectSite: async (id, address, values) => {
      const set = await get().setMcpUrl(id, address);
      if (!set.ok) return set;
      const saved = await get().saveMcpCredentials(id, values);
      if (!saved.ok) return { ok: false, error: "The token couldn't be saved to your device's secure credential store." };
      const entry = get().mcpServers.find((server) => server.id === id);
      if (entry && !entry.enabled) {
        const toggled = await get().toggleMcp(id);
        if (!toggled.ok) return { ok: false, error: toggled.error ?? "The connection couldn't be switched on." };
      }
      return { ok: true };
    },

    ensureSiteServer: async (domain) => {
      const normalised = normaliseDomain(domain);
      if (normalised === null) return null;
      const id = `${SITE_SERVER_PREFIX}${normalised}`;
      if (get().mcpServers.some((server) => server.id === id)) return id;
      const written = await writeList([...get().mcpServers, siteServerEntry(normalised)], true);
      return written.ok ? id : null;
    },

    removeSiteServer: async (domain) => {
      const id = `${SITE_SERVER_PREFIX}${normaliseDomain(domain) ?? domain}`;
      if (!get().mcpServers.some((server) => server.id === id)) return { ok: true };
      const result = await writeList(
        get().mcpServers.filter((server) => server.id !== id),
        true,
      );
      return result.ok ? result : { ok: false, error: "The site's WordPress connection couldn't be removed." };
    },

    migrateLegacyWordPress: async (siteDomains) => {
      if (!get().loaded) return;
      const legacy = get().mcpServers.find((server) => server.id === LEGACY_SITE_SERVER);
      if (!legacy || legacy.url === '') return;
      const domain = addressDomain(legacy.url);
      if (domain === null || !siteDomains.includes(domain) || failedMoves.has(domain)) {
        set({ wordpressLegacyUnassigned: true });
        return;
      }
      const moved = await get().moveLegacyWordPress(domain);
      if (!moved.ok) {
        failedMoves.add(domain);
        set({ wordpressLegacyUnassigned: true });
      }
    },

    moveLegacyWordPress: async (domain) => {
      // One move at a time: a second caller waits for the first and then sees its result.
      const previous = moving;
      let release = () => {};
      moving = new Promise<void>((done) => (release = done));
      await previous;
      try {
        return await moveLegacy(domain);
      } finally {
        release();
      }
    },

    addLegacyAsNewSite: async (addSite) => {
      const legacy = get().mcpServers.find((server) => server.id === LEGACY_SITE_SERVER);
      if (!legacy || legacy.url === '') return { ok: false, error: 'There is no saved WordPress address to add as a site.' };
      const added = await addSite('', legacy.url);
      if (!added.ok || added.domain === null) return { ok: false, error: added.error ?? 'The site could not be added.' };
      return get().moveLegacyWordPress(added.domain);
    },

    assignLegacyWordPress: async (domain, siteDomains) => {
      const normalised = normaliseDomain(domain);
      if (normalised === null || !siteDomains.includes(normalised)) return { ok: false, error: 'That is not a site.' };
      return get().moveLegacyWordPress(normalised);
    },

    togglePrivacyRule: async (id) => {
      const rules = get().privacyRules.map((rule) => (rule.id === id ? { ...rule, enabled: !rule.enabled } : rule));
      return writeRules(rules);
    },

    setPrivacyRulesEnabled: async (ids) => {
      const on = new Set(ids);
      return writeRules(get().privacyRules.map((rule) => ({ ...rule, enabled: on.has(rule.id) })));
    },
  };

  /** Moves the one pre-site WordPress connection (address, switch, token) to a site's own entry. */
  async function moveLegacy(domain: string): Promise<WriteResult> {
    const legacy = get().mcpServers.find((server) => server.id === LEGACY_SITE_SERVER);
    if (!legacy || legacy.url === '') return { ok: false, error: 'There is no saved WordPress connection to move.' };
    const id = `${SITE_SERVER_PREFIX}${domain}`;
    const existing = get().mcpServers.find((server) => server.id === id);
    if (existing && existing.url !== '') return { ok: false, error: `${domain} already has its own WordPress connection.` };
    try {
      const stored = storedKeysOf(await invoke<unknown>('mcp_check_credentials', { serverId: id, keys: [TOKEN_KEY] }));
      if (stored === null || stored.length > 0) return { ok: false, error: `${domain} already has a stored WordPress token.` };
    } catch (error) {
      return { ok: false, error: refusalText(error) };
    }
    try {
      await invoke<unknown>('mcp_copy_credential', { fromServerId: LEGACY_SITE_SERVER, toServerId: id, key: TOKEN_KEY });
    } catch (error) {
      const message = refusalText(error);
      // A legacy connection without a token moves all the same.
      if (!message.includes('No saved token')) return { ok: false, error: message };
    }
    const siteEntry = siteServerEntry(domain, { url: legacy.url, enabled: legacy.enabled, envVars: legacy.envVars });
    const emptied = { ...legacy, url: '', enabled: false, envVars: Object.fromEntries(Object.keys(legacy.envVars).map((key) => [key, ''])) };
    const servers = get()
      .mcpServers.filter((server) => server.id !== id)
      .map((server) => (server.id === LEGACY_SITE_SERVER ? emptied : server));
    servers.push(siteEntry);
    const written = await writeList(servers, false);
    if (!written.ok) {
      await invoke<unknown>('mcp_delete_credential', { serverId: id, key: TOKEN_KEY }).catch(() => {});
      return written;
    }
    await invoke<unknown>('mcp_delete_credential', { serverId: LEGACY_SITE_SERVER, key: TOKEN_KEY }).catch(() => {});
    set({ wordpressLegacyUnassigned: false });
    await syncServers().catch(() => {});
    return { ok: true };
  }

  /** The guarded write of the server list; the back end then starts and stops servers. */
  async function writeList(servers: McpServerEntry[], sync: boolean): Promise<WriteResult> {
    if (!get().loaded) return { ok: false, error: STILL_LOADING };
    const action = serverChangeAction(get().mcpServers, servers);
    const next = { ...recordOf(get()), mcpServers: servers };
    const result = await changeSecuritySetting('qir_settings', serialisePreferences(next), action ?? undefined);
    if (!result.ok) return { ok: false, error: result.error };
    set({ mcpServers: servers });
    if (sync) await syncServers().catch(() => {});
    return { ok: true };
  }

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
