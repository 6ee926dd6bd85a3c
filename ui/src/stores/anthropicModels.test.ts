import { describe, expect, it } from 'vitest';
import { MODEL_CACHE_KEY } from '../lib/cloudProviders';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createAnthropicModelStore } from './anthropicModels';

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem = (key: string) => this.items.get(key) ?? null;
  setItem = (key: string, value: string) => void this.items.set(key, value);
}

function setup({ inShell = true, now = 1000 } = {}) {
  const bridge = new ScriptedBridge();
  const storage = new MemoryStorage();
  const store = createAnthropicModelStore({ invoke: bridge.invoke, inShell: () => inShell, storage, now: () => now, localDate: (ms) => `day ${ms}` });
  return { bridge, storage, store };
}

const MODELS = [{ id: 'claude-sonnet-b', displayName: 'Sonnet B', createdAt: '2026-01-10T00:00:00Z' }];

describe('the Anthropic model list', () => {
  it('starts with the built-in list', () => {
    const { store } = setup();
    expect(store.getState()).toMatchObject({ source: 'built-in', message: "QIR's built-in list. Save an Anthropic API key to load the models it can use.", loading: false });
  });

  it('keeps a live list with its fingerprint, and shows it after a later failure for the same key', async () => {
    const { bridge, storage, store } = setup();
    bridge.once('anthropic_list_models', { models: MODELS, keyFingerprint: 'f1', error: null });
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ source: 'live', message: '1 models available to your API key.', models: MODELS });
    expect(JSON.parse(storage.getItem(MODEL_CACHE_KEY) ?? '')).toEqual({ fingerprint: 'f1', models: MODELS, fetchedAt: 1000 });

    bridge.once('anthropic_list_models', ScriptedBridge.fail('Could not reach Anthropic: connection refused'));
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ source: 'cached', models: MODELS, message: 'Could not reach Anthropic: connection refused Showing the list saved day 1000.' });
  });

  it('after the key is removed, the old list shows only while the reply names its fingerprint', async () => {
    const { bridge, storage, store } = setup();
    storage.setItem(MODEL_CACHE_KEY, JSON.stringify({ fingerprint: 'old', models: MODELS, fetchedAt: 5 }));
    bridge.once('anthropic_list_models', { models: [], keyFingerprint: null, error: 'No Anthropic API key saved.' });
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ source: 'built-in', message: "No Anthropic API key saved. Showing QIR's built-in list." });
    // A reply without models never replaces the cache.
    expect(JSON.parse(storage.getItem(MODEL_CACHE_KEY) ?? '').fingerprint).toBe('old');
    bridge.once('anthropic_list_models', { models: [], keyFingerprint: 'old', error: 'Anthropic rejected the saved API key.' });
    await store.getState().refresh();
    expect(store.getState().source).toBe('cached');
  });

  it('a refresh asked during a refresh runs once after it', async () => {
    const { bridge, store } = setup();
    const releases: (() => void)[] = [];
    bridge.on('anthropic_list_models', () => new Promise((done) => releases.push(() => done({ models: MODELS, keyFingerprint: 'f1' }))));
    const first = store.getState().refresh();
    await settle();
    expect(store.getState().loading).toBe(true);
    void store.getState().refresh();
    void store.getState().refresh();
    await settle();
    expect(bridge.callsOf('anthropic_list_models')).toHaveLength(1);
    releases.shift()?.();
    await settle();
    expect(bridge.callsOf('anthropic_list_models')).toHaveLength(2);
    releases.shift()?.();
    await first;
    expect(bridge.callsOf('anthropic_list_models')).toHaveLength(2);
    expect(store.getState().loading).toBe(false);
  });

  it('asks nothing outside the desktop shell', async () => {
    const { bridge, store } = setup({ inShell: false });
    await store.getState().refresh();
    expect(bridge.calls).toEqual([]);
    expect(store.getState().source).toBe('built-in');
  });
});
