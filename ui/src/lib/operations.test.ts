import { describe, expect, it } from 'vitest';
import { cognitiveChip, distinctApps, monitorAlertsFromHistory, panelWhen, pushMonitorAlert, rewindSummary, timeLeft, type TimelineEntry } from './operations';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const at = (ms: number) => new Date(NOW + ms).toISOString();

describe('panelWhen', () => {
  it.each([
    [at(-59_000), 'Just now'],
    [at(-59 * 60_000), '59m ago'],
    [at(-86_400_000), '1d ago'],
    [at(-40 * 86_400_000), '40d ago'],
    ['garbled', 'Just now'],
  ])('%s -> %s', (time, text) => {
    expect(panelWhen(time, NOW)).toBe(text);
  });
});

describe('timeLeft', () => {
  it.each([
    [at(59 * 60_000 + 30_000), '59m left'],
    [at(61 * 60_000 + 30_000), '1h 1m left'],
    [at(0), 'expired'],
    [at(-5_000), 'expired'],
    [null, 'expired'],
  ])('%s -> %s', (expires, text) => {
    expect(timeLeft(expires, NOW)).toBe(text);
  });
});

describe('monitor alerts', () => {
  it('turns every anomaly of every row into one alert', () => {
    const rows = [
      { platform: 'google_ads', timestamp: 't1', anomalies: [{ severity: 'critical', metric: 'cpc', description: 'up', suggested_action: 'pause' }, { metric: 'ctr' }] },
      { platform: 'meta', timestamp: 't2', anomalies: [] },
    ];
    expect(monitorAlertsFromHistory(rows)).toEqual([
      { platform: 'google_ads', timestamp: 't1', severity: 'critical', metric: 'cpc', description: 'up', suggestedAction: 'pause' },
      { platform: 'google_ads', timestamp: 't1', severity: 'info', metric: 'ctr', description: '', suggestedAction: '' },
    ]);
    expect(monitorAlertsFromHistory(null)).toEqual([]);
  });

  it('a 21st alert drops the oldest', () => {
    let list = pushMonitorAlert([], { platform: 'p', metric: 'm0', severity: 'info' });
    for (let i = 1; i <= 20; i++) list = pushMonitorAlert(list, { platform: 'p', metric: `m${i}`, severity: 'warning' });
    expect(list).toHaveLength(20);
    expect(list[0]?.metric).toBe('m20');
    expect(list.map((a) => a.metric)).not.toContain('m0');
  });
});

describe('cognitiveChip', () => {
  it.each([
    [{ state: 'flow', confidence: 0.39 }, null],
    [{ state: 'flow', confidence: 0.4 }, { state: 'flow', label: 'Flow', icon: '⚡', percent: 40 }],
    [{ state: 'focused', confidence: Number.NaN }, null],
    [{ state: 'dreamy', confidence: 0.9 }, { state: 'normal', label: 'Normal', icon: '●', percent: 90 }],
    [null, null],
  ])('%j', (reading, chip) => {
    expect(cognitiveChip(reading)).toEqual(chip);
  });
});

describe('rewindSummary', () => {
  const day = (apps: string[], extra: Partial<TimelineEntry> = {}): TimelineEntry[] =>
    apps.map((app, i) => ({ id: i, timestamp: at(i * 60_000), active_app: app, ...extra }));

  it('130 snapshots are 2h 10m recorded', () => {
    expect(rewindSummary(day(Array(130).fill('Code')), false).recorded).toBe('2h 10m recorded');
    expect(rewindSummary(day(Array(130).fill('Code')), false).apps).toEqual([{ app: 'Code', minutes: 130, text: '2h 10m' }]);
  });

  it.each(['unknown', 'Unknown'])('"..." and empty apps count under the app before them; %j is untracked', (unknown) => {
    const entries = day(['Mail', '...', '', 'Code', ...Array<string>(6).fill(unknown)]);
    const summary = rewindSummary(entries, false);
    expect(summary.apps.map((a) => [a.app, a.minutes])).toEqual([
      ['Mail', 3],
      ['Code', 1],
    ]);
    expect(summary.untracked).toBe('6m untracked');
    expect(distinctApps(entries)).toBe(2);
  });

  it('shows three apps and "+{n} more" until expanded', () => {
    const entries = day(['A', 'A', 'A', 'A', 'B', 'B', 'B', 'C', 'C', 'D', 'E']);
    expect(distinctApps(entries)).toBe(5);
    const collapsed = rewindSummary(entries, false);
    expect(collapsed.apps.map((a) => a.app)).toEqual(['A', 'B', 'C']);
    expect(collapsed.more).toBe(2);
    expect(rewindSummary(entries, true).more).toBe(0);
    expect(collapsed.untracked).toBeNull();
  });

  it('the commonest state other than normal, and the largest task and approval counts', () => {
    const entries = [
      ...day(['A', 'A'], { cognitive_state: 'focused', task_count: 1, approval_count: 0 }),
      ...day(['A', 'A', 'A'], { cognitive_state: null, task_count: 2, approval_count: 1 }),
    ];
    const summary = rewindSummary(entries, false);
    expect(summary.mostly).toBe('mostly focused (2m)');
    expect(summary.tasks).toBe('up to 2 tasks running');
    expect(summary.approvals).toBe('1 approval waited');
    expect(rewindSummary(day(['A']), false)).toMatchObject({ mostly: null, tasks: null, approvals: null });
  });
});
