// Which site a chat message is about. A conversation works on one site; a message that names
// another site, several sites or an unknown domain is held back until the user picks, so that
// a change meant for one site never lands on another.

export interface RouteSite {
  domain: string;
  name: string;
  products: string[];
  connected: boolean;
  /** Connected, or from the account with at least one service key. */
  usable?: boolean;
}

export type SiteChoiceReason = 'ambiguous' | 'multi-write' | 'unknown' | 'stale';

export type RouteDecision =
  | { kind: 'send' }
  | { kind: 'switch'; site: RouteSite }
  | { kind: 'choose'; candidates: RouteSite[]; reason: SiteChoiceReason; unknown?: string }
  | { kind: 'fanout'; table: string };

/** The one canonical form of a site domain, or null when the text is not one. */
export function normalizeDomain(raw: string): string | null {
  const text = raw.trim().toLowerCase();
  const colon = text.indexOf(':');
  let host = colon < 0 ? text : text.slice(0, colon);
  const port = colon < 0 ? null : text.slice(colon + 1);
  host = host.replace(/\.+$/, '');
  if (host.startsWith('www.')) host = host.slice(4);
  if (host.length < 1 || host.length > 253 || !/^[a-z0-9.-]+$/.test(host) || host.startsWith('.') || host.includes('..')) return null;
  if (port !== null) {
    if (!/^\d{1,5}$/.test(port)) return null;
    const n = Number(port);
    if (n < 1 || n > 65535) return null;
    if (n === 80 || n === 443) return host;
    return `${host}:${n}`;
  }
  return host;
}

const FILE_EXTENSIONS = new Set(
  'php js json md txt css html py rs sh yml yaml xml csv pdf png jpg jpeg gif svg zip log sql env toml lock doc docx xls xlsx mp3 mp4 wav ts tsx jsx'.split(' '),
);
const ALIAS_STOP = new Set(['site', 'home', 'shop', 'my', 'all', 'the', 'web', 'blog']);
const CHANGE_WORDS = new Set(
  'update change edit adjust fix publish post delete remove add create rename send set schedule replace install'.split(' '),
);

function words(message: string): string[] {
  const lower = message.toLowerCase();
  const hostPorts = [...lower.matchAll(/([a-z0-9][a-z0-9.-]*):(\d{1,5})\b/g)];
  const out = lower
    .split(/[^\p{L}\p{N}.-]+/u)
    .map((w) => w.replace(/^[.-]+|[.-]+$/g, ''))
    .filter((w) => w !== '');
  for (const match of hostPorts) {
    const normalized = normalizeDomain(`${match[1]}:${match[2]}`);
    if (!normalized) continue;
    const host = (match[1] ?? '').replace(/^[.-]+|[.-]+$/g, '');
    const index = out.indexOf(host);
    if (index >= 0) {
      out[index] = normalized;
      if (out[index + 1] === match[2]) out.splice(index + 1, 1);
    }
  }
  return out;
}

function phrases(list: string[]): Set<string> {
  const set = new Set<string>();
  for (let i = 0; i < list.length; i++) {
    for (let n = 1; n <= 3 && i + n <= list.length; n++) {
      const run = list.slice(i, i + n);
      set.add(run.join(' '));
      if (n > 1) set.add(run.join(''));
    }
  }
  return set;
}

function aliases(site: RouteSite): string[] {
  const domain = site.domain;
  const host = domain.split(':')[0] ?? domain;
  const labels = host.split('.');
  const name = site.name.toLowerCase();
  const candidates = [domain, `www.${domain}`, host, labels.length > 1 ? labels.slice(0, -1).join('.') : host, name, name.replace(/\s+/g, '')];
  return [...new Set(candidates.filter((a) => a.length >= 3 && !ALIAS_STOP.has(a)))];
}

/** Optimal-string-alignment distance: adjacent transpositions count as one edit. */
export function editDistance(a: string, b: string, limit = 3): number {
  if (Math.abs(a.length - b.length) > limit) return limit + 1;
  const d: number[][] = Array.from({ length: a.length + 1 }, (_, i) => Array.from({ length: b.length + 1 }, (_, j) => (i === 0 ? j : j === 0 ? i : 0)));
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      const row = d[i] as number[];
      const prev = d[i - 1] as number[];
      let best = Math.min((prev[j] as number) + 1, (row[j - 1] as number) + 1, (prev[j - 1] as number) + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) best = Math.min(best, ((d[i - 2] as number[])[j - 2] as number) + 1);
      row[j] = best;
    }
  }
  return (d[a.length] as number[])[b.length] as number;
}

