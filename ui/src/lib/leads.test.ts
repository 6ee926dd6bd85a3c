import { describe, expect, it } from 'vitest';
import { estimatedValue, filterLeads, leadBanner, leadFigures, leadOf, leadsOfSite, pipelineColumns, type Lead } from './leads';

function lead(id: string, extra: Partial<Lead> = {}): Lead {
  return leadOf({ id, name: `Lead ${id}`, email: `${id}@example.com`, status: 'new', score: 50, value: 100, created_at: '2025-03-05 10:00:00', ...extra });
}

describe('lead figures', () => {
  it('counts exact statuses, sums values and rounds the mean score', () => {
    const leads = [lead('a', { status: 'new', score: 1, value: 1000 }), lead('b', { status: 'won', score: 2, value: 250.5 }), lead('c', { status: 'New', score: 2, value: 0 })];
    expect(leadFigures(leads)).toEqual({ total: 3, new_count: 1, contacted: 0, qualified: 0, won: 1, lost: 0, total_value: 1250.5, avg_score: 2 });
    expect(leadFigures([])).toMatchObject({ total: 0, total_value: 0, avg_score: 0 });
  });

  it('with a site active, another site\'s lead counts nowhere and a lead without a site everywhere', () => {
    const leads = [lead('mine', { site: 'acme.com' }), lead('other', { site: 'beta.io', status: 'won' }), lead('none', { status: 'qualified' }), lead('caps', { site: 'WWW.Acme.com' })];
    const shown = leadsOfSite(leads, 'acme.com');
    expect(shown.map((l) => l.id)).toEqual(['mine', 'none', 'caps']);
    expect(leadFigures(shown)).toMatchObject({ total: 3, won: 0, qualified: 1, new_count: 2 });
    expect(leadsOfSite(leads, null)).toHaveLength(4);
  });

  it('reads a lead with absent or wrongly typed fields as empty', () => {
    expect(leadOf({ id: 7, score: 'high', value: null, site: '' })).toMatchObject({ id: '7', name: '', score: 0, value: 0, site: null, company: '' });
  });
});

describe('status filter and search', () => {
  const leads = [
    lead('1', { name: 'Ada Lovelace', company: 'Analytical Engines Ltd' }),
    lead('2', { name: 'Grace Hopper', company: '', status: 'contacted' }),
    lead('3', { name: 'Alan', email: 'turing@bletchley.uk', company: 'GCHQ', status: 'New' }),
  ];
  it.each([
    ['all', '', ['1', '2', '3']],
    ['all', 'ENGINES', ['1']],
    ['all', 'grace', ['2']],
    ['all', 'bletchley', ['3']],
    ['all', '  hopper ', ['2']],
    ['new', '', ['1']],
    ['contacted', 'ada', []],
  ] as const)('filter %s, search %j', (filter, search, ids) => {
    expect(filterLeads(leads, filter, search).map((l) => l.id)).toEqual(ids);
  });
});

describe('the add form\'s value', () => {
  it.each([
    ['1500', 1500],
    [' 12.5 ', 12.5],
    ['abc', 0],
    ['1e999', 0],
    ['', 0],
    ['12abc', 0],
  ])('%j is sent as %d', (typed, sent) => {
    expect(estimatedValue(typed)).toBe(sent);
  });
});

describe('pipeline and banner', () => {
  it('columns take the share of the shown leads, at least 4 percent', () => {
    const leads = [...Array.from({ length: 30 }, (_, i) => lead(`n${i}`)), lead('w', { status: 'won' })];
    const columns = pipelineColumns(leads);
    expect(columns.map((c) => c.count)).toEqual([30, 0, 0, 0, 1, 0]);
    expect(columns[0]?.height).toBeCloseTo((30 / 31) * 100);
    expect(columns[4]?.height).toBe(4);
    expect(columns[1]?.height).toBe(4);
  });

  it.each([
    [[], null, { tone: 'neutral', title: 'No leads are in this pipeline yet', description: '0 total leads · 0 won · 0 at proposal.', detail: 'Showing the combined pipeline across available sites.' }],
    [[lead('a'), lead('b', { status: 'qualified' }), lead('c', { status: 'proposal' })], 'acme.com', { tone: 'attention', title: '2 leads need a next step', description: '3 total leads · 0 won · 1 at proposal.', detail: 'Showing the pipeline associated with acme.com.' }],
    [[lead('a', { status: 'won' })], null, { tone: 'ready', title: '0 leads need a next step', description: '1 total leads · 1 won · 0 at proposal.' }],
  ] as const)('banner %#', (leads, site, expected) => {
    expect(leadBanner(leads, leadFigures(leads), site)).toMatchObject(expected);
  });
});
