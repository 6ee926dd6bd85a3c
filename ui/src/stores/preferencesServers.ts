// The MCP server list of the preferences and what hangs on it: switching a server, adding,
// changing and removing entries, their secrets in the secret store, the site servers of the
// WordPress connections and the move of the one connection from before sites. A change that
// widens what the assistant may do is a guarded write through the owner check; the back end
// then starts and stops servers to match. A part of the preferences store (preferences.ts).
import { invoke } from '../platform/bridge';
import { changeSecuritySetting } from '../platform/ownerCheck';
import { WORDS } from '../platform/platform';
import { refusalText } from '../platform/preview';
import { serialisePreferences, serverChangeAction, siteServerEntry, SITE_SERVER_PREFIX, type McpServerEntry, type PreferencesRecord } from '../lib/preferencesRecord';
import { addressDomain, isAcceptableServerAddress, normaliseDomain } from '../lib/siteAddress';
import { SAVE_FAILED, STILL_LOADING, type WriteResult } from './preferencesSaving';
import { toast } from './toasts';

/** The keys that mcp_check_credentials reports as stored; null for an answer that says nothing. */
export function storedKeysOf(answer: unknown): string[] | null {
  return Array.isArray(answer) ? answer.filter((key): key is string => typeof key === 'string') : null;
}

export interface ToggleResult {
  ok: boolean;
  previous: boolean;
  error?: string;
  /** The back end's failure code when the server failed to start. */
  code?: string;
  notSaved?: boolean;
}

export interface ServerActions {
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
}

/** The part of the preferences store the server list reads and writes. */
export interface ServerListState extends ServerActions {
  loaded: boolean;
  mcpServers: McpServerEntry[];
  wordpressLegacyUnassigned: boolean;
}

export interface ServerListContext {
  get: () => ServerListState;
  set: (patch: Partial<Pick<ServerListState, 'mcpServers' | 'wordpressLegacyUnassigned'>>) => void;
  /** The whole record as it stands, for the guarded write of it. */
  record: () => PreferencesRecord;
}

const LEGACY_SITE_SERVER = 'wordpress-site';
const TOKEN_KEY = 'MCP_AUTH_TOKEN';
// Domains whose legacy move failed once; they are not tried again on every derivation.
const failedMoves = new Set<string>();
let moving: Promise<void> = Promise.resolve();

export function createServerActions(ctx: ServerListContext): ServerActions {
  const { get, set } = ctx;

  async function syncServers(): Promise<unknown> {
    try {
      return await invoke<unknown>('mcp_sync_enabled');
    } catch (error) {
      toast('MCP server sync failed — some tools may be unavailable. Check Connections.', 'error', 5000);
      throw error;
    }
  }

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
    const next = { ...ctx.record(), mcpServers: servers };
    const result = await changeSecuritySetting('qir_settings', serialisePreferences(next), action ?? undefined);
    if (!result.ok) return { ok: false, error: result.error };
    set({ mcpServers: servers });
    if (sync) await syncServers().catch(() => {});
    return { ok: true };
  }

  return {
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
  };
}
