// The WordPress card's rules: the connection token's form, which site an address belongs to,
// the address the form starts with and the card's fixed sentences.
import { SITE_SERVER_PREFIX, type McpServerEntry } from './preferencesRecord';
import { addressDomain, normaliseDomain, siteBridgeEndpoint } from './siteAddress';

export const TOKEN_KEY = 'MCP_AUTH_TOKEN';
export const OVERVIEW_TOOL = 'wp_get_site_overview';

const TOKEN_FORM = /^qirb_[0-9a-f]{12}_[A-Za-z0-9_-]{43}$/;

export const NOT_A_TOKEN = 'That isn\'t an QIR Bridge token. Copy it from WordPress → Settings → QIR Bridge (it starts with "qirb_").';
export const LAST_ATTEMPT_FAILED = 'Not connected — the last attempt to reach the site failed.';
export const COULD_NOT_REACH = "QIR couldn't reach the site. Check the address and your internet connection.";
export const SITE_ERROR = 'The site returned an error.';

/** True when the trimmed token has the form the site bridge issues. */
export function isBridgeToken(token: string): boolean {
  return TOKEN_FORM.test(token.trim());
}

export interface SiteRef {
  domain: string;
  connected: boolean;
}

export type ConnectTarget =
  | { kind: 'this-site' }
  | { kind: 'refused'; error: string }
  | { kind: 'other-site'; domain: string }
  | { kind: 'new-site' };

function hostOf(address: string): string | null {
  const endpoint = siteBridgeEndpoint(address);
  if (!endpoint.ok) return null;
  return normaliseDomain(new URL(endpoint.endpoint).hostname);
}

const entryOf = (servers: readonly McpServerEntry[], domain: string) => servers.find((server) => server.id === `${SITE_SERVER_PREFIX}${domain}`);

/**
 * Where a connect from this card goes. Only a first address decides: once the site's entry has
 * one, the card connects its own site. An address that names another known site switches to
 * it (or is refused when that site is already connected); an unknown one becomes a new site.
 */
export function connectTarget(address: string, siteDomain: string, entryHasAddress: boolean, sites: readonly SiteRef[], servers: readonly McpServerEntry[]): ConnectTarget {
  if (entryHasAddress) return { kind: 'this-site' };
  const resolved = addressDomain(address);
  if (resolved === null) return { kind: 'this-site' };
  if (resolved === siteDomain || (!siteDomain.includes(':') && hostOf(address) === siteDomain)) return { kind: 'this-site' };
  let known = sites.find((site) => site.domain === resolved);
  if (!known && resolved.includes(':')) {
    const host = resolved.slice(0, resolved.indexOf(':'));
    known = sites.find((site) => {
      if (site.domain !== host) return false;
      const entry = entryOf(servers, site.domain);
      return entry !== undefined && entry.url !== '' && addressDomain(entry.url) === resolved;
    });
  }
  if (!known) return { kind: 'new-site' };
  if (known.connected) return { kind: 'refused', error: `That address belongs to ${known.domain}, which is already connected. Pick it in the sidebar.` };
  return { kind: 'other-site', domain: known.domain };
}

/** The address the form starts with: a loopback site with a port is reached over plain http. */
export function initialAddress(siteDomain: string, pendingAddress: string | null): string {
  if (pendingAddress) return pendingAddress;
  const host = siteDomain.includes(':') ? siteDomain.slice(0, siteDomain.indexOf(':')) : siteDomain;
  if (siteDomain.includes(':') && (host === 'localhost' || host === '127.0.0.1')) return `http://${siteDomain}`;
  return siteDomain;
}

/** The host of an entry's address, for the card's sentences. */
export function addressHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}
