import { describe, expect, it } from 'vitest';
import {
  approvalAction,
  automationOf,
  consentBadge,
  consentFooter,
  formatDuration,
  freshTrigger,
  previewKey,
  runDuration,
  TEMPLATES,
  triggerSummary,
  visibleAutomations,
  webhookAddress,
  type Automation,
  type AutomationDefinition,
} from './automations';

describe('trigger summaries', () => {
  it.each([
    ['schedule with only a time', { type: 'schedule', config: { time: '09:00' } }, 'Every 1 hours at 09:00'],
    ['schedule without a time', { type: 'schedule', config: { interval: '15', unit: 'minutes' } }, 'Every 15 minutes'],
    ['weekly schedule', { type: 'schedule', config: { interval: '1', unit: 'weeks', day: 'monday', time: '08:00' } }, 'Every 1 weeks at 08:00'],
    ['a known event', { type: 'event', config: { event: 'new_lead' } }, 'New Lead Captured'],
    ['an unknown event value', { type: 'event', config: { event: 'invoice_paid' } }, 'invoice_paid'],
    ['an event not chosen', { type: 'event', config: {} }, 'Event'],
    ['a full threshold', { type: 'threshold', config: { metric: 'lead_score', operator: '>=', value: '80' } }, 'lead_score >= 80'],
    ['a threshold without a value', { type: 'threshold', config: { metric: 'visitors' } }, 'visitors > ?'],
    ['an empty threshold', { type: 'threshold', config: {} }, 'metric > ?'],
    ['a webhook', { type: 'webhook', config: { webhook_id: 'auto-1234abcd' } }, 'Webhook'],
  ])('%s', (_name, trigger, summary) => {
    expect(triggerSummary(trigger)).toBe(summary);
  });
});

describe('durations', () => {
  it.each([
    [950, '950ms'],
    [1500, '1.5s'],
    [999, '999ms'],
    [1000, '1.0s'],
    [61_250, '61.3s'],
  ])('%i ms is %s', (ms, shown) => {
    expect(formatDuration(ms)).toBe(shown);
  });

  it('a run reads its length from its times; an unfinished run has none', () => {
    expect(runDuration('2026-12-18T10:00:00.000Z', '2026-12-18T10:00:00.950Z')).toBe('950ms');
    expect(runDuration('2026-12-18T10:00:00.000Z', '2026-12-18T10:00:01.500Z')).toBe('1.5s');
    expect(runDuration('2026-12-18T10:00:00.000Z', null)).toBe('');
  });
});

function automation(id: string, site: string): Automation {
  return { id, name: id, description: '', enabled: true, site, trigger: { type: 'webhook', config: {} }, actions: [], run_count: 0, last_run: null };
}

describe('the site filter', () => {
  const list = [automation('shared', ''), automation('mine', 'acme.com'), automation('theirs', 'other.org')];
  it.each([
    ['acme.com', ['shared', 'mine']],
    ['other.org', ['shared', 'theirs']],
    [null, ['shared']],
  ])('with %s active', (domain, ids) => {
    expect(visibleAutomations(list, domain).map((a) => a.id)).toEqual(ids);
  });
});

describe('the consent badge', () => {
  it.each([
    [{ state: 'approved', reasons: [], asks_every_run: 0 }, { text: 'Approved to run on its own', tone: 'ok' }],
    [
      { state: 'needs_approval', reasons: ['Action 1 (create_entities on memory): edited', 'Action 2 (x on y): gone'], asks_every_run: 0 },
      { text: 'Needs your approval', tone: 'warn', tooltip: 'Action 1 (create_entities on memory): edited\nAction 2 (x on y): gone' },
    ],
    [{ state: 'not_needed', reasons: [], asks_every_run: 2 }, { text: 'Asks each run', tone: 'info' }],
    [{ state: 'not_needed', reasons: [], asks_every_run: 0 }, null],
  ])('%j', (status, badge) => {
    expect(consentBadge(status)).toEqual(badge);
  });
  it('no status yet shows no badge', () => expect(consentBadge(undefined)).toBeNull());
});

describe('the editor', () => {
  it('a webhook trigger gets its own id; every other type starts empty', () => {
    expect(freshTrigger('webhook', () => '0123abcd-ef45-4678-9abc-def012345678')).toEqual({ type: 'webhook', config: { webhook_id: 'auto-0123abcd' } });
    expect(freshTrigger('threshold', () => 'unused')).toEqual({ type: 'threshold', config: {} });
  });

  it('the webhook address is the platform address, the path and the id', () => {
    expect(webhookAddress('auto-0123abcd')).toBe('https://torvan.ai/api/webhooks/auto-0123abcd');
    expect(webhookAddress(undefined)).toBe('https://torvan.ai/api/webhooks/not-configured');
  });

  it('the preview key changes with any field and with the editing id', () => {
    const definition: AutomationDefinition = { name: 'a', description: '', enabled: true, site: '', trigger: { type: 'schedule', config: {} }, actions: [] };
    const key = previewKey(null, definition);
    expect(previewKey(null, { ...definition })).toBe(key);
    expect(previewKey('id-1', definition)).not.toBe(key);
    expect(previewKey(null, { ...definition, actions: [{ type: 'mcp_tool', config: { args: '{' } }] })).not.toBe(key);
  });

  it('the footer and the owner-check action in this system\'s words', () => {
    const words = { ask: 'your password', none: 'password' };
    expect(consentFooter(true, words)).toBe('Saving asks for your password. Any edit, or a change to an MCP server it uses, asks again; anything else it tries asks you first.');
    expect(consentFooter(false, words)).toBe('Nothing here changes anything on its own without asking, so saving needs no password.');
    expect(approvalAction('Nightly sync')).toBe('approve "Nightly sync" to run on its own');
  });

  it('MCP templates keep their arguments as JSON text that reads back to the listed values', () => {
    const slack = TEMPLATES.find((t) => t.name === 'Slack on New Lead (MCP)');
    expect(JSON.parse(String(slack?.actions[0]?.config.args))).toEqual({ channel: '#leads', text: 'New lead captured!' });
    expect(TEMPLATES.map((t) => t.name)).toHaveLength(6);
  });
});

describe('a listed automation', () => {
  it('keeps the fields it has and fills those it lacks', () => {
    expect(automationOf({ id: 'a1', name: 'N', trigger: { type: 'event', config: { event: 'site_down' } }, actions: [{ type: 'mcp_tool', config: { args: '{"x":1}' } }], run_count: 3 })).toEqual({
      id: 'a1',
      name: 'N',
      description: '',
      enabled: true,
      site: '',
      trigger: { type: 'event', config: { event: 'site_down' } },
      actions: [{ type: 'mcp_tool', config: { args: '{"x":1}' } }],
      run_count: 3,
      last_run: null,
    });
    expect(automationOf({ name: 'no id' })).toBeNull();
  });
});
