import { describe, expect, it } from 'vitest';
import { cardMetrics, changeText, comparisonRows, healthBar, impactTone, initials, insightMessage, lastInteractionText, portfolioBanner, serviceLabel, serviceLabels, summaryMetrics } from './clientView';

describe('relationship cards', () => {
  const opened = Date.UTC(2025, 2, 10, 12, 0);
  it.each([
    ['2025-03-09 00:00:00', '1d ago'], // 36 hours before the page opened
    ['2025-03-10 09:00:00', 'today'],
    ['2025-02-28T12:00:00+00:00', '10d ago'],
    [null, '—'],
    ['soon', '—'],
  ])('last interaction %j reads %j', (last, text) => {
    expect(lastInteractionText(last, opened)).toBe(text);
  });

  it.each([
    [1, 100, 'green'],
    [0.7, 70, 'green'],
    [0.4, 40, 'gold'],
    [0.399, 40, 'orange'],
    [0.2, 20, 'orange'],
    [0.19, 19, 'red'],
    [0, 0, 'red'],
  ])('health %d draws %d%% in %s', (score, percent, tone) => {
    expect(healthBar(score)).toEqual({ percent, tone });
  });

  it.each([
    ['Ada Lovelace', 'AL'],
    ['grace  brewster murray hopper', 'GB'],
    ['  émile ', 'É'],
    ['', '?'],
  ])('initials of %j are %j', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });
});

describe('client cards', () => {
  it('shows at most three metrics with their change', () => {
    const summary = { metrics: [{ label: 'Visits', value: '1,200', change: 5 }, { label: 'Leads', value: 7, change: -3.5 }, { label: 'Calls', value: '4', change: 0 }, { label: 'Fourth', value: '9', change: null }] };
    expect(summaryMetrics(summary).map((m) => `${m.label} ${m.value} ${changeText(m.change)}`)).toEqual(['Visits 1,200 ↑ 5%', 'Leads 7 ↓ 3.5%', 'Calls 4 — 0%']);
    expect(changeText(null)).toBe('');
    expect(summaryMetrics(null)).toEqual([]);
  });

  it.each([
    ['the active client', 'c1', 'c1', 1],
    ['a card that is not active, even with a summary loaded', 'c2', 'c1', 0],
    ['the active client while the summary is still the previous client\'s', 'c1', 'c1', 0, 'c0'],
  ])('%s', (_, client, active, shown, summaryOf = 'c1') => {
    const summary = { client: { id: summaryOf }, metrics: [{ label: 'Visits', value: '3', change: 1 }] };
    expect(cardMetrics(client, active, summary)).toHaveLength(shown);
  });
});

describe('insights', () => {
  it('names a service from the clients\' catalogues, else by its key', () => {
    const labels = serviceLabels([{ product_catalog: [{ slug: 'seo', name: 'Torvan SEO', color: '#123456' }] }, { product_catalog: 'broken' }]);
    expect(serviceLabel(labels, 'seo')).toEqual({ label: 'Torvan SEO', colour: '#123456' });
    expect(serviceLabel(labels, 'ads')).toEqual({ label: 'ads', colour: null });
  });

  it('sends its suggestion to the chat in one sentence', () => {
    expect(insightMessage('Torvan SEO', { title: 'Traffic dipped', suggested_action: 'Refresh the landing page' })).toBe('Regarding Torvan SEO — Traffic dipped: Refresh the landing page');
  });

  it.each([
    ['high', 'danger'],
    ['medium', 'warning'],
    ['urgent', 'warning'],
    ['low', 'success'],
  ])('impact %s is drawn on the %s tint', (impact, tone) => {
    expect(impactTone(impact)).toBe(tone);
  });
});

describe('comparison rows', () => {
  it('bars are shares of the largest value, never below 2 percent', () => {
    const rows = comparisonRows([{ client_name: 'Acme', leads: 40, leads_formatted: '40 leads', id: 1 }, { name: 'Beta', leads: '10' }, { value: 'n/a' }, { leads: 12345 }], 'leads');
    expect(rows.map((r) => [r.name, r.value, r.formatted, Math.round(r.width * 100) / 100])).toEqual([
      ['Acme', 40, '40 leads', 2],
      ['Beta', 10, '10', 2],
      ['Client 3', 0, '0', 2],
      ['Client 4', 12345, '12,345', 100],
    ]);
  });

  it('a single row of 0 still draws 2 percent', () => {
    expect(comparisonRows([{ client_name: 'Solo', leads: 0 }], 'leads')).toMatchObject([{ value: 0, width: 2 }]);
  });

  it('reads the generic value and formatted value when the metric has none', () => {
    expect(comparisonRows([{ name: 'A', value: 3, formatted_value: 'three' }, { name: 'B', value: 6 }], 'leads').map((r) => [r.formatted, r.width])).toEqual([
      ['three', 50],
      ['6', 100],
    ]);
  });
});

describe('portfolio banner', () => {
  it.each([
    [0, 0, false, { tone: 'neutral', title: 'Connect a client to begin', description: '0 client accounts · 0 cross-client insights available.', detail: 'Choose a client to establish the active workspace context.' }],
    [1, 1, true, { tone: 'ready', title: 'Your client portfolio is connected', description: '1 client account · 1 cross-client insight available.', detail: 'The active client drives dashboard metrics, reports, and product intelligence.' }],
  ] as const)('%d clients, %d insights', (clients, insights, active, expected) => {
    expect(portfolioBanner(clients, insights, active)).toEqual(expected);
  });
});
