import { afterEach, describe, expect, it, vi } from 'vitest';
import { ScriptedBridge } from '../testing/scriptedBridge';
import { createRelationshipStore } from './relationships';

const SCORE = { contact_id: 'k1', contact_name: 'Ada Lovelace', client_id: '', health_score: 0.4, decay_rate: 0.05, interaction_count_30d: 2, interaction_count_90d: 5, trend: 'stable', last_interaction: '2025-03-05 10:00:00', suggested_action: null };

afterEach(() => vi.restoreAllMocks());

describe('the relationship store', () => {
  it('a check recomputes in the back end and reads the scores again', async () => {
    const bridge = new ScriptedBridge();
    const store = createRelationshipStore(bridge.deps());
    bridge.once('get_relationship_health', []).on('run_relationship_check', []).on('get_relationship_health', [SCORE]);
    await store.getState().fetchHealth();
    expect(store.getState().scores).toEqual([]);
    const checking = store.getState().runCheck();
    expect(store.getState().isChecking).toBe(true);
    await checking;
    expect(bridge.calls.map((c) => c.command)).toEqual(['get_relationship_health', 'run_relationship_check', 'get_relationship_health']);
    expect(store.getState()).toMatchObject({ isChecking: false, isLoading: false, error: null, scores: [{ contact_name: 'Ada Lovelace', health_score: 0.4 }] });
  });

  it('failures reach the console only and keep the last scores', async () => {
    const bridge = new ScriptedBridge();
    const store = createRelationshipStore(bridge.deps());
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.once('get_relationship_health', [SCORE]).on('get_relationship_health', ScriptedBridge.fail('poisoned lock: another task failed inside')).on('run_relationship_check', ScriptedBridge.fail('no database'));
    await store.getState().fetchHealth();
    await store.getState().fetchHealth();
    await store.getState().runCheck();
    expect(store.getState().scores).toHaveLength(1);
    expect(store.getState().error).toBe('poisoned lock: another task failed inside');
    expect(logged.mock.calls.map((c) => c[0])).toEqual(['[relationships] fetchHealth failed:', '[relationships] runCheck failed:']);
  });
});
