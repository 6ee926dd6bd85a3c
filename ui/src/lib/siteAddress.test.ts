import { describe, expect, it } from 'vitest';
import { PREVIEW_TEXT } from '../platform/preview';
import { addSitePreview, addressDomain, isAcceptableServerAddress, normaliseDomain, readBridgeCheck, siteBridgeBase, siteBridgeEndpoint, siteBridgeMessage } from './siteAddress';

describe('normaliseDomain', () => {
  it.each([
    ['  WWW.Example.COM.:443 ', 'example.com'],
    ['example.com:80', 'example.com'],
    ['shop.example.com:8080', 'shop.example.com:8080'],
    ['localhost:10003', 'localhost:10003'],
    [':443', null],
    ['exa..mple.com', null],
    ['.example.com', null],
    ['example.com:70000', null],
    ['example.com:0', null],
    ['example.com:12a', null],
    ['exämple.com', null],
    ['', null],
    [`${'a'.repeat(254)}`, null],
  ])('%j -> %j', (text, domain) => {
    expect(normaliseDomain(text)).toBe(domain);
  });
});

describe('siteBridgeEndpoint', () => {
  it.each([
    ['example.com', 'https://example.com/wp-json/qir-bridge/v1/mcp'],
    ['http://example.com/', 'https://example.com/wp-json/qir-bridge/v1/mcp'],
    ['https://example.com/blog/wp-json/wp/v2/', 'https://example.com/blog/wp-json/qir-bridge/v1/mcp'],
    ['https://example.com/blog///', 'https://example.com/blog/wp-json/qir-bridge/v1/mcp'],
    ['https://example.com/site/?rest_route=/wp/v2/posts', 'https://example.com/site?rest_route=/qir-bridge/v1/mcp'],
    ['https://example.com?rest_route=/', 'https://example.com/?rest_route=/qir-bridge/v1/mcp'],
    ['http://localhost:10003', 'http://localhost:10003/wp-json/qir-bridge/v1/mcp'],
  ])('%s -> %s', (address, endpoint) => {
    expect(siteBridgeEndpoint(address)).toEqual({ ok: true, endpoint });
  });

  it.each([
    ['  ', "Enter your site's address, e.g. example.com"],
    ['ftp://example.com', "That doesn't look like a web address."],
    ['intranet', "That doesn't look like a web address."],
    ['https://exa mple.com', "That doesn't look like a web address."],
  ])('refuses %j', (address, error) => {
    expect(siteBridgeEndpoint(address)).toEqual({ ok: false, error });
  });

  it('shows a bridge base only when it is more than a plain https origin', () => {
    expect(siteBridgeBase('example.com')).toBeNull();
    expect(siteBridgeBase('https://example.com/blog')).toBe('https://example.com/blog');
    expect(siteBridgeBase('http://localhost:8080')).toBe('http://localhost:8080');
    expect(siteBridgeBase('https://example.com/?rest_route=/')).toBe('https://example.com/');
  });

  it('resolves an address to its domain', () => {
    expect(addressDomain('https://WWW.Example.com/blog/wp-json/')).toBe('example.com');
    expect(addressDomain('http://localhost:10003/')).toBe('localhost:10003');
    expect(addressDomain('not a site')).toBeNull();
  });
});

describe('server addresses and bridge failures', () => {
  it.each([
    ['https://example.com/mcp', true],
    ['http://localhost:3350/mcp', true],
    ['http://127.0.0.1/mcp', true],
    ['http://[::1]:8080/', true],
    ['http://example.com/mcp', false],
    ['http://localhost.example.com/', false],
    ['ws://localhost/', false],
    ['nonsense', false],
  ])('%s acceptable: %s', (address, ok) => {
    expect(isAcceptableServerAddress(address)).toBe(ok);
  });

  it.each([
    ['The bridge returned 401: token', 'The site refused the token'],
    ['qir_bridge_unauthorized', 'The site refused the token'],
    ['Request returned 403', 'The site refused the connection'],
    ['returned 301 Moved', 'The site redirected the request'],
    ['returned 405', 'The site redirected the request'],
    ['returned 404', "The QIR Site Bridge plugin isn't active"],
    ['rest_no_route', "The QIR Site Bridge plugin isn't active"],
    ['The site must use HTTPS', 'The site must use https://'],
    ['error sending request for url', "QIR couldn't reach the site."],
    ['Connection refused (os error 111)', "QIR couldn't reach the site."],
    ['returned 500', 'returned 500'],
  ])('%s', (failure, start) => {
    expect(siteBridgeMessage(failure, true).startsWith(start)).toBe(true);
  });

  it('reads a missing bridge in the preview as the preview text', () => {
    expect(siteBridgeMessage("Cannot read properties of undefined (reading 'invoke')", false)).toBe(PREVIEW_TEXT);
  });

  it('reads a bridge check answer, dropping the core editor', () => {
    const text = JSON.stringify({
      site: { name: 'Shop', url: 'https://shop.example' },
      editors: [
        { id: 'core', name: 'Core' },
        { id: 'elementor', name: 'Elementor' },
      ],
      connected_as: { name: '', login: 'ada', roles: ['editor', 'author'] },
    });
    expect(readBridgeCheck({ content: [{ type: 'text', text }] })).toEqual({
      ok: true,
      check: { siteName: 'Shop', siteUrl: 'https://shop.example', editors: ['Elementor'], user: 'ada', role: 'editor' },
    });
    expect(readBridgeCheck({ content: [{ type: 'text', text: '{"ok":1}' }] }).ok).toBe(false);
    expect(readBridgeCheck({ content: [{ type: 'text', text: '<html>' }] }).ok).toBe(false);
  });
});

describe('addSitePreview', () => {
  it.each([
    ['', null],
    ['WWW.Example.COM.', 'Will be added as example.com'],
    ['https://example.com/blog/wp-json/', 'Will be added as example.com. QIR will connect to https://example.com/blog'],
    ['http://example.com', 'Will be added as example.com. QIR connects over https, not http'],
    ['http://localhost:8080', 'Will be added as localhost:8080. QIR will connect to http://localhost:8080'],
    ['not a site', "That doesn't look like a website address."],
  ])('%j -> %j', (address, line) => {
    expect(addSitePreview(address)).toBe(line);
  });
});
