import { once } from 'node:events';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { BridgeError, createBridge, refusalOf, SseParser, takeLaunchKey, type Bridge, type CommandName, type SseMessage } from './bridge';

describe('SseParser', () => {
  function parse(chunks: string[]): SseMessage[] {
    const seen: SseMessage[] = [];
    const parser = new SseParser((message) => seen.push(message));
    for (const chunk of chunks) parser.push(chunk);
    return seen;
  }

  it('reads the same events however the stream is cut into chunks', () => {
    const stream = 'event: qir-notice\ndata: null\n\n: keep-alive\n\nevent: store://change\r\ndata: {"a":\r\ndata: 1}\r\n\r\ndata: plain\r\r';
    const expected: SseMessage[] = [
      { event: 'qir-notice', data: 'null' },
      { event: 'store://change', data: '{"a":\n1}' },
      { event: 'message', data: 'plain' },
    ];
    expect(parse([stream])).toEqual(expected);
    expect(parse([...stream])).toEqual(expected);
    for (let cut = 1; cut < stream.length; cut++) {
      expect(parse([stream.slice(0, cut), stream.slice(cut)])).toEqual(expected);
    }
  });

  it('drops an event without data and keeps values verbatim after one space', () => {
    expect(parse(['event: lonely\n\nevent:menu-nav\ndata:  "x y"\nid: 4\n\n'])).toEqual([{ event: 'menu-nav', data: ' "x y"' }]);
  });

  it('forgets a half-received event on reset', () => {
    const seen: SseMessage[] = [];
    const parser = new SseParser((message) => seen.push(message));
    parser.push('event: menu-action\ndata: 1\n');
    parser.reset();
    parser.push('data: 2\n\n');
    expect(seen).toEqual([{ event: 'message', data: '2' }]);
  });
});

// A loopback stand-in for the back end's bridge, speaking the same protocol.
interface Recorded {
  path: string;
  key: string | undefined;
  contentType: string | undefined;
  body: string;
}

class FakeBackEnd {
  readonly server: Server;
  readonly requests: Recorded[] = [];
  readonly streams = new Set<ServerResponse>();
  streamOpens = 0;
  /** What GET /startup answers: the back end's start-up state. */
  startup: unknown = { open: true, waiting: null };
  private readonly waiters: (() => void)[] = [];

  constructor(readonly key: string) {
    this.server = createServer((req, res) => void this.handle(req, res));
  }

  async start(): Promise<string> {
    this.server.listen(0, '127.0.0.1');
    await once(this.server, 'listening');
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  async stop(): Promise<void> {
    for (const stream of this.streams) stream.destroy();
    this.server.closeAllConnections();
    this.server.close();
    await once(this.server, 'close');
  }

  emit(name: string, payload: unknown): void {
    for (const stream of this.streams) stream.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
  }

  dropStreams(): void {
    for (const stream of this.streams) stream.destroy();
  }

  async until(condition: () => boolean): Promise<void> {
    while (!condition()) await new Promise<void>((resolve) => this.waiters.push(resolve));
  }

  private changed(): void {
    for (const wake of this.waiters.splice(0)) wake();
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let body = '';
    for await (const chunk of req) body += String(chunk);
    const key = req.headers['x-qir-key'];
    this.requests.push({ path: req.url ?? '', key: typeof key === 'string' ? key : undefined, contentType: req.headers['content-type'], body });
    if (key !== this.key) {
      res.writeHead(401, { 'Content-Type': 'application/json' }).end(JSON.stringify('Unauthorized'));
    } else if (req.url === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': hello\n\n');
      this.streams.add(res);
      this.streamOpens += 1;
      res.on('close', () => {
        this.streams.delete(res);
        this.changed();
      });
    } else if (req.url === '/startup') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(this.startup));
    } else if (req.url === '/ipc/get_setting_value') {
      const args = JSON.parse(body) as { key?: unknown };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(args.key === 'theme' ? 'dark' : null));
    } else if (req.url === '/ipc/save_setting') {
      res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify('This setting is protected.'));
    } else {
      res.writeHead(404, { 'Content-Type': 'application/json' }).end(JSON.stringify('not found'));
    }
    this.changed();
  }
}

