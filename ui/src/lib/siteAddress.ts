// How a site's address is read: its normalised domain, the QIR Site Bridge endpoint on
// it, which server addresses are acceptable, and what a failed bridge call means.
import { isMissingBridgeError, PREVIEW_TEXT } from '../platform/preview';

export const EXAMPLE_DOMAIN = 'example.com';
const BRIDGE_PATH = '/wp-json/qir-bridge/v1/mcp';
const BRIDGE_ROUTE = '/qir-bridge/v1/mcp';
const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);

/** "WWW.Example.COM.:443" -> "example.com"; null when the text cannot name a site. */
export function normaliseDomain(text: string): string | null {
  const value = text.trim().toLowerCase();
  if (value === '') return null;
  const colon = value.indexOf(':');
  let host = colon === -1 ? value : value.slice(0, colon);
  const port = colon === -1 ? null : value.slice(colon + 1);
  host = host.replace(/\.+$/, '');
  if (host.startsWith('www.')) host = host.slice(4);
  if (host.length < 1 || host.length > 253 || !/^[a-z0-9.-]+$/.test(host)) return null;
  if (host.startsWith('.') || host.includes('..')) return null;
  if (port === null) return host;
  if (!/^\d{1,5}$/.test(port)) return null;
  const number = Number(port);
  if (number < 1 || number > 65535) return null;
  if (number === 80 || number === 443) return host;
  return `${host}:${number}`;
}

function isLoopbackHost(hostname: string): boolean {
  return LOOPBACK.has(hostname);
}

export type EndpointResult = { ok: true; endpoint: string } | { ok: false; error: string };

/** The QIR Site Bridge endpoint of a site address as the user typed it. */
export function siteBridgeEndpoint(address: string): EndpointResult {
  const text = address.trim();
  if (text === '') return { ok: false, error: `Enter your site's address, e.g. ${EXAMPLE_DOMAIN}` };
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `https://${text}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    return { ok: false, error: "That doesn't look like a web address." };
  }
  const loopback = isLoopbackHost(url.hostname);
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || (!loopback && !url.hostname.includes('.'))) {
    return { ok: false, error: "That doesn't look like a web address." };
  }
  const scheme = loopback ? url.protocol : 'https:';
  const origin = `${scheme}//${url.host}`;
  if (url.searchParams.has('rest_route')) {
    const path = url.pathname.replace(/\/+$/, '') || '/';
    return { ok: true, endpoint: `${origin}${path}?rest_route=${BRIDGE_ROUTE}` };
  }
  const wpJson = url.pathname.indexOf('/wp-json');
  const before = (wpJson === -1 ? url.pathname : url.pathname.slice(0, wpJson)).replace(/\/+$/, '');
  return { ok: true, endpoint: `${origin}${before}${BRIDGE_PATH}` };
}

/** What the add-site dialog shows as the bridge base: nothing for a plain https origin. */
export function siteBridgeBase(address: string): string | null {
  const result = siteBridgeEndpoint(address);
  if (!result.ok) return null;
  const base = result.endpoint.endsWith(BRIDGE_PATH)
    ? result.endpoint.slice(0, -BRIDGE_PATH.length)
    : result.endpoint.slice(0, result.endpoint.length - `?rest_route=${BRIDGE_ROUTE}`.length);
  const url = new URL(result.endpoint);
  const plainOrigin = url.protocol === 'https:' && base === `https://${url.host}`;
  return plainOrigin ? null : base;
}

/** The domain a site address names: through its bridge endpoint, else directly. */
export function addressDomain(address: string): string | null {
  const result = siteBridgeEndpoint(address);
  if (result.ok) {
    const url = new URL(result.endpoint);
    const domain = normaliseDomain(url.port === '' ? url.hostname : `${url.hostname}:${url.port}`);
    if (domain !== null) return domain;
  }
  return normaliseDomain(address);
}

/** A server address that a connection token may travel to. */
export function isAcceptableServerAddress(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && isLoopbackHost(url.hostname);
}

