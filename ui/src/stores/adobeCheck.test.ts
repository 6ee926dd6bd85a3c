import { describe, expect, it } from 'vitest';
import { adobeCheckFresh, adobeSummary, readAdobeCheck, type AdobeApp } from './adobeCheck';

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
