import { describe, expect, it } from 'vitest';
import { adobeCheckFresh, adobeSummary, readAdobeCheck, type AdobeApp } from './adobeCheck';
import { classifyFailure, healthText, healthWords, usageHint } from './connectionHealth';

describe('classifyFailure', () => {
  it.each([
    ['HTTP 401 Unauthorized', 'unauthorized'],
    ['invalid_grant: token revoked', 'unauthorized'],
    ['Please sign in again', 'unauthorized'],
    ['403 Forbidden', 'forbidden'],
    ['Access denied for user', 'forbidden'],
    ['Resource not found', 'not-found'],
    ['ENOENT: no such file or directory, open x', 'service-error'],
    ['429 Too Many Requests', 'rate-limited'],
    ['deadline exceeded', 'timeout'],
    ['request timed out after 30s', 'timeout'],
    ['command not found: uvx', 'service-error'],
    ['getaddrinfo ENOTFOUND api.example.com', 'offline'],
    ['TypeError: Failed to fetch', 'offline'],
    ['the volume is read-only', 'read-only'],
    ['the file is not writable', 'read-only'],
    ['', 'service-error'],
    ['Something odd happened', 'service-error'],
    // Whole words only: these merely contain the letters.
    ['networking4401x', 'service-error'],
    ['signing in progress', 'service-error'],
  ] as const)('%j -> %s', (failure, state) => {
    expect(classifyFailure(failure)).toBe(state);
  });
});

describe('health texts', () => {
  it('joins the explanation, the recovery and the trimmed detail', () => {
    expect(healthText('offline', '  getaddrinfo failed  ', 'linux')).toBe(
      "This computer couldn't reach the service. Check your internet connection, then retry. (getaddrinfo failed)",
    );
    expect(healthText('success', '', 'linux')).toBe('The service answered normally.');
    expect(healthText('service-error', 'x'.repeat(200), 'linux').endsWith(`(${'x'.repeat(160)})`)).toBe(true);
  });

  it('leaves the detail out for node-missing and names winget only on Windows', () => {
    expect(healthText('node-missing', 'spawn node ENOENT', 'linux')).not.toContain('ENOENT');
    expect(healthWords('node-missing', 'linux').recovery).not.toContain('winget');
    expect(healthWords('node-missing', 'win').recovery).toContain('winget install OpenJS.NodeJS.LTS');
  });

  it('finds the usage hint in a server output', () => {
    expect(usageHint('starting\nUsage: server-gmail [auth]\nmore')).toBe('Usage: server-gmail [auth]');
    expect(usageHint('Please run with "auth" first to sign in')).toBe('Please run with "auth" first to sign in');
    expect(usageHint('all good')).toBeNull();
    expect(usageHint(`usage: ${'y'.repeat(200)}`)?.length).toBe(140);
  });
});

describe('the Adobe check', () => {
  const app = (state: string): AdobeApp => ({ id: state, name: state, state: state as AdobeApp['state'], detail: '' });
  it.each([
    [['unsupported', 'unsupported'], 'read-only', 'Not supported here'],
    [['not_installed', 'unsupported'], 'empty', 'No Adobe apps found'],
    [[], 'empty', 'No Adobe apps found'],
    [['ready', 'ready', 'needs_setup'], 'needs-setup', '2 ready · 1 needs attention'],
    [['ready', 'error', 'not_responding'], 'needs-setup', '1 ready · 2 need attention'],
    [['broken_registration'], 'broken-install', '1 app needs attention'],
    [['error', 'scripting_refused', 'not_installed'], 'broken-install', '2 apps need attention'],
    [['ready'], 'success', '1 app ready'],
    [['ready', 'ready', 'not_running'], 'success', '2 apps ready'],
    [['not_running', 'unverified'], 'idle', 'Not verified'],
    [['not_running'], 'idle', 'No app open'],
  ])('%j -> %s %j', (states, state, text) => {
    expect(adobeSummary(states.map(app))).toEqual({ state, text });
  });

  it('reads the connector answer and refuses what it cannot read', () => {
    const body = { apps: [{ id: 'ps', name: 'Photoshop', state: 'ready', detail: '', version: '26' }, { id: 'ai', name: 'Illustrator', state: 'melted' }], platform: 'linux', cached: true };
    const read = readAdobeCheck({ content: [{ type: 'text', text: JSON.stringify(body).slice(0, 20) }, { type: 'text', text: JSON.stringify(body).slice(20) }] });
    expect(read.ok && read.check.apps.map((a) => a.state)).toEqual(['ready', 'error']);
    expect(read.ok && read.check.summary).toMatchObject({ ready: 1, installed: 2, problems: 1 });
    expect(readAdobeCheck({ isError: true, content: [{ type: 'text', text: 'Error: Adobe is busy' }] })).toEqual({ ok: false, error: 'Adobe is busy' });
    expect(readAdobeCheck({ isError: true, content: [] })).toEqual({ ok: false, error: 'The Adobe check failed.' });
    expect(readAdobeCheck({ content: [{ type: 'text', text: 'hello' }] })).toEqual({
      ok: false,
      error: 'The Adobe connector answered something QIR could not read. Update QIR, then check again.',
    });
    expect(readAdobeCheck({ content: [{ type: 'text', text: '{}' }] })).toEqual({ ok: false, error: 'The Adobe connector answered without a list of apps.' });
  });

  it('counts a check as fresh for two minutes', () => {
    expect(adobeCheckFresh(1000, 1000 + 119_999)).toBe(true);
    expect(adobeCheckFresh(1000, 1000 + 120_000)).toBe(false);
    expect(adobeCheckFresh(null, 0)).toBe(false);
  });
});
