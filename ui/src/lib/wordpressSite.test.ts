import { describe, expect, it } from 'vitest';
import { siteServerEntry } from './preferencesRecord';
import { connectTarget, initialAddress, isBridgeToken } from './wordpressSite';

const secret43 = 'A'.repeat(20) + '_-' + 'z9'.repeat(10) + 'b';

describe('the connection token', () => {
  it.each([
    [`qirb_0123456789ab_${secret43}`, true],
    [`  qirb_0123456789ab_${secret43}\n`, true],
    [`qirb_0123456789ab_${secret43.slice(1)}`, false],
    [`qirb_0123456789ab_${secret43}x`, false],
    [`qirb_0123456789AB_${secret43}`, false],
    [`qirb_0123456789a_${secret43}`, false],
    [`QIRB_0123456789ab_${secret43}`, false],
    [`qirb_0123456789ab_${secret43.slice(1)}!`, false],
  ])('%j is a bridge token: %s', (token, ok) => {
    expect(secret43).toHaveLength(43);
    expect(isBridgeToken(token)).toBe(ok);
  });
});

describe('which site an address belongs to', () => {
  const sites = [
    { domain: 'shop.example', connected: false },
    { domain: 'blog.example', connected: true },
    { domain: 'localhost', connected: false },
  ];
  const servers = [siteServerEntry('localhost', { url: 'http://localhost:8080/wp-json/qir-bridge/v1/mcp' })];

  it.each([
    { name: 'this site by its domain', address: 'https://www.shop.example/', site: 'shop.example', target: { kind: 'this-site' } },
    { name: 'this site through its host when its domain has no port', address: 'https://shop.example:8443', site: 'shop.example', target: { kind: 'this-site' } },
    { name: 'a connected other site, refused with its domain', address: 'blog.example', site: 'shop.example', target: { kind: 'refused', error: 'That address belongs to blog.example, which is already connected. Pick it in the sidebar.' } },
    { name: 'an unconnected other site, switched to', address: 'https://shop.example', site: 'blog.example', target: { kind: 'other-site', domain: 'shop.example' } },
    { name: 'a new domain, added as a new site', address: 'new.example', site: 'shop.example', target: { kind: 'new-site' } },
    { name: 'loopback with a port, this site', address: 'http://127.0.0.1:8081', site: '127.0.0.1:8081', target: { kind: 'this-site' } },
    { name: 'a port whose host is a site with that address', address: 'http://localhost:8080', site: 'shop.example', target: { kind: 'other-site', domain: 'localhost' } },
    { name: 'a port whose host is a site with another address', address: 'http://localhost:9090', site: 'shop.example', target: { kind: 'new-site' } },
  ])('$name', ({ address, site, target }) => {
    expect(connectTarget(address, site, false, sites, servers)).toEqual(target);
  });

  it('once the entry has an address, the card connects its own site', () => {
    expect(connectTarget('blog.example', 'shop.example', true, sites, servers)).toEqual({ kind: 'this-site' });
  });

  it('starts the form with the pending address, else the domain, over http for a loopback port', () => {
    expect(initialAddress('shop.example', null)).toBe('shop.example');
    expect(initialAddress('127.0.0.1:8081', null)).toBe('http://127.0.0.1:8081');
    expect(initialAddress('shop.example', 'https://shop.example/blog')).toBe('https://shop.example/blog');
  });
});
