import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createWebhookStore } from './webhooks';

const hook = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id, direction: 'outgoing', url: 'http://127.0.0.1:1/h', secret: 'f'.repeat(32), events: ['*'], headers: {}, enabled: true, created_at: '', updated_at: '', ...extra });

function harness() {
  const bridge = new ScriptedBridge();
  const store = createWebhookStore({ invoke: bridge.invoke, listen: bridge.listen });
  return { bridge, store };
}

describe('the webhook store', () => {
  it('puts a new webhook first, and a deleted one goes with its deliveries', async () => {
    const { bridge, store } = harness();
    bridge.on('webhook_list', [hook('old')]).on('webhook_create', hook('new')).on('webhook_delete', null).on('webhook_deliveries', [{ id: 'd1', webhook_id: 'new', status: 'success' }]);
    await store.getState().fetchWebhooks();
    await store.getState().createWebhook({ name: 'new', direction: 'outgoing', url: 'http://127.0.0.1:1/h', events: ['*'], headers: {} });
    expect(store.getState().webhooks.map((h) => h.id)).toEqual(['new', 'old']);
    await store.getState().fetchDeliveries('new');
    expect(bridge.calls.at(-1)).toEqual({ command: 'webhook_deliveries', args: { webhookId: 'new', limit: 50 } });
    await store.getState().deleteWebhook('new');
    expect(store.getState().webhooks.map((h) => h.id)).toEqual(['old']);
    expect(store.getState().deliveries).toEqual({});
  });

  it('a failed test answers the back end’s sentence, not success', async () => {
    const { bridge, store } = harness();
    bridge.once('webhook_test', ScriptedBridge.fail('Test webhook failed with HTTP status 500')).on('webhook_test', 'Test webhook sent');
    expect(await store.getState().testWebhook('a')).toEqual({ ok: false, message: 'Test webhook failed with HTTP status 500' });
    expect(await store.getState().testWebhook('a')).toEqual({ ok: true, message: 'Test webhook sent' });
  });

  it('a failed list read keeps the list; the first one that fails says why', async () => {
    const { bridge, store } = harness();
    bridge.once('webhook_list', ScriptedBridge.fail('database locked'));
    await store.getState().fetchWebhooks();
    expect(store.getState()).toMatchObject({ read: 'failed', readError: 'database locked', isLoading: false });
    bridge.once('webhook_list', [hook('a')]).once('webhook_list', ScriptedBridge.fail('again'));
    await store.getState().fetchWebhooks();
    await store.getState().fetchWebhooks();
    expect(store.getState()).toMatchObject({ read: 'ready', webhooks: [expect.objectContaining({ id: 'a' })] });
  });

  it('follows the three events while listening, and stops after', async () => {
    const { bridge, store } = harness();
    bridge.on('webhook_list', [hook('a'), hook('b', { direction: 'incoming' })]).on('webhook_deliveries', (args) => [{ id: `d-${String(args.webhookId)}`, webhook_id: args.webhookId, status: 'failed' }]);
    const off = store.getState().startListening();
    // A delivery of a hook that no card has opened still loads its log.
    bridge.emit('webhook-delivery', { webhook_id: 'a', delivery_id: 'x', status: 'failed', status_code: 500 });
    bridge.emit('webhook-listener-status', { running: true, port: 9876 });
    bridge.emit('webhook-received', { webhook_id: 'b', webhook_name: 'b', delivery_id: 'y', payload: {} });
    await settle();
    expect(store.getState().deliveries.a?.[0]?.status).toBe('failed');
    expect(store.getState().deliveries.b?.[0]?.id).toBe('d-b');
    expect(store.getState().listenerStatus).toEqual({ running: true, port: 9876 });
    expect(store.getState().webhooks).toHaveLength(2);
    off();
    bridge.emit('webhook-listener-status', { running: false, port: 0 });
    expect(store.getState().listenerStatus.running).toBe(true);
  });
});
