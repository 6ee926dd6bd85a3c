import { describe, expect, it } from 'vitest';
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

  it('a server this build cannot run is told by the back end\'s whole sentence, with no advice to reinstall', () => {
    const sentence = `Web Search is not available in this build: its connector script web-search.mjs does not ship with it. ${'Switch it off. '.repeat(12)}`;
    expect(healthText('unavailable', `  ${sentence}  `, 'linux')).toBe(sentence.trim());
    expect(healthText('unavailable', '', 'linux')).toBe("This build of QIR can't run it.");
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
