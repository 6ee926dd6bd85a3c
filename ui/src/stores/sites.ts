// The sites the assistant works on for the active client, and the one it works on now.
// The back end is told every switch, so site tools are scoped to the chosen site.
import { create } from 'zustand';
import { invoke } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { useAccountStore } from './account';
import { useClientStore, type ClientRecord } from './clients';
import { usePreferencesStore } from './preferences';
import { SITE_SERVER_PREFIX, type McpServerEntry } from '../lib/preferencesRecord';
import { addressDomain, isAcceptableServerAddress, normaliseDomain, EXAMPLE_DOMAIN } from '../lib/siteAddress';
import { toast } from './toasts';

export interface Site {
  domain: string;
  name: string;
  products: string[];
  source: 'account' | 'connected';
  connected: boolean;
}

export interface ConnectedSite {
  domain: string;
  name: string;
  client_id: string | null;
  added_at: string;
}

/** A site the assistant can work on: connected, or listed by the account under a service. */
export function siteUsable(site: Site): boolean {
  return site.connected || (site.source === 'account' && site.products.length > 0);
}

export interface SiteCapabilities {
  wordpress: boolean;
  products: string[];
  missing: string[];
}

/** What a site offers: a usable WordPress connection and the services the account lists it under. */
export function siteCapabilities(site: Pick<Site, 'domain' | 'products'>, servers: readonly McpServerEntry[], clientProducts: readonly string[] = []): SiteCapabilities {
  const entry = servers.find((server) => server.id === `${SITE_SERVER_PREFIX}${site.domain}`);
  const wordpress = entry !== undefined && entry.enabled && isAcceptableServerAddress(entry.url);
  const products = [...site.products].sort();
  const missing = clientProducts.filter((product) => !products.includes(product));
  if (!wordpress) missing.push('wordpress');
  return { wordpress, products, missing };
}

/** The server of a site's WordPress connection, as packs name it among the servers they use. */
export const WORDPRESS_SITE_SERVER = 'wordpress-site';

/** The site capabilities a pack needs: "wordpress" when it requires or optionally uses the site's WordPress server. */
export function packSiteNeeds(pack: { required_mcp_servers?: readonly string[]; optional_mcp_servers?: readonly string[] }): string[] {
  const servers = [...(pack.required_mcp_servers ?? []), ...(pack.optional_mcp_servers ?? [])];
  return servers.includes(WORDPRESS_SITE_SERVER) ? ['wordpress'] : [];
}

/** The sites of a client: those the account lists by service, else its own domain, then the hand-added ones. */
export function deriveSiteList(client: ClientRecord | null, connected: readonly ConnectedSite[], servers: readonly McpServerEntry[]): Site[] {
  if (!client) return [];
  const byDomain = new Map<string, Site>();
  for (const [product, refs] of Object.entries(client.sites_by_product ?? {})) {
    for (const ref of refs ?? []) {
      const domain = normaliseDomain(ref.domain ?? '');
      if (domain === null) continue;
      const site = byDomain.get(domain) ?? { domain, name: '', products: [], source: 'account' as const, connected: false };
      if (site.name === '' && ref.name) site.name = ref.name;
      if (!site.products.includes(product)) site.products.push(product);
      byDomain.set(domain, site);
    }
  }
  if (byDomain.size === 0 && client.domain) {
    const domain = normaliseDomain(client.domain);
    if (domain !== null) {
      byDomain.set(domain, { domain, name: client.name || domain, products: Object.keys(client.sites_by_product ?? {}), source: 'account', connected: false });
    }
  }
  for (const added of connected) {
    if (added.client_id !== null && added.client_id !== client.id) continue;
    const domain = normaliseDomain(added.domain);
    if (domain === null || byDomain.has(domain)) continue;
    byDomain.set(domain, { domain, name: added.name || domain, products: [], source: 'connected', connected: false });
  }
  const sites = [...byDomain.values()].map((site) => ({
    ...site,
    name: site.name || site.domain,
    connected: siteCapabilities(site, servers).wordpress,
  }));
  return sites.sort((a, b) => (a.domain < b.domain ? -1 : a.domain > b.domain ? 1 : 0));
}