function looksLikeDomain(word: string): boolean {
  const host = word.split(':')[0] ?? word;
  const labels = host.split('.');
  if (labels.length < 2 || labels.some((l) => !/^[a-z0-9-]+$/.test(l))) return false;
  const last = labels[labels.length - 1] ?? '';
  return /^[a-z]{2,24}$/.test(last) && !FILE_EXTENSIONS.has(last);
}

const ALL_SITES = [
  /\ball (of )?((my|our|the) )?sites\b/,
  /\bevery ((one of my|one of our|single) )?sites?\b/,
  /\beach ((of my|of our) )?sites?\b/,
  /\bacross (all )?(my|our) sites\b/,
  /\bacross all sites\b/,
];

function titleCase(key: string): string {
  return key
    .split(/[_\s-]+/)
    .filter((w) => w !== '')
    .map((w) => w[0]?.toUpperCase() + w.slice(1))
    .join(' ');
}

export function fanoutTable(sites: readonly RouteSite[]): string {
  const cell = (t: string) => t.replace(/\|/g, '/');
  const rows = sites.map((s) => {
    const caps = [...s.products.map(titleCase), ...(s.connected ? ['WordPress'] : [])];
    return `| ${cell(`${s.name} (${s.domain})`)} | ${cell(caps.length > 0 ? caps.join(', ') : 'Nothing set up yet')} | - |`;
  });
  return ['| Site | Capabilities | Updated |', '| --- | --- | --- |', ...rows].join('\n');
}

export function routeSite(
  message: string,
  sites: readonly RouteSite[],
  activeDomain: string | null,
  boundDomain: string | null,
  forceSite?: string,
): RouteDecision {
  if (forceSite) {
    const forced = sites.find((s) => s.domain === forceSite);
    if (forced) return { kind: 'switch', site: forced };
  }
  if (sites.length <= 1) return { kind: 'send' };

  const list = words(message);
  const all = phrases(list);
  const lower = message.toLowerCase();
  const asksChange = list.some((w) => CHANGE_WORDS.has(w));

  const exact: RouteSite[] = [];
  const approximate: RouteSite[] = [];
  const joined: string[] = [];
  for (let i = 0; i < list.length; i++) {
    for (let n = 1; n <= 3 && i + n <= list.length; n++) {
      const w = list.slice(i, i + n).join('');
      if (w.length >= 5) joined.push(w);
    }
  }
  for (const site of sites) {
    const names = aliases(site);
    if (names.some((a) => all.has(a))) {
      exact.push(site);
      continue;
    }
    const near = names.some((alias) => {
      if (alias.length < 5) return false;
      const forms = [alias, alias.replace(/[^\p{L}\p{N}]/gu, '')];
      const limit = alias.length >= 9 ? 2 : 1;
      return forms.some((form) => form.length >= 5 && joined.some((w) => editDistance(form, w, limit) <= limit));
    });
    if (near) approximate.push(site);
  }
  const known = new Set(sites.flatMap(aliases));
  const unknown = list.find((w) => looksLikeDomain(w) && !known.has(normalizeDomain(w) ?? w) && !known.has(w));

  if (ALL_SITES.some((p) => p.test(lower))) {
    if (asksChange) return { kind: 'choose', candidates: [...sites], reason: 'multi-write' };
    return { kind: 'fanout', table: fanoutTable(sites) };
  }
  if (exact.length >= 2) return { kind: 'choose', candidates: exact, reason: asksChange ? 'multi-write' : 'ambiguous' };
  if (exact.length === 1) {
    const site = exact[0] as RouteSite;
    if (site.domain === activeDomain && site.domain === boundDomain) return { kind: 'send' };
    return { kind: 'switch', site };
  }
  if (approximate.length > 0) return { kind: 'choose', candidates: approximate, reason: 'ambiguous' };
  if (unknown) return { kind: 'choose', candidates: [...sites], reason: 'unknown', unknown };

  const bound = boundDomain ? sites.find((s) => s.domain === boundDomain) : undefined;
  const active = activeDomain ? sites.find((s) => s.domain === activeDomain) : undefined;
  if (bound && bound.usable === false && active && active.usable !== false && active.domain !== bound.domain) {
    return { kind: 'choose', candidates: [active], reason: 'stale', unknown: bound.name || bound.domain };
  }
  return { kind: 'send' };
}
