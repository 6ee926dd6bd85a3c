import { describe, expect, it } from 'vitest';
import { baseName, formatSize, joinPath, matchesFilters, requestPath, saveNameProblem, splitDefaultPath, usePathPicker, visibleEntries } from './pathPicker';

const entries = [
  { name: 'b.txt', kind: 'file', size: 3 },
  { name: 'Zeta', kind: 'dir', size: 0 },
  { name: 'a.PNG', kind: 'file', size: 2048 },
  { name: 'alpha', kind: 'dir', size: 0 },
  { name: 'c.md', kind: 'file', size: 1 },
] as const;

describe('the path picker', () => {
  it('lists folders first, then the files the filters let through', () => {
    const images = [{ name: 'Images', extensions: ['png', 'jpg'] }];
    expect(visibleEntries([...entries], 'open', images).map((e) => e.name)).toEqual(['alpha', 'Zeta', 'a.PNG']);
    expect(visibleEntries([...entries], 'open').map((e) => e.name)).toEqual(['alpha', 'Zeta', 'a.PNG', 'b.txt', 'c.md']);
    expect(visibleEntries([...entries], 'folder', images).map((e) => e.name)).toEqual(['alpha', 'Zeta']);
  });

  it.each([
    ['notes.TXT', [{ name: 'Text', extensions: ['txt'] }], true],
    ['notes.txt', [{ name: 'Text', extensions: ['.txt'] }], true],
    ['notes.txt.bak', [{ name: 'Text', extensions: ['txt'] }], false],
    ['anything', [{ name: 'All', extensions: ['*'] }], true],
    ['anything', [], true],
  ])('%s against %j: %s', (name, filters, passes) => {
    expect(matchesFilters(name, filters)).toBe(passes);
  });

  it.each([
    ['report.csv', null],
    ['  ', 'Enter a file name.'],
    ['a/b', 'A file name cannot contain "/" or be "." or "..".'],
    ['..', 'A file name cannot contain "/" or be "." or "..".'],
  ])('the save name %j', (name, problem) => {
    expect(saveNameProblem(name)).toBe(problem);
  });

  it('splits paths and joins them with one slash', () => {
    expect(splitDefaultPath('/home/ada/report.csv')).toEqual({ folder: '/home/ada', name: 'report.csv' });
    expect(splitDefaultPath('/report.csv')).toEqual({ folder: '/', name: 'report.csv' });
    expect(splitDefaultPath('report.csv')).toEqual({ folder: undefined, name: 'report.csv' });
    expect(splitDefaultPath(undefined)).toEqual({ folder: undefined, name: '' });
    expect(joinPath('/', 'etc')).toBe('/etc');
    expect(joinPath('/home/ada', 'x')).toBe('/home/ada/x');
    expect(baseName('/home/ada/')).toBe('ada');
    expect(formatSize(12)).toBe('12 B');
    expect(formatSize(2048)).toBe('2.0 KB');
    expect(formatSize(50 * 1024 * 1024)).toBe('50 MB');
  });

  it('answers a request once, and a second request cancels the first', async () => {
    const first = requestPath({ purpose: 'open', options: {} });
    const second = requestPath({ purpose: 'save', options: {} });
    await expect(first).resolves.toBeNull();
    expect(usePathPicker.getState().pending?.purpose).toBe('save');
    usePathPicker.getState().answer('/tmp/x');
    usePathPicker.getState().answer('/tmp/ignored');
    await expect(second).resolves.toBe('/tmp/x');
    expect(usePathPicker.getState().pending).toBeNull();
  });
});