/** The active domain after the list changed: kept when listed, else the first usable site, else the first. */
export function chooseActiveDomain(sites: readonly Site[], current: string | null): { domain: string | null; automatic: boolean } {
  if (current !== null && sites.some((site) => site.domain === current)) return { domain: current, automatic: false };
  const chosen = sites.find(siteUsable) ?? sites[0];
  return { domain: chosen?.domain ?? null, automatic: chosen !== undefined };
}

export type SiteResult = { ok: true; domain: string } | { ok: false; domain: string | null; error: string };

/**
 * A connect that moved to another site: its domain, and whether the connection is saved yet
 * (`failure` says why it could not be).
 */
export interface ConnectHandOver {
  domain: string;
  saved: boolean;
  failure: string | null;
}

interface SiteState {
  sites: Site[];
  activeSiteDomain: string | null;
  activeSite: Site | null;
  isAgencyPlan: boolean;
  connected: ConnectedSite[];
  lastClient: ClientRecord | null;
  pendingConnectFor: string | null;
  pendingConnectAddress: string | null;
  /** A connect begun on one site's card for an address of another site, which that site's card takes over. */
  handedOver: ConnectHandOver | null;
  handOver: (handover: ConnectHandOver | null) => void;
  deriveSites: (client: ClientRecord | null) => Promise<void>;
  announceSite: (domain: string | null, forced?: boolean) => Promise<boolean>;
  activateSite: (domain: string) => Promise<boolean>;
  setActiveSite: (domain: string) => void;
  refreshConnected: (servers: readonly McpServerEntry[]) => void;
  addSite: (name: string, address: string) => Promise<SiteResult>;
  removeSite: (domain: string) => Promise<SiteResult>;
  consumePendingConnect: (domain: string) => boolean;
  clearSites: () => void;
}

// What the back end was last asked and last confirmed, the automatic choice, and whether
// that choice waits for the preferences (which say which sites are connected).
let requested: string | null = null;
let confirmed: string | null = null;
let autoChosen: string | null = null;
let autoWaits = false;
let reportedInvalid: string | null = null;
let connectedListedFor: string | null = null;

function accountId(): string | null {
  const id = useAccountStore.getState().authState.user?.id;
  return id === undefined || id === null ? null : String(id);
}

function logSite(level: 'warn' | 'error' | 'info', message: string): void {
  invoke('log_client_event', { level, message }).catch(() => {});
}

