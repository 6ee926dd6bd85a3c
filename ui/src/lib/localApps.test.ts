import { describe, expect, it } from 'vitest';
import { groupApps, kindOf, localAppsBanner, readApps } from './localApps';

const apps = readApps([
  { id: 'code', name: 'Visual Studio Code', category: 'Editor', path: '/usr/share/applications/code.desktop' },
  { id: 'firefox', name: 'Firefox', category: 'Browser', path: '/f.desktop' },
  { id: 'gimp', name: 'GIMP', category: 'other', path: '/g.desktop' },
  { id: 'zed', name: 'Zed', category: 'Editor', path: '/z.desktop' },
  { id: 'synth', name: 'Synth', category: 'Music', path: '/s.desktop' },
  { id: 'bare', name: 'Bare', path: '/b.desktop' },
  { name: 42 },
]);

describe('the detected applications by kind', () => {
  it('groups in the order the kinds first occur; an unknown category shows Other’s description', () => {
    expect(groupApps(apps, '').map((group) => [group.kind, group.description, group.apps.map((app) => app.id)])).toEqual([
      ['Editor', 'Code editors and IDEs', ['code', 'zed']],
      ['Browser', 'Web browsing and web apps', ['firefox']],
      ['Other', 'Other applications', ['gimp', 'bare']],
      ['Music', 'Other applications', ['synth']],
    ]);
    expect(kindOf({ category: '' })).toBe('Other');
  });

  it.each([
    ['editor', ['Editor']],
    ['FIRE', ['Browser']],
    ['zzz', []],
  ])('searching %j shows %j', (search, kinds) => {
    expect(groupApps(apps, search).map((group) => group.kind)).toEqual(kinds);
  });
});

describe('the Local Apps banner', () => {
  it.each([
    [5, 3, false, 'ready', '5 local apps detected'],
    [1, 1, true, 'ready', '1 local app detected'],
    [0, 0, true, 'neutral', 'Scanning this computer'],
    [0, 0, false, 'attention', 'No supported local apps were detected'],
  ] as const)('%d apps in %d groups, scanning %s: %s', (count, groups, scanning, tone, title) => {
    expect(localAppsBanner(count, groups, scanning)).toMatchObject({ tone, title });
  });
});
