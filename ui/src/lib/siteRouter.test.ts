import { describe, expect, it } from 'vitest';
import { editDistance, normalizeDomain, routeSite, type RouteSite } from './siteRouter';

const SITES: RouteSite[] = [
  { domain: 'northside.dance', name: 'Northside Dance Studio', products: ['seo'], connected: true, usable: true },
  { domain: 'bakery.example.com', name: 'Corner Bakery', products: [], connected: false, usable: false },
];

describe('which site a message is about', () => {
  it('asks which site first when a change is asked of all sites, and answers a question about all of them with a table', () => {
    expect(routeSite('update the homepage on all my sites', SITES, 'northside.dance', 'northside.dance')).toMatchObject({ kind: 'choose', reason: 'multi-write' });
    const question = routeSite('how are all my sites doing?', SITES, 'northside.dance', 'northside.dance');
    expect(question.kind).toBe('fanout');
    if (question.kind === 'fanout') {
      expect(question.table).toContain('| Northside Dance Studio (northside.dance) | Seo, WordPress | - |');
      expect(question.table).toContain('| Corner Bakery (bakery.example.com) | Nothing set up yet | - |');
    }
  });

  it('switches to a site named by its name or domain, and sends when it is already the one', () => {
    expect(routeSite('check the corner bakery menu', SITES, 'northside.dance', 'northside.dance')).toMatchObject({ kind: 'switch', site: { domain: 'bakery.example.com' } });
    expect(routeSite('fix northside.dance titles', SITES, 'northside.dance', 'northside.dance')).toEqual({ kind: 'send' });
  });

  it('asks about a near miss and about an unknown domain, and leaves plain messages alone', () => {
    expect(routeSite('how is northsyde doing', SITES, 'northside.dance', null)).toMatchObject({ kind: 'choose', reason: 'ambiguous' });
    expect(routeSite('look at other.org for me', SITES, 'northside.dance', null)).toMatchObject({ kind: 'choose', reason: 'unknown', unknown: 'other.org' });
    expect(routeSite('open config.json please', SITES, 'northside.dance', null)).toEqual({ kind: 'send' });
    expect(routeSite('update everything', SITES.slice(0, 1), null, null)).toEqual({ kind: 'send' });
  });

  it('offers the active site when the conversation’s own site is no longer usable', () => {
    expect(routeSite('hello', SITES, 'northside.dance', 'bakery.example.com')).toMatchObject({ kind: 'choose', reason: 'stale', candidates: [{ domain: 'northside.dance' }] });
  });

  it('normalises domains and counts a transposition as one edit', () => {
    expect(normalizeDomain(' WWW.Example.COM.:443 ')).toBe('example.com');
    expect(normalizeDomain('example.com:8080')).toBe('example.com:8080');
    expect(normalizeDomain('bad..host')).toBeNull();
    expect(editDistance('bakery', 'bakrey')).toBe(1);
  });
});