export const useSiteStore = create<SiteState>()((set, get) => {
  function applySites(sites: Site[], active: string | null): void {
    set({
      sites,
      activeSiteDomain: active,
      activeSite: sites.find((site) => site.domain === active) ?? null,
      isAgencyPlan: sites.length > 1,
    });
  }

  return {
    sites: [],
    activeSiteDomain: null,
    activeSite: null,
    isAgencyPlan: false,
    connected: [],
    lastClient: null,
    pendingConnectFor: null,
    pendingConnectAddress: null,
    handedOver: null,

    handOver: (handover) => set({ handedOver: handover }),

    deriveSites: async (client) => {
      const preferences = usePreferencesStore.getState();
      const previous = get().activeSiteDomain;
      const sites = deriveSiteList(client, get().connected, preferences.mcpServers);
      let { domain, automatic } = chooseActiveDomain(sites, previous);
      if (automatic) {
        autoChosen = domain;
        autoWaits = !preferences.loaded;
      }
      const account = accountId();
      if (previous === null && account !== null && sites.length > 1) {
        try {
          const saved = normaliseDomain(String((await invoke<unknown>('site_saved_active', { account })) ?? ''));
          const savedSite = sites.find((site) => site.domain === saved);
          if (savedSite && (autoWaits || siteUsable(savedSite) || !sites.some(siteUsable))) {
            domain = savedSite.domain;
            autoChosen = null;
            autoWaits = false;
          }
        } catch {
          // The remembered choice is a convenience; the automatic one stands.
        }
      }
      // The record is the sites' only once they are listed: until then they are still being read.
      set({ lastClient: client });
      applySites(sites, domain);
      if (account !== null && connectedListedFor !== account) {
        connectedListedFor = account;
        try {
          const listed = await invoke<unknown>('site_connected_list');
          if (Array.isArray(listed) && listed.length > 0) {
            set({ connected: listed as ConnectedSite[] });
            const again = deriveSiteList(client, get().connected, usePreferencesStore.getState().mcpServers);
            applySites(again, chooseActiveDomain(again, get().activeSiteDomain).domain);
          }
        } catch {
          connectedListedFor = null;
        }
      }
      await usePreferencesStore.getState().migrateLegacyWordPress(get().sites.map((site) => site.domain));
      await get().announceSite(get().activeSiteDomain);
    },

    announceSite: async (domain, forced = false) => {
      if (domain === null) {
        requested = null;
        await invoke('site_set_active', { domain: null }).catch(() => {});
        return true;
      }
      if (normaliseDomain(domain) !== domain) {
        await invoke('site_set_active', { domain: null }).catch(() => {});
        if (reportedInvalid !== domain) {
          reportedInvalid = domain;
          toast(`"${domain}" isn't a valid site domain, so site tools can't be scoped to it. Fix the domain on the client.`, 'error', 10000);
          logSite('warn', `[site] switch to ${domain} failed: invalid site domain`);
        }
        return false;
      }
      if (!forced && domain === requested) return true;
      requested = domain;
      try {
        const status = await invoke<{ server_id?: unknown; name?: unknown; detail?: unknown } | null>('site_set_active', { domain, account: accountId() });
        if (requested === domain) confirmed = domain;
        if (typeof status?.server_id === 'string' && status.server_id.startsWith('wordpress-site')) {
          const name = typeof status.name === 'string' && status.name !== '' ? status.name : 'WordPress';
          const detail = typeof status.detail === 'string' ? status.detail : '';
          toast(`${name} couldn't start for ${domain}. ${detail}`, 'error', 7000);
          logSite('warn', `[site] switched to ${domain}, but its WordPress bridge failed to start: ${detail || 'no detail'}`);
        }
        return true;
      } catch (error) {
        if (requested === domain) requested = null;
        const message = refusalText(error);
        const stayed = confirmed !== null && confirmed !== domain ? ` QIR stayed on ${confirmed}.` : '';
        toast(`Couldn't switch to ${domain}: ${message}${stayed}`, 'error', 7000);
        logSite('error', `[site] switch to ${domain} failed: ${message}`);
        return false;
      }
    },

    activateSite: async (domain) => {
      const sites = get().sites;
      if (!sites.some((site) => site.domain === domain)) {
        logSite('warn', `[site] switch to ${domain} failed: not one of this client's sites`);
        return false;
      }
      const previous = get().activeSiteDomain;
      autoChosen = null;
      autoWaits = false;
      applySites(sites, domain);
      if (await get().announceSite(domain, true)) return true;
      // The back end kept the earlier site: show that one again.
      if (get().activeSiteDomain === domain) {
        const back = confirmed ?? previous;
        applySites(get().sites, back);
        if (back !== null && back !== domain) await get().announceSite(back, true);
      }
      return false;
    },

    setActiveSite: (domain) => {
      void get().activateSite(domain);
    },

    refreshConnected: (servers) => {
      const sites = get().sites.map((site) => ({ ...site, connected: siteCapabilities(site, servers).wordpress }));
      applySites(sites, get().activeSiteDomain);
      if (autoWaits && usePreferencesStore.getState().loaded) {
        autoWaits = false;
        const active = get().activeSite;
        const firstUsable = sites.find(siteUsable);
        if (active && active.domain === autoChosen && !siteUsable(active) && firstUsable && firstUsable.domain !== active.domain) {
          void get().activateSite(firstUsable.domain);
        }
      }
    },

    addSite: async (name, address) => {
      const domain = addressDomain(address);
      if (domain === null) return { ok: false, domain: null, error: `That doesn't look like a website address, e.g. ${EXAMPLE_DOMAIN}` };
      const client = get().lastClient;
      if (!client) return { ok: false, domain, error: 'Choose a client before adding a site.' };
      const listed = get().sites.find((site) => site.domain === domain);
      if (listed && domain.includes(':')) {
        const entry = usePreferencesStore.getState().mcpServers.find((server) => server.id === `${SITE_SERVER_PREFIX}${domain}`);
        if (entry && entry.url !== '' && addressDomain(entry.url) === domain) {
          return (await get().activateSite(domain)) ? { ok: true, domain } : { ok: false, domain, error: `QIR couldn't switch to ${domain}.` };
        }
      }
      let added: ConnectedSite;
      try {
        added = await invoke<ConnectedSite>('site_connected_add', { domain, name: name.trim() });
      } catch (error) {
        return { ok: false, domain, error: refusalText(error) };
      }
      const addedDomain = normaliseDomain(added?.domain ?? domain) ?? domain;
      set({ connected: [...get().connected.filter((site) => normaliseDomain(site.domain) !== addedDomain), { ...added, domain: addedDomain }] });
      await get().deriveSites(client);
      if (!(await get().activateSite(addedDomain))) {
        return { ok: false, domain: addedDomain, error: `The site was added, but QIR couldn't switch to ${addedDomain}.` };
      }
      return { ok: true, domain: addedDomain };
    },

    removeSite: async (domain) => {
      const site = get().sites.find((entry) => entry.domain === domain);
      if (!site) return { ok: false, domain, error: 'That site is not in your list.' };
      if (site.source !== 'connected') return { ok: false, domain, error: "This site comes from your Torvan account and can't be removed here." };
      const preferences = usePreferencesStore.getState();
      const servers = preferences.mcpServers.filter((server) => server.id !== `${SITE_SERVER_PREFIX}${domain}`);
      if (servers.length !== preferences.mcpServers.length) {
        const written = await preferences.writeServers(servers);
        if (!written.ok) return { ok: false, domain, error: written.error };
      }
      try {
        await invoke<unknown>('site_connected_remove', { domain });
      } catch (error) {
        return { ok: false, domain, error: refusalText(error) };
      }
      set({ connected: get().connected.filter((entry) => normaliseDomain(entry.domain) !== domain) });
      await get().deriveSites(get().lastClient);
      return { ok: true, domain };
    },

    consumePendingConnect: (domain) => {
      if (get().pendingConnectFor !== domain) return false;
      set({ pendingConnectFor: null, pendingConnectAddress: null });
      return true;
    },

    clearSites: () => {
      requested = null;
      confirmed = null;
      autoChosen = null;
      autoWaits = false;
      reportedInvalid = null;
      connectedListedFor = null;
      set({ sites: [], activeSiteDomain: null, activeSite: null, isAgencyPlan: false, connected: [], lastClient: null, pendingConnectFor: null, pendingConnectAddress: null, handedOver: null });
      invoke('site_set_active', { domain: null }).catch(() => {});
    },
  };
});

