import { describe, expect, it } from 'vitest';
import { DEFAULT_API_MODEL } from './engineCatalog';
import { anthropicCardDefault, BUILT_IN_MODELS, chooseModelList, readModelCache, reportedProviders, type ModelCache } from './cloudProviders';

const date = (ms: number) => `day ${ms}`;
const live = [
  { id: 'claude-sonnet-a', displayName: 'Sonnet A', createdAt: '2025-05-01T00:00:00Z' },
  { id: 'claude-sonnet-b', displayName: 'Sonnet B', createdAt: '2026-01-10T00:00:00Z' },
];
const cache: ModelCache = { fingerprint: 'f1', models: [{ id: 'claude-opus-x', displayName: 'Opus X', createdAt: null }], fetchedAt: 1700 };

describe('the list shown after a load', () => {
  it.each([
    ['live models win', { models: live, keyFingerprint: 'f1', error: null }, cache, { source: 'live', message: '2 models available to your API key.', models: live }],
    [
      'a failed load of the same key shows its cached list with the error in front',
      { models: [], keyFingerprint: 'f1', error: 'Could not reach Anthropic: timed out' },
      cache,
      { source: 'cached', message: 'Could not reach Anthropic: timed out Showing the list saved day 1700.', models: cache.models },
    ],
    [
      "another key's cache is not shown",
      { models: [], keyFingerprint: 'f2', error: 'Anthropic rejected the saved API key.' },
      cache,
      { source: 'built-in', message: "Anthropic rejected the saved API key. Showing QIR's built-in list.", models: BUILT_IN_MODELS },
    ],
    ['no key, no cache, no error', { models: [], keyFingerprint: null, error: null }, null, { source: 'built-in', message: "Showing QIR's built-in list.", models: BUILT_IN_MODELS }],
    ['an empty cached list counts as none', { models: [], keyFingerprint: 'f1', error: null }, { ...cache, models: [] }, { source: 'built-in', message: "Showing QIR's built-in list." }],
  ] as const)('%s', (_, reply, cached, shown) => {
    expect(chooseModelList({ ...reply, models: [...reply.models] }, cached && { ...cached, models: [...cached.models] }, date)).toMatchObject(shown);
  });
});

describe('the cached list', () => {
  it.each([
    [JSON.stringify({ fingerprint: 'f1', models: [{ id: 'm', displayName: 'M', createdAt: '2026' }], fetchedAt: 5 }), { fingerprint: 'f1', models: [{ id: 'm', displayName: 'M', createdAt: '2026' }], fetchedAt: 5 }],
    [JSON.stringify({ fingerprint: 7, models: [] }), null],
    [JSON.stringify({ fingerprint: 'f1' }), null],
    [JSON.stringify({ fingerprint: 'f1', models: {} }), null],
    ['not json', null],
    [null, null],
  ])('%j reads as %j', (stored, cached) => {
    expect(readModelCache(stored)).toEqual(cached);
  });
});

describe('the model an empty Anthropic box saves', () => {
  it.each([
    ['the newest sonnet of the live list', live, 'live', 'claude-sonnet-b'],
    ['an id with "sonnetx" is no sonnet', [...live, { id: 'claude-sonnetx-9', displayName: 'X', createdAt: '2027-01-01T00:00:00Z' }], 'live', 'claude-sonnet-b'],
    ['no sonnet among the shown models', [{ id: 'claude-opus-x', displayName: 'Opus', createdAt: '2026-01-01' }], 'cached', DEFAULT_API_MODEL],
    ['the built-in list', live, 'built-in', DEFAULT_API_MODEL],
  ] as const)('%s', (_, models, source, model) => {
    expect(anthropicCardDefault({ models: [...models], source })).toBe(model);
  });
});

describe('the providers the back end reports', () => {
  it('keeps the known ones with their addresses', () => {
    expect(
      reportedProviders([
        { id: 'anthropic', configured: true, model: null, default_base_url: 'https://api.anthropic.com/v1/messages', base_url: null },
        { id: 'custom', configured: false, model: 'llama', default_base_url: null, base_url: 'http://127.0.0.1:8080/v1' },
        { id: 'other', configured: true },
      ]),
    ).toEqual([
      { id: 'anthropic', configured: true, model: null, defaultBaseUrl: 'https://api.anthropic.com/v1/messages', baseUrl: null },
      { id: 'custom', configured: false, model: 'llama', defaultBaseUrl: null, baseUrl: 'http://127.0.0.1:8080/v1' },
    ]);
  });
});
