import { describe, expect, it } from 'vitest';
import { activityMetric, attentionItems, badgeCount, dashboardWhen, engineMetric, greeting, mcpMetric, siteMetric, type AttentionInput } from './dashboard';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe('dashboardWhen', () => {
  it.each([
    [null, 'Not yet'],
    ['', 'Not yet'],
    ['yesterday-ish', 'Recently'],
    [ago(59_000), 'Just now'],
    [ago(59 * 60_000), '59m ago'],
    [ago(3 * 3_600_000), '3h ago'],
    [ago(24 * 3_600_000), 'Yesterday'],
    [ago(40 * 86_400_000), '40d ago'],
  ])('%j -> %s', (time, text) => {
    expect(dashboardWhen(time, NOW)).toBe(text);
  });
});

describe('attentionItems', () => {
  const all: AttentionInput = {
    servers: [
      { server_id: 'fs', name: 'Files', status: 'error', tool_count: 0, error: 'spawn failed' },
      { server_id: 'web', name: 'Web', status: 'running', tool_count: 3, error: null },
      { server_id: 'git', name: 'Git', status: 'error', tool_count: 0, error: null },
    ],
    alerts: [{ message: 'Leads dropped', product: 'forms', timestamp: ago(2 * 3_600_000), severity: 'critical' }],
    pendingApprovals: 2,
    failedTasks: 1,
    syncError: 'Session expired',
    now: NOW,
  };

  it('keeps the first four of six sources, in order', () => {
    const items = attentionItems(all);
    expect(items.map((i) => i.id)).toEqual(['mcp-fs', 'mcp-git', 'alert-0', 'approvals']);
    expect(items[1]?.description).toBe('The latest runtime health check did not complete successfully.');
    expect(items[2]).toMatchObject({ title: 'Leads dropped', description: 'forms reported this signal 2h ago.', tone: 'danger', route: '/intelligence' });
  });

  it('words each source with its count and route', () => {
    const items = attentionItems({ ...all, servers: [], alerts: [], pendingApprovals: 1, failedTasks: 3 });
    expect(items.map((i) => [i.title, i.route])).toEqual([
      ['1 action is waiting for approval', '/'],
      ['3 background tasks have failed', '/jobs'],
      ['The latest data sync did not finish', null],
    ]);
    expect(items[2]).toMatchObject({ id: 'sync-error', description: 'Session expired', action: 'Retry sync' });
  });

  it.each([
    ['critical', 'danger'],
    ['warning', 'warning'],
    ['info', 'info'],
    ['odd', 'info'],
  ])('an alert of severity %s is %s', (severity, tone) => {
    const [item] = attentionItems({ ...all, servers: [], alerts: [{ message: 'm', product: 'p', timestamp: '', severity }] });
    expect(item?.tone).toBe(tone);
  });

  it.each([
    [0, 0],
    [4, 4],
    [9, 9],
    [12, 9],
  ])('badge of %i shows %i', (count, shown) => {
    expect(badgeCount(count)).toBe(shown);
  });
});

describe('greeting', () => {
  it.each([
    [11, 'Ada', 'Good morning, Ada'],
    [12, '', 'Good afternoon, there'],
    [18, null, 'Good evening, there'],
  ])('%i h, %j', (hour, name, text) => {
    expect(greeting(hour, name)).toBe(text);
  });
});

describe('metrics', () => {
  it('active site', () => {
    expect(siteMetric({ domain: 'a.com', products: ['forms'] }, 2)).toMatchObject({ value: 'a.com', detail: '1 product connected' });
    expect(siteMetric(null, 2).value).toBe('No site selected');
    expect(siteMetric(null, 0)).toMatchObject({ value: 'No sites', detail: 'Choose a site to begin' });
  });

  it('activity from a form metric, else the feed count', () => {
    expect(activityMetric([], 0)).toEqual({ label: 'Recent activity', value: '0', detail: '0 recorded events' });
    const metric = { label: 'Form Submissions', value: 40, change: 12.5, period: 'last 7 days', product: 'forms' };
    expect(activityMetric([metric], 3)).toEqual({ label: 'Form Submissions', value: '40', detail: '+12.5% in last 7 days', positive: true });
    expect(activityMetric([{ ...metric, change: -4 }], 3)).toMatchObject({ detail: '-4% in last 7 days', positive: false });
    expect(activityMetric([{ ...metric, change: null }], 3).detail).toBe('3 recorded events');
  });

  it('MCP servers: unreadable, failing, enabled', () => {
    const servers = [
      { id: 'own', enabled: false, userUrl: false },
      { id: 'mine', enabled: true, userUrl: true },
      { id: 'off', enabled: false, userUrl: true },
    ];
    expect(mcpMetric(servers, null)).toEqual({ label: 'MCP servers', value: 'Unknown', detail: "Couldn't read server health" });
    const running = { server_id: 'own', name: 'Own', status: 'running', tool_count: 2, error: null };
    expect(mcpMetric(servers, { own: running })).toMatchObject({ value: '1 of 2', detail: '1 enabled' });
    expect(mcpMetric(servers, { own: running, mine: { ...running, server_id: 'mine', status: 'error' } }).detail).toBe('1 needs attention');
  });

  it.each([
    ['ollama', '', false, false, 'On-device', 'Default model, offline'],
    ['ollama', 'llama3', true, true, 'On-device', 'llama3, Code Mode on'],
    ['claude', 'sonnet', false, false, 'Claude CLI', 'sonnet'],
  ])('engine %s', (engine, model, codeMode, running, value, detail) => {
    expect(engineMetric(engine, model, codeMode, running)).toMatchObject({ value, detail });
  });
});
