import { describe, expect, it } from 'vitest';
import { addHeader, canCreate, createArgs, emptyForm, eventLabel, listenerPort, relayAddress, toggleEvent, webhookBanner, type Delivery, type Webhook } from './webhooks';

describe('the trigger events of a new webhook', () => {
  it.each([
    { name: 'a single event is added', events: [], press: 'lead.created', after: ['lead.created'] },
    { name: 'a single event is removed', events: ['lead.created', 'sync.completed'], press: 'lead.created', after: ['sync.completed'] },
    { name: '"All Events" replaces single events', events: ['lead.created', 'sync.completed'], press: '*', after: ['*'] },
    { name: '"All Events" again clears them', events: ['*'], press: '*', after: [] },
    { name: 'a single event replaces "All Events"', events: ['*'], press: 'chat.message', after: ['chat.message'] },
  ])('$name', ({ events, press, after }) => {
    expect(toggleEvent(events, press)).toEqual(after);
  });

  it('labels the known events and shows others as they are', () => {
    expect(['sync.completed', 'approval.completed', '*', 'test'].map(eventLabel)).toEqual(['Sync Complete', 'Approval Done', 'All Events', 'test']);
  });
});

describe('the custom headers', () => {
  it('a header added twice keeps the last value; a blank name adds nothing; the value stays as typed', () => {
    let headers = addHeader({}, ' X-Team ', 'red');
    headers = addHeader(headers, 'X-Team', ' blue ');
    headers = addHeader(headers, '   ', 'ignored');
    expect(headers).toEqual({ 'X-Team': ' blue ' });
  });
});

describe('the listener port', () => {
  it.each([
    ['', 9876],
    ['0', 9876],
    ['8080', 8080],
    ['80a81', 8081],
  ])('%j starts on %d', (field, port) => {
    expect(listenerPort(field)).toBe(port);
  });
});

describe('the new-webhook form', () => {
  it('an outgoing webhook needs a name and an address; an incoming one sends no address', () => {
    const form = { ...emptyForm(), name: ' Zapier ', url: ' https://hooks.example/a ', events: ['*'] };
    expect(canCreate({ ...form, url: ' ' })).toBe(false);
    expect(canCreate({ ...form, name: ' ' })).toBe(false);
    expect(createArgs(form)).toEqual({ name: 'Zapier', direction: 'outgoing', url: 'https://hooks.example/a', events: ['*'], headers: {} });
    const incoming = { ...form, direction: 'incoming' as const, url: '' };
    expect(canCreate(incoming)).toBe(true);
    expect(createArgs({ ...incoming, url: 'left over' }).url).toBe('');
  });

  it('shows the relay address of an incoming webhook', () => {
    expect(relayAddress('https://torvan.example/', 'abc')).toBe('https://torvan.example/api/qir/relay/webhook/abc (routed via secure relay)');
  });
});

const hook = (id: string, direction: string, enabled: boolean): Webhook => ({ id, name: id, direction, url: '', secret: 's', events: [], headers: {}, enabled, created_at: '', updated_at: '' });
const delivery = (id: string, status: string): Delivery => ({ id, webhook_id: 'a', event: 'test', direction: 'outgoing', payload: '{}', status, status_code: 200, response_body: null, attempts: 1, created_at: '', completed_at: null });

describe('the Webhooks banner', () => {
  const stopped = { running: false, port: 0 };
  it.each([
    { name: 'no webhooks', hooks: [], deliveries: {}, tone: 'neutral', title: 'Create a webhook when an external service needs QIR events', detail: /Signing secrets/ },
    { name: 'an enabled hook', hooks: [hook('a', 'outgoing', true)], deliveries: { a: [delivery('1', 'success')] }, tone: 'ready', title: 'Webhook routing is configured', detail: /Signing secrets/ },
    { name: 'only disabled hooks', hooks: [hook('a', 'incoming', false)], deliveries: {}, tone: 'neutral', title: 'Webhook routing is configured', detail: /Incoming listener is stopped\./ },
    { name: 'a failed delivery', hooks: [hook('a', 'outgoing', true)], deliveries: { a: [delivery('1', 'success'), delivery('2', 'failed')] }, tone: 'attention', title: 'A webhook delivery needs review', detail: /Signing/ },
  ])('$name', ({ hooks, deliveries, tone, title, detail }) => {
    const banner = webhookBanner(hooks, deliveries, stopped);
    expect(banner).toMatchObject({ tone, title });
    expect(banner.detail).toMatch(detail);
  });

  it('counts what it says', () => {
    const banner = webhookBanner([hook('a', 'outgoing', true), hook('b', 'incoming', true), hook('c', 'incoming', false)], { a: [delivery('1', 'success')], b: [delivery('2', 'success')] }, { running: true, port: 9876 });
    expect(banner.description).toBe('2 active · 1 outgoing · 2 incoming · 2 loaded deliveries.');
    expect(banner.detail).toBe('Incoming listener is running.');
  });
});