/**
 * Whether the sites are known: false while the sign-in check, the account's clients or the
 * active client's record are still being read, or its sites not yet listed. A message routed
 * before then would find no site at all.
 */
export function sitesKnown(): boolean {
  const account = useAccountStore.getState();
  if (!account.checked) return false;
  if (!account.authState.authenticated) return true;
  const clients = useClientStore.getState();
  const listed = clients.clientsRead.status;
  if (listed === 'idle' || listed === 'loading') return false;
  if (listed !== 'ready' || clients.clients.length === 0) return true;
  const summary = clients.summaryRead.status;
  if (summary === 'idle' || summary === 'loading') return false;
  const client = clients.activeClientSummary?.client ?? null;
  return client === null || useSiteStore.getState().lastClient === client;
}

let knownSoon: Promise<void> | null = null;

/** Settles once the sites are known (see `sitesKnown`); null when they are. */
export function sitesPending(): Promise<void> | null {
  if (sitesKnown()) return null;
  knownSoon ??= new Promise<void>((done) => {
    const stops: (() => void)[] = [];
    const check = () => {
      if (!sitesKnown()) return;
      for (const stop of stops) stop();
      knownSoon = null;
      done();
    };
    stops.push(useAccountStore.subscribe(check), useClientStore.subscribe(check), useSiteStore.subscribe(check));
  });
  return knownSoon;
}
