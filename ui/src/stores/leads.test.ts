import { afterEach, describe, expect, it, vi } from 'vitest';
import { leadFigures } from '../lib/leads';
import { ScriptedBridge } from '../testing/scriptedBridge';
import { createLeadStore } from './leads';

const LEADS = [
  { id: 'l1', name: 'Ada', status: 'new', score: 80, value: 1000, created_at: '2025-03-05 10:00:00' },
  { id: 'l2', name: 'Bo', status: 'qualified', score: 40, value: 500, created_at: '2025-03-04 10:00:00' },
];

function harness() {
  const bridge = new ScriptedBridge();
  const store = createLeadStore(bridge.deps(), () => Date.UTC(2026, 0, 2, 3, 4, 5));
  return { bridge, store };
}

afterEach(() => vi.restoreAllMocks());

describe('the leads store', () => {
  it('a status change moves the figures at once, with no new read', async () => {
    const { bridge, store } = harness();
    bridge.on('get_leads', { leads: LEADS, stats: { total: 2, new_count: 1 } }).on('update_lead_status', null);
    await store.getState().fetchLeads('c1');
    expect(store.getState().stats).toMatchObject({ total: 2, new_count: 1, won: 0 });
    await store.getState().updateLeadStatus('l1', 'won');
    expect(bridge.callsOf('update_lead_status')).toEqual([{ leadId: 'l1', status: 'won' }]);
    expect(bridge.callsOf('get_leads')).toHaveLength(1);
    expect(store.getState().leads[0]).toMatchObject({ id: 'l1', status: 'won', updated_at: '2026-01-02T03:04:05.000Z' });
    expect(store.getState().stats).toEqual(leadFigures(store.getState().leads));
    expect(store.getState().stats).toMatchObject({ new_count: 0, won: 1 });
  });

  it('a created lead comes first and is counted', async () => {
    const { bridge, store } = harness();
    bridge.on('get_leads', { leads: LEADS, stats: {} }).on('create_lead', (args) => ({ ...JSON.parse(String(args.data)), id: 'new-1', status: 'new', created_at: '2026-01-02T00:00:00+00:00' }));
    await store.getState().fetchLeads('c1');
    await store.getState().createLead({ name: 'Cy', email: 'cy@example.com', phone: '', company: 'Cy Co', source: 'referral', value: 0 });
    expect(JSON.parse(String(bridge.callsOf('create_lead')[0]?.data))).toEqual({ name: 'Cy', email: 'cy@example.com', phone: '', company: 'Cy Co', source: 'referral', value: 0 });
    expect(store.getState().leads.map((l) => l.id)).toEqual(['new-1', 'l1', 'l2']);
    expect(store.getState().stats).toMatchObject({ total: 3, new_count: 2 });
  });

  it('a failed read empties the list and keeps its text; failed changes leave the list as it was', async () => {
    const { bridge, store } = harness();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.once('get_leads', { leads: LEADS, stats: {} }).once('get_leads', ScriptedBridge.fail('DB lock error: poisoned'));
    await store.getState().fetchLeads('c1');
    bridge.on('update_lead_status', ScriptedBridge.fail('database is locked')).on('create_lead', ScriptedBridge.fail('database is locked'));
    await store.getState().updateLeadStatus('l1', 'won');
    await store.getState().createLead({ name: 'X', email: '', phone: '', company: '', source: 'manual', value: 0 });
    expect(store.getState().leads.map((l) => [l.id, l.status])).toEqual([
      ['l1', 'new'],
      ['l2', 'qualified'],
    ]);
    expect(logged.mock.calls.map((c) => c[0])).toEqual(['Failed to update lead status:', 'Failed to create lead:']);
    await store.getState().fetchLeads('c1');
    expect(store.getState()).toMatchObject({ leads: [], stats: null, error: 'DB lock error: poisoned', isLoading: false });
  });

  it('only the latest read lands: a slow answer for the previous client is dropped', async () => {
    const { bridge, store } = harness();
    let release: (v: unknown) => void = () => {};
    bridge.once('get_leads', () => new Promise((done) => (release = done))).once('get_leads', { leads: [LEADS[1]], stats: {} });
    const slow = store.getState().fetchLeads('c1');
    await store.getState().fetchLeads('c2');
    release({ leads: LEADS, stats: {} });
    await slow;
    expect(store.getState()).toMatchObject({ loadedFor: 'c2', isLoading: false });
    expect(store.getState().leads.map((l) => l.id)).toEqual(['l2']);
  });

  it('a build without the lead commands is a not-available read, not an empty pipeline', async () => {
    const { store } = harness();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.getState().fetchLeads('c1');
    expect(store.getState().error).toBe('get_leads is not available yet.');
    expect(logged).not.toHaveBeenCalled();
  });
});
