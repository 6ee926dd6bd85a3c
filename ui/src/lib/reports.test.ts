import { describe, expect, it } from 'vitest';
import { buildReport, changeBar, changeText, productLabel, reportWhen, sortAlerts, toggleChip, type ReportInput, type ReportMetric } from './reports';

const metric = (label: string, change: number | null, product = 'forms'): ReportMetric => ({ label, value: 1, change, period: 'week', product });
const NOW = Date.parse('2026-03-10T12:00:00Z');

const input: ReportInput = {
  metrics: [metric('Visits', 5, 'seo'), metric('Leads', -20, 'forms'), metric('Calls', null, 'phone'), metric('Ads', 2, 'google_ads')],
  alerts: [
    { message: 'a', product: 'forms', timestamp: '', severity: 'info' },
    { message: 'b', product: 'seo', timestamp: '', severity: 'critical' },
    { message: 'c', product: 'phone', timestamp: '', severity: 'warning' },
  ],
  insights: [
    { id: '1', title: 'low', description: '', impact: 'low', category: 'action', product: 'crm', suggested_action: '' },
    { id: '2', title: 'high', description: '', impact: 'high', category: 'warning', product: 'forms', suggested_action: '' },
  ],
  activity: [
    { id: 'e1', occurred_at: '', summary: 's', product: 'forms', event_type: 'submit' },
    { id: 'e2', occurred_at: '', summary: 's', product: 'phone', event_type: 'call' },
  ],
  siteProducts: ['forms', 'seo'],
  product: null,
  sort: 'change',
};

describe('buildReport', () => {
  it('scopes to the active site and counts the cards', () => {
    const report = buildReport(input);
    expect(report.metrics.map((m) => m.label)).toEqual(['Leads', 'Visits']);
    expect(report.chips).toEqual(['seo', 'forms', 'crm']);
    expect(report.alerts.map((a) => a.message)).toEqual(['b', 'a']);
    expect(report.insights.map((i) => i.title)).toEqual(['high']);
    expect(report.activity.map((e) => e.id)).toEqual(['e1']);
    expect(report.cards).toEqual({ critical: 1, totalAlerts: 2, warnings: 0, highImpact: 1, allInsights: 2, allActivity: 2, scopedMetrics: 2 });
  });

  it('a site without products keeps everything in scope', () => {
    const report = buildReport({ ...input, siteProducts: [] });
    expect(report.metrics.map((m) => m.label)).toEqual(['Leads', 'Visits', 'Ads', 'Calls']);
    expect(report.alerts.map((a) => a.message)).toEqual(['b', 'c', 'a']);
    expect(report.activity).toHaveLength(2);
  });

  it('filters to one product and sorts A-Z', () => {
    const report = buildReport({ ...input, siteProducts: [], product: 'forms', sort: 'name' });
    expect(report.metrics.map((m) => m.label)).toEqual(['Leads']);
    expect(buildReport({ ...input, siteProducts: [], sort: 'name' }).metrics.map((m) => m.label)).toEqual(['Ads', 'Calls', 'Leads', 'Visits']);
  });
});

describe('chips, bars and orders', () => {
  it('a chip pressed twice clears the filter', () => {
    expect(toggleChip(null, 'seo')).toBe('seo');
    expect(toggleChip(toggleChip(null, 'seo'), 'seo')).toBeNull();
    expect(toggleChip('seo', 'forms')).toBe('forms');
  });

  it('"0%" with a 3 % bar; bars share the largest change', () => {
    const scoped = [metric('a', 0), metric('b', -50), metric('c', 25)];
    expect(changeText(0)).toBe('0%');
    expect(changeText(12)).toBe('+12%');
    expect(changeText(-3)).toBe('-3%');
    expect(changeBar(scoped[0] as ReportMetric, scoped)).toEqual({ width: 3, rising: true });
    expect(changeBar(scoped[1] as ReportMetric, scoped)).toEqual({ width: 100, rising: false });
    expect(changeBar(scoped[2] as ReportMetric, scoped)).toEqual({ width: 50, rising: true });
    expect(changeBar(metric('x', 0.5), [metric('x', 0.5)]).width).toBe(50);
  });

  it('equal severities keep their order', () => {
    const alerts = ['w1', 'c1', 'w2', 'x', 'c2', 'i1'].map((message) => ({
      message,
      product: 'p',
      timestamp: '',
      severity: { w: 'warning', c: 'critical', i: 'info', x: 'other' }[message[0] as 'w' | 'c' | 'i' | 'x'],
    }));
    expect(sortAlerts(alerts).map((a) => a.message)).toEqual(['c1', 'c2', 'w1', 'w2', 'i1', 'x']);
  });

  it('a product without a known label shows its id', () => {
    expect(productLabel('google_ads')).toBe('Google Ads');
    expect(productLabel('acme_widget')).toBe('acme_widget');
  });

  it.each([
    [NOW - 30_000, 'just now'],
    [NOW - 5 * 60_000, '5m ago'],
    [NOW - 29 * 86_400_000, '29d ago'],
    [Date.parse('2026-01-05T12:00:00Z'), 'Jan 5'],
  ])('activity at %i reads %s', (time, text) => {
    expect(reportWhen(new Date(time).toISOString(), NOW)).toBe(text);
  });
});