describe('a rejection\'s sentence', () => {
  it.each([
    ['This setting is protected.', 'This setting is protected.'],
    [{ kind: 'not_found', message: 'no evidence for #9' }, 'no evidence for #9'],
    [{ kind: 'io' }, 'The request was refused.'],
    [null, 'The request was refused.'],
    [42, 'The request was refused.'],
  ])('%j reads %j', (value, sentence) => {
    expect(refusalOf(value)).toBe(sentence);
  });
});

describe('createBridge', () => {
  let backEnd: FakeBackEnd;
  let bridge: Bridge;
  let key: string | null;

  beforeEach(async () => {
    backEnd = new FakeBackEnd('k-123');
    key = 'k-123';
    bridge = createBridge({ baseUrl: await backEnd.start(), key: () => key, reconnectDelayMs: 20 });
  });
  afterEach(async () => {
    await backEnd.stop();
  });

  it('reads what start-up waits for with the key, and nothing from any other answer', async () => {
    backEnd.startup = { open: false, waiting: 'Waiting for the system keyring to unlock…' };
    await expect(bridge.startupWait()).resolves.toBe('Waiting for the system keyring to unlock…');
    expect(backEnd.requests.at(-1)?.key).toBe('k-123');
    for (const answer of [{ open: true, waiting: null }, { open: false, waiting: 7 }, 'not an object']) {
      backEnd.startup = answer;
      await expect(bridge.startupWait()).resolves.toBeNull();
    }
    key = 'another-launch';
    await expect(bridge.startupWait()).resolves.toBeNull();
    key = null;
    const asked = backEnd.requests.length;
    await expect(bridge.startupWait()).resolves.toBeNull();
    expect(backEnd.requests.length).toBe(asked);
  });

  it('posts the arguments with the key and resolves with the JSON answer', async () => {
    await expect(bridge.invoke<string | null>('get_setting_value', { key: 'theme' })).resolves.toBe('dark');
    await expect(bridge.invoke<string | null>('get_setting_value', { key: 'other' })).resolves.toBeNull();
    expect(backEnd.requests[0]).toEqual({ path: '/ipc/get_setting_value', key: 'k-123', contentType: 'application/json', body: '{"key":"theme"}' });
  });

  it('rejects with the back end’s text and status when the command fails', async () => {
    const failure = await bridge.invoke('save_setting', { key: 'x', value: 'y' }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(BridgeError);
    expect((failure as BridgeError).message).toBe('This setting is protected.');
    expect((failure as BridgeError).status).toBe(400);
    expect(String(failure)).toBe('This setting is protected.');
  });

  it('hands a call sent ahead to the first caller with the same arguments, once', async () => {
    bridge.prefetch('get_setting_value', { key: 'theme' });
    bridge.prefetch('get_setting_value', { key: 'theme' });
    bridge.prefetch('save_setting', { key: 'x', value: 'y' });
    await backEnd.until(() => backEnd.requests.length === 2);

    await expect(bridge.invoke('get_setting_value', { key: 'theme' })).resolves.toBe('dark');
    await expect(bridge.invoke('save_setting', { key: 'x', value: 'y' })).rejects.toThrow('This setting is protected.');
    expect(backEnd.requests).toHaveLength(2);
    // Other arguments, and any later call, ask the back end again.
    await expect(bridge.invoke('get_setting_value', { key: 'other' })).resolves.toBeNull();
    await expect(bridge.invoke('get_setting_value', { key: 'theme' })).resolves.toBe('dark');
    expect(backEnd.requests.map((request) => request.body)).toEqual(['{"key":"theme"}', '{"key":"x","value":"y"}', '{"key":"other"}', '{"key":"theme"}']);

    // Without a key there is nothing to send ahead.
    key = null;
    bridge.prefetch('take_notices');
    await expect(bridge.invoke('take_notices')).rejects.toThrow(/launch key/);
    expect(backEnd.requests).toHaveLength(4);
  });

  it('refuses unknown commands and missing keys without a request', async () => {
    await expect(bridge.invoke('no_such_command' as CommandName)).rejects.toThrow('Unknown command no_such_command');
    key = null;
    await expect(bridge.invoke('take_notices')).rejects.toThrow(/launch key/);
    expect(backEnd.requests).toEqual([]);
  });

  it('says the launch key is needed, and does not retry, when the page has none or an old one', async () => {
    const states: string[] = [];
    key = null;
    bridge.onConnection((state) => states.push(state));
    const stop = bridge.listen('qir-notice', () => {});
    await expect.poll(() => states.at(-1)).toBe('keyless');
    expect(backEnd.requests).toEqual([]);
    stop();

    const stale = createBridge({ baseUrl: `http://127.0.0.1:${backEnd.port()}`, key: () => 'an-earlier-launch', reconnectDelayMs: 20 });
    const staleStates: string[] = [];
    stale.onConnection((state) => staleStates.push(state));
    stale.listen('qir-notice', () => {});
    await expect.poll(() => staleStates.at(-1)).toBe('keyless');
    // The loop ended at the refusal: the one request is all there is.
    expect(backEnd.requests.filter((r) => r.path === '/events')).toHaveLength(1);
    expect(staleStates).not.toContain('retrying');
  });

  it('delivers events to their listeners and reconnects after a drop', async () => {
    const notices: unknown[] = [];
    const changes: unknown[] = [];
    const states: string[] = [];
    bridge.onConnection((state) => states.push(state));
    const stopNotices = bridge.listen('qir-notice', (payload) => notices.push(payload));
    const stopChanges = bridge.listen<{ key: string }>('store://change', (payload) => changes.push(payload.key));

    await backEnd.until(() => backEnd.streams.size === 1);
    expect(backEnd.streamOpens).toBe(1);
    backEnd.emit('qir-notice', null);
    backEnd.emit('store://change', { key: 'theme' });
    backEnd.emit('menu-nav', 'settings');
    await expect.poll(() => changes).toEqual(['theme']);
    expect(notices).toEqual([null]);

    backEnd.dropStreams();
    await backEnd.until(() => backEnd.streamOpens === 2 && backEnd.streams.size === 1);
    backEnd.emit('qir-notice', null);
    await expect.poll(() => notices).toEqual([null, null]);
    expect(states).toContain('retrying');

    stopNotices();
    expect(backEnd.streams.size).toBe(1);
    stopChanges();
    await backEnd.until(() => backEnd.streams.size === 0);
    await expect.poll(() => states.at(-1)).toBe('idle');
    expect(backEnd.requests.every((r) => r.key === 'k-123')).toBe(true);
  });
});

describe('takeLaunchKey', () => {
  function fakeWindow(href: string, stored: Record<string, string> = {}, injected?: string) {
    const url = new URL(href);
    const storage = new Map(Object.entries(stored));
    const replaced: string[] = [];
    const later: (() => void)[] = [];
    const win = {
      location: url,
      setTimeout: (run: () => void) => later.push(run),
      __QIR_KEY__: injected,
      history: {
        state: null,
        replaceState: (_state: unknown, _unused: string, address: string) => {
          replaced.push(address);
        },
      },
      sessionStorage: {
        getItem: (name: string) => storage.get(name) ?? null,
        setItem: (name: string, value: string) => void storage.set(name, value),
      },
    };
    return { win: win as unknown as Window, storage, replaced, later };
  }

  it('takes the key from the fragment, drops it from the address and remembers it a moment later', () => {
    const { win, storage, replaced, later } = fakeWindow('http://127.0.0.1:4000/settings?tab=1#key=abc%2Bdef&view=x');
    expect(takeLaunchKey(win)).toBe('abc+def');
    expect(replaced).toEqual(['/settings?tab=1#view=x']);
    expect(storage.size).toBe(0);
    for (const run of later) run();
    expect([...storage.values()]).toEqual(['abc+def']);

    const plain = fakeWindow('http://127.0.0.1:4000/#key=k1');
    expect(takeLaunchKey(plain.win)).toBe('k1');
    expect(plain.replaced).toEqual(['/']);
  });

  it('falls back to the injected key, then to the key of an earlier load', () => {
    expect(takeLaunchKey(fakeWindow('http://127.0.0.1:4000/', { 'qir-bridge-key': 'old' }, 'injected').win)).toBe('injected');
    const reload = fakeWindow('http://127.0.0.1:4000/chat', { 'qir-bridge-key': 'old' });
    expect(takeLaunchKey(reload.win)).toBe('old');
    expect(reload.replaced).toEqual([]);
    expect(takeLaunchKey(fakeWindow('http://127.0.0.1:4000/').win)).toBeNull();
  });
});
