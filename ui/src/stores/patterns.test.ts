import { afterEach, describe, expect, it, vi } from 'vitest';
import { ScriptedBridge } from '../testing/scriptedBridge';
import { createPatternStore, PATTERNS_EVENT } from './patterns';

const PATTERN = { id: 'tue-proposals', pattern_type: 'timing', title: 'Tuesday proposals', description: 'd', confidence: 0.8, impact_score: 0.45, times_confirmed: 1, suggested_action: null };

function harness(inShell = true) {
  const bridge = new ScriptedBridge();
  const store = createPatternStore({ ...bridge.deps(), inShell: () => inShell });
  return { bridge, store };
}

afterEach(() => vi.restoreAllMocks());

describe('the pattern store', () => {
  it('an announcement replaces the list without a read, and is heard once however often the store is used', async () => {
    const { bridge, store } = harness();
    bridge.on('get_business_patterns', [PATTERN]).on('get_interaction_stats', { total: 12, days: 30 });
    await store.getState().fetchPatterns();
    await store.getState().fetchStats();
    await store.getState().fetchPatterns();
    bridge.emit(PATTERNS_EVENT, { count: 1, patterns: [{ ...PATTERN, id: 'fresh', title: 'Fresh' }] });
    expect(store.getState().patterns.map((p) => p.id)).toEqual(['fresh']);
    expect(bridge.callsOf('get_business_patterns')).toHaveLength(2);
    expect(bridge.callsOf('get_interaction_stats')).toEqual([{ days: 30 }]);
    expect(store.getState().stats).toEqual({ total: 12, days: 30 });
  });

  it('dismissing removes the pattern after the back end agreed, and keeps it when it refused', async () => {
    const { bridge, store } = harness();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.on('get_business_patterns', [PATTERN, { ...PATTERN, id: 'other' }]).once('dismiss_pattern', ScriptedBridge.fail('database is locked')).on('dismiss_pattern', null);
    await store.getState().fetchPatterns();
    await store.getState().dismissPattern('other');
    expect(store.getState().patterns).toHaveLength(2);
    expect(logged.mock.calls[0]?.[0]).toBe('[patternMining] dismiss failed:');
    await store.getState().dismissPattern('other');
    expect(store.getState().patterns.map((p) => p.id)).toEqual(['tue-proposals']);
    expect(bridge.callsOf('dismiss_pattern')).toEqual([{ patternId: 'other' }, { patternId: 'other' }]);
  });

  it('outside the application a dismissal is only local and nothing is heard', async () => {
    const { bridge, store } = harness(false);
    store.setState({ patterns: [{ ...PATTERN, suggested_action: null }] });
    await store.getState().dismissPattern('tue-proposals');
    expect(store.getState().patterns).toEqual([]);
    expect(bridge.calls).toEqual([]);
    store.getState().listenOnce();
    bridge.emit(PATTERNS_EVENT, { patterns: [PATTERN] });
    expect(store.getState().patterns).toEqual([]);
  });

  it('an analysis replaces the list; a failed one keeps it and is logged', async () => {
    const { bridge, store } = harness();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.once('run_pattern_analysis_cmd', [PATTERN]).on('run_pattern_analysis_cmd', ScriptedBridge.fail('No cloud API key configured for pattern analysis'));
    await store.getState().runAnalysis();
    expect(store.getState()).toMatchObject({ loaded: true, isAnalyzing: false, patterns: [{ id: 'tue-proposals' }] });
    await store.getState().runAnalysis();
    expect(store.getState().patterns).toHaveLength(1);
    expect(logged.mock.calls[0]?.[0]).toBe('[patternMining] analysis failed:');
  });

  it('a failed read keeps its text and says nothing about patterns', async () => {
    const { store } = harness();
    await store.getState().fetchPatterns();
    expect(store.getState()).toMatchObject({ loaded: false, error: 'get_business_patterns is not available yet.', isLoading: false });
  });
});
