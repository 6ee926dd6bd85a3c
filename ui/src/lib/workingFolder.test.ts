import { describe, expect, it } from 'vitest';
import { readWorkingFolder, workingFolderLabel, workingFolderTitle } from './workingFolder';

describe('the working-folder chip', () => {
  it.each([
    [{ kind: 'project', path: '/home/ann/code/shop', name: 'Shop site' }, 'Shop site', 'This turn runs in /home/ann/code/shop'],
    [{ kind: 'project', path: '/home/ann/code/shop/', name: '' }, 'shop', 'This turn runs in /home/ann/code/shop/'],
    [{ kind: 'granted', path: '/home/ann/notes', name: 'notes' }, 'notes (granted folder)', 'This turn runs in /home/ann/notes'],
    [{ kind: 'scratch', path: '/data/claude-scratch', name: 'claude-scratch' }, 'No project (QIR scratch folder)', 'This turn runs in an empty QIR folder with no project files'],
    [{ kind: 'home', path: '/home/ann', name: 'ann' }, 'No project (home folder)', 'This turn runs in /home/ann'],
  ])('%j', (answer, label, title) => {
    const folder = readWorkingFolder(answer);
    expect(folder).not.toBeNull();
    if (folder === null) return;
    expect(workingFolderLabel(folder)).toBe(label);
    expect(workingFolderTitle(folder)).toBe(title);
  });

  it.each([[null], ['project'], [{ kind: 'elsewhere', path: '/x', name: 'x' }], [{ kind: 'project', name: 'x' }]])('hides on %j', (answer) => {
    expect(readWorkingFolder(answer)).toBeNull();
  });
});