const SITE_MESSAGES = {
  unauthorized:
    'The site refused the token — it may be mistyped or revoked. In WordPress, open Settings → QIR Bridge and create a new connection.',
  forbidden:
    'The site refused the connection (a security plugin or firewall may be blocking it). Ask your host to allow requests to /wp-json/qir-bridge/.',
  redirected: 'The site redirected the request (http→https or www). Copy the exact address shown in WordPress → Settings → QIR Bridge.',
  noPlugin: "The QIR Site Bridge plugin isn't active on this site. Install and activate it in WordPress → Plugins, then try again.",
  https: 'The site must use https:// — the connection token would otherwise travel unencrypted.',
  unreachable: "QIR couldn't reach the site. Check the address and your internet connection.",
} as const;

/** What a failed call to a site's bridge means, for the person reading it. */
export function siteBridgeMessage(failure: string, insideShell?: boolean): string {
  if (isMissingBridgeError(failure, insideShell)) return PREVIEW_TEXT;
  const text = failure.toLowerCase();
  if (text.includes('returned 401') || text.includes('qir_bridge_unauthorized')) return SITE_MESSAGES.unauthorized;
  if (text.includes('returned 403') || text.includes('qir_bridge_origin')) return SITE_MESSAGES.forbidden;
  if (/returned (30[1-8]|405)\b/.test(text)) return SITE_MESSAGES.redirected;
  if (text.includes('returned 404') || text.includes('rest_no_route')) return SITE_MESSAGES.noPlugin;
  if (text.includes("isn't https") || text.includes('must use https') || text.includes('unencrypted')) return SITE_MESSAGES.https;
  const unreachable = [
    'request failed',
    'error sending',
    'dns error',
    'connection refused',
    'connection reset',
    'failed to connect',
    'timed out',
    'timeout',
    'could not reach',
  ];
  if (unreachable.some((words) => text.includes(words))) return SITE_MESSAGES.unreachable;
  return failure;
}

export interface BridgeCheck {
  siteName: string;
  siteUrl: string;
  editors: string[];
  user: string;
  role: string;
}

/** Reads the answer of a bridge check (a tool result whose first text is JSON). */
export function readBridgeCheck(result: unknown): { ok: true; check: BridgeCheck } | { ok: false; error: string } {
  const notBridge = { ok: false as const, error: 'The site answered, but not like the QIR Site Bridge. Is the address right?' };
  const content = (result as { content?: unknown } | null)?.content;
  const first = Array.isArray(content) ? content.find((c) => typeof (c as { text?: unknown })?.text === 'string') : undefined;
  if (!first) return notBridge;
  let data: Record<string, unknown>;
  try {
    data = JSON.parse((first as { text: string }).text) as Record<string, unknown>;
  } catch {
    return notBridge;
  }
  const site = data?.site as { name?: unknown; url?: unknown } | undefined;
  if (typeof site !== 'object' || site === null) return notBridge;
  const editors = Array.isArray(data.editors)
    ? (data.editors as { id?: unknown; name?: unknown }[]).filter((e) => e.id !== 'core').map((e) => String(e.name ?? e.id ?? ''))
    : [];
  const who = (data.connected_as ?? {}) as { name?: unknown; login?: unknown; roles?: unknown };
  const roles = Array.isArray(who.roles) ? who.roles : [];
  return {
    ok: true,
    check: {
      siteName: String(site.name ?? ''),
      siteUrl: String(site.url ?? ''),
      editors,
      user: String((typeof who.name === 'string' && who.name !== '' ? who.name : who.login) ?? ''),
      role: String(roles[0] ?? ''),
    },
  };
}

/**
 * The add-site dialog's line under the address: the domain it will be added as, and where QIR
 * will connect when that is not the site's plain https origin. Null for an empty address.
 */
export function addSitePreview(address: string): string | null {
  const text = address.trim();
  if (text === '') return null;
  const domain = addressDomain(text);
  if (domain === null) return "That doesn't look like a website address.";
  const base = siteBridgeBase(text);
  if (base !== null) return `Will be added as ${domain}. QIR will connect to ${base}`;
  if (/^http:\/\//i.test(text)) return `Will be added as ${domain}. QIR connects over https, not http`;
  return `Will be added as ${domain}`;
}
