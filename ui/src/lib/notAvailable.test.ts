import { describe, expect, it } from 'vitest';
import { prefixedRefusal } from '../platform/preview';
import { isNotAvailableYet } from './notAvailable';

describe('"not available yet"', () => {
  it.each([
    [new Error('git_log is not available yet.'), undefined, true],
    ['git_log is not available yet.', 'git_log', true],
    [new Error('git_log is not available yet.'), 'git_status', false],
    [new Error('git_log is not available yet. Try again later.'), undefined, false],
    [new Error('Speech is not available yet on this system.'), undefined, false],
    [new Error('The folder is not available yet.'), undefined, false],
    [42, undefined, false],
  ])('%j for %j: %j', (error, command, expected) => {
    expect(isNotAvailableYet(error, command)).toBe(expected);
  });
});

describe('a refusal under its card', () => {
  it.each([
    ['Not changed.', new Error('Not changed: the key is protected.'), 'Not changed: the key is protected.'],
    ['Not changed.', new Error('not changed. The owner declined.'), 'not changed. The owner declined.'],
    ['Not changed.', new Error('The owner declined.'), 'Not changed. The owner declined.'],
    ['Folder not added.', 'Folder not addedd', 'Folder not added. Folder not addedd'],
    ['Workspace not added.', new Error('Workspace not added: refused.'), 'Workspace not added: refused.'],
    ['Nothing was written.', { code: 7 }, 'Nothing was written. The request was refused.'],
  ])('%j with %j', (prefix, error, text) => {
    expect(prefixedRefusal(prefix, error)).toBe(text);
  });
});
