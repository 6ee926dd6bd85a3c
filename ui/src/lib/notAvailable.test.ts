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
    ['Spend cap not changed.', new Error('Not changed: the Kestrum Lite cap can be at most 10000.'), 'Spend cap not changed. The Kestrum Lite cap can be at most 10000.'],
    ['Models not changed.', 'not changed: a model name may use only letters.', 'Models not changed. A model name may use only letters.'],
    ['Folder not added.', new Error('Not changed: add one folder at a time.'), 'Folder not added. Not changed: add one folder at a time.'],
    ['OpenAI was not saved.', new Error('Not changed: the address must use https.'), 'OpenAI was not saved. Not changed: the address must use https.'],
    ['Spend cap not changed.', new Error('Not changed:'), 'Spend cap not changed. Not changed:'],
  ])('%j with %j', (prefix, error, text) => {
    expect(prefixedRefusal(prefix, error)).toBe(text);
  });
});
