// What the Webhooks tab shows of the back end's webhook tables: the hooks, each one's recent
// deliveries, the event catalogue and the inbound listener. The back end holds the data; this
// store keeps the copy the tab reads and follows the three webhook events while the tab is open.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { errorText, type Unlisten } from '../platform/bridge';
import {
  readDelivery,
  readListenerStatus,
  readWebhook,
  type Delivery,
  type ListenerStatus,
  type Webhook,
  type WebhookEvent,
} from '../lib/webhooks';

export const DELIVERY_LIMIT = 50;

export interface NewWebhook {
  name: string;
  direction: string;
  url: string;
  events: string[];
  headers: Record<string, string>;
}

export interface WebhookState {
  webhooks: Webhook[];
  deliveries: Record<string, Delivery[]>;
  events: WebhookEvent[];
  listenerStatus: ListenerStatus;
  isLoading: boolean;
  /** Where the first list read stands; its failure's text when it failed. */
  read: 'idle' | 'loading' | 'ready' | 'failed';
  readError: string | null;
  fetchWebhooks: () => Promise<void>;
  /** The new webhook, put first; null when the back end refused (the text in `error`). */
  createWebhook: (data: NewWebhook) => Promise<{ webhook: Webhook | null; error: string | null }>;
  deleteWebhook: (id: string) => Promise<string | null>;
  toggleWebhook: (id: string) => Promise<string | null>;
  /** The back end's answer, or its failure sentence. */
  testWebhook: (id: string) => Promise<{ ok: boolean; message: string }>;
  fetchDeliveries: (id: string) => Promise<void>;
  fetchEvents: () => Promise<void>;
  startListener: (port: number) => Promise<string | null>;
  stopListener: () => Promise<string | null>;
  fetchListenerStatus: () => Promise<void>;
  /** Follows the webhook events; the returned function stops that. */
  startListening: () => Unlisten;
}

export type WebhookDeps = Pick<BridgeDeps, 'invoke' | 'listen'>;

const failureOf = async (call: () => Promise<unknown>): Promise<string | null> => {
  try {
    await call();
    return null;
  } catch (error) {
    return errorText(error);
  }
};

export function createWebhookStore(deps: WebhookDeps): StoreApi<WebhookState> {
  return createStore<WebhookState>()((set, get) => ({
    webhooks: [],
    deliveries: {},
    events: [],
    listenerStatus: { running: false, port: 0 },
    isLoading: false,
    read: 'idle',
    readError: null,

    fetchWebhooks: async () => {
      set({ isLoading: true, ...(get().read === 'ready' ? {} : { read: 'loading' as const }) });
      try {
        const answer = await deps.invoke<unknown>('webhook_list');
        const webhooks = Array.isArray(answer) ? answer.map(readWebhook).filter((hook): hook is Webhook => hook !== null) : get().webhooks;
        set({ webhooks, read: 'ready', readError: null });
      } catch (error) {
        // The list shown stays as it was; only a first read that failed has nothing to show.
        if (get().read !== 'ready') set({ read: 'failed', readError: errorText(error) });
      } finally {
        set({ isLoading: false });
      }
    },

    createWebhook: async (data) => {
      try {
        const webhook = readWebhook(await deps.invoke<unknown>('webhook_create', { ...data }));
        if (webhook) set({ webhooks: [webhook, ...get().webhooks.filter((hook) => hook.id !== webhook.id)] });
        return { webhook, error: webhook ? null : 'The webhook was created, but its record could not be read.' };
      } catch (error) {
        return { webhook: null, error: errorText(error) };
      }
    },

    deleteWebhook: async (id) => {
      const failed = await failureOf(() => deps.invoke('webhook_delete', { id }));
      if (failed === null) {
        const deliveries = { ...get().deliveries };
        delete deliveries[id];
        set({ webhooks: get().webhooks.filter((hook) => hook.id !== id), deliveries });
      }
      return failed;
    },

    toggleWebhook: async (id) => {
      const failed = await failureOf(() => deps.invoke('webhook_toggle', { id }));
      if (failed === null) set({ webhooks: get().webhooks.map((hook) => (hook.id === id ? { ...hook, enabled: !hook.enabled } : hook)) });
      return failed;
    },

    testWebhook: async (id) => {
      try {
        const answer = await deps.invoke<unknown>('webhook_test', { id });
        return { ok: true, message: typeof answer === 'string' ? answer : 'Test webhook sent' };
      } catch (error) {
        return { ok: false, message: errorText(error) };
      }
    },

    fetchDeliveries: async (id) => {
      try {
        const answer = await deps.invoke<unknown>('webhook_deliveries', { webhookId: id, limit: DELIVERY_LIMIT });
        if (!Array.isArray(answer)) return;
        set({ deliveries: { ...get().deliveries, [id]: answer.map(readDelivery).filter((row): row is Delivery => row !== null) } });
      } catch {
        // The deliveries shown stay as they were.
      }
    },

    fetchEvents: async () => {
      try {
        const answer = await deps.invoke<unknown>('webhook_events');
        if (Array.isArray(answer)) {
          set({
            events: answer
              .filter((row): row is { id: string; description?: unknown } => typeof row?.id === 'string')
              .map((row) => ({ id: row.id, description: typeof row.description === 'string' ? row.description : '' })),
          });
        }
      } catch {
        // Without the catalogue the form offers "All Events" alone.
      }
    },

    startListener: (port) => failureOf(() => deps.invoke('webhook_start_listener', { port })),
    stopListener: () => failureOf(() => deps.invoke('webhook_stop_listener')),

    fetchListenerStatus: async () => {
      try {
        set({ listenerStatus: readListenerStatus(await deps.invoke<unknown>('webhook_listener_status')) });
      } catch {
        // The status shown stays as it was.
      }
    },

    startListening: () => {
      const offs = [
        deps.listen('webhook-delivery', (payload) => {
          const id = (payload as { webhook_id?: unknown } | null)?.webhook_id;
          if (typeof id === 'string') void get().fetchDeliveries(id);
        }),
        deps.listen('webhook-listener-status', (payload) => set({ listenerStatus: readListenerStatus(payload) })),
        // An accepted inbound call is a delivery of its hook too: its log is read again with the list.
        deps.listen('webhook-received', (payload) => {
          void get().fetchWebhooks();
          const id = (payload as { webhook_id?: unknown } | null)?.webhook_id;
          if (typeof id === 'string') void get().fetchDeliveries(id);
        }),
      ];
      return () => offs.forEach((off) => off());
    },
  }));
}
