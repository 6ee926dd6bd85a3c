// The one client of the back end's command bridge. Every store goes through it.
//
// The page is served by the back end on the loopback interface. Each launch has its own
// key: a browser gets it in the address fragment (#key=...), the native window gets it
// from an injected script (window.__QIR_KEY__). Commands are POST /ipc/<command>; events
// arrive on one server-sent-event stream, GET /events, read through fetch() because
// EventSource cannot send the key header.
import { COMMAND_NAMES, type CommandName } from '../generated/commands';

export { COMMAND_NAMES, type CommandName };

declare global {
  interface Window {
    __QIR_KEY__?: string;
  }
}

export type CommandArgs = Readonly<Record<string, unknown>>;
export type Unlisten = () => void;
/** 'keyless': the page has no key, or one the back end refuses (an older launch's): retrying cannot help. */
export type ConnectionState = 'idle' | 'connecting' | 'open' | 'retrying' | 'keyless';

/** A command that rejected, or a request that never reached the back end (status 0). */
export class BridgeError extends Error {
  override readonly name = 'BridgeError';
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }

  /** True when the request never got an answer: the back end is stopped or unreachable. */
  get unreachable(): boolean {
    return this.status === 0 && this.message.startsWith(UNREACHABLE_PREFIX);
  }

  override toString(): string {
    return this.message;
  }
}

const UNREACHABLE_PREFIX = 'The back end could not be reached';

/** The router's own sentence for a listed command whose body is not built yet. */
export function notAvailableText(command: string): string {
  return `${command} is not available yet.`;
}

const NOT_AVAILABLE = /^([a-z][a-z0-9_]*) is not available yet\.$/;

/** The command a failure says is not built yet, or null for any other failure. */
export function unbuiltCommandOf(error: unknown): string | null {
  const match = NOT_AVAILABLE.exec(errorText(error));
  return match ? (match[1] ?? null) : null;
}

/**
 * Logs a failed call as an error, unless it only says the command is not built in this version:
 * that is the expected state of a part still to come, not a fault worth a console error.
 */
export function logFailure(message: string, error: unknown): void {
  if (unbuiltCommandOf(error) === null) console.error(message, error);
}

/** True when a call failed because its request never got an answer from the back end. */
export function isUnreachableError(error: unknown): boolean {
  return error instanceof BridgeError && error.unreachable;
}

/** The text to show for a failed call, whatever was thrown. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export interface SseMessage {
  event: string;
  data: string;
}

/**
 * Incremental parser for a text/event-stream body: feed it decoded text as it arrives,
 * in chunks of any size; it calls `onMessage` once per complete event.
 */
export class SseParser {
  private buffer = '';
  private afterCr = false;
  private eventName = '';
  private data: string[] = [];
  private readonly onMessage: (message: SseMessage) => void;

  constructor(onMessage: (message: SseMessage) => void) {
    this.onMessage = onMessage;
  }

  push(chunk: string): void {
    let text = chunk;
    // A CR that ended the previous chunk was taken as a line end at once; a LF right
    // after it belongs to that same line end.
    if (this.afterCr && text.startsWith('\n')) text = text.slice(1);
    this.afterCr = false;
    this.buffer += text;
    let start = 0;
    for (;;) {
      const cr = this.buffer.indexOf('\r', start);
      const lf = this.buffer.indexOf('\n', start);
      if (cr === -1 && lf === -1) break;
      const end = cr === -1 || (lf !== -1 && lf < cr) ? lf : cr;
      this.line(this.buffer.slice(start, end));
      if (end === cr && end === this.buffer.length - 1) {
        this.afterCr = true;
        start = end + 1;
      } else {
        start = end === cr && this.buffer[end + 1] === '\n' ? end + 2 : end + 1;
      }
    }
    this.buffer = this.buffer.slice(start);
  }

  /** Forgets a half-received event, as a dropped connection must. */
  reset(): void {
    this.buffer = '';
    this.afterCr = false;
    this.eventName = '';
    this.data = [];
  }

  private line(text: string): void {
    if (text === '') {
      this.dispatch();
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const field = colon === -1 ? text : text.slice(0, colon);
    let value = colon === -1 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.eventName = value;
    else if (field === 'data') this.data.push(value);
  }

  private dispatch(): void {
    const event = this.eventName === '' ? 'message' : this.eventName;
    const data = this.data;
    this.eventName = '';
    this.data = [];
    if (data.length === 0) return;
    this.onMessage({ event, data: data.join('\n') });
  }
}

export interface BridgeOptions {
  /** Origin of the back end; '' for the page's own origin. */
  baseUrl: string;
  /** The launch key, read on every request so a late injection is still seen. */
  key: () => string | null;
  fetch?: typeof fetch;
  /** Pause before the event stream is opened again after it dropped. */
  reconnectDelayMs?: number;
  /** What a call without a key says (the page may be a browser preview, not a keyless page). */
  missingKeyText?: () => string;
  /**
   * The commands the back end has built, when it said so (the page it serves names them);
   * null when not known, and then a command is known unbuilt once it answered so.
   */
  builtCommands?: () => ReadonlySet<string> | null;
}

/** The shell's own operations (dialogs, opener, process, OS facts), beside the commands. */
export type ShellOperation =
  | 'app.info'
  | 'os.info'
  | 'dialog.open'
  | 'dialog.save'
  | 'dialog.message'
  | 'fs.list'
  | 'notification.send'
  | 'opener.open_url'
  | 'opener.open_path'
  | 'process.exit'
  | 'process.restart';

export interface Bridge {
  invoke<T = unknown>(command: CommandName, args?: CommandArgs): Promise<T>;
  /** Calls one of the shell's operations; failures reject like commands do. */
  shell<T = unknown>(operation: ShellOperation, args?: CommandArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
  onConnection(handler: (state: ConnectionState) => void): Unlisten;
  /** Whether the back end answers: false while a request or the event stream cannot reach it. */
  onReachable(handler: (reachable: boolean) => void): Unlisten;
  /** True for a command the back end has not built: calling it would only answer "not available yet". */
  isUnbuilt(command: CommandName): boolean;
  /**
   * Sends a call now, before anything asks for it; the first `invoke` of that command with the
   * same arguments takes its answer instead of asking again. For the reads the first screen
   * waits on, so their answers travel while the page's code is still loading.
   */
  prefetch(command: CommandName, args?: CommandArgs): void;
  /**
   * What the back end's start-up waits for while it has not opened its commands yet (the
   * keyring's unlock prompt, say), or null: nothing, or no answer.
   */
  startupWait(): Promise<string | null>;
}

const KNOWN_COMMANDS: ReadonlySet<string> = new Set<string>(COMMAND_NAMES);
const KEY_HEADER = 'X-QIR-Key';
const MISSING_KEY = 'This page was opened without its launch key. Open the address that qir-desktop printed at start, with its #key=.';

/**
 * The sentence of a rejection's JSON value: a text as it is, the message of a {kind, message}
 * record (the pipeline commands' failures), and a fixed sentence for anything else.
 */
export function refusalOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'object' && value !== null && typeof (value as { message?: unknown }).message === 'string') return (value as { message: string }).message;
  return 'The request was refused.';
}

function parseJson(text: string): unknown {
  const value: unknown = JSON.parse(text);
  return value;
}

function payloadOf(data: string): unknown {
  try {
    return parseJson(data);
  } catch {
    return data;
  }
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) {
      resolve();
      return;
    }
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done, { once: true });
    function done(): void {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    }
  });
}

export function createBridge(options: BridgeOptions): Bridge {
  const fetchImpl = options.fetch ?? globalThis.fetch.bind(globalThis);
  const reconnectDelayMs = options.reconnectDelayMs ?? 1000;
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const connectionHandlers = new Set<(state: ConnectionState) => void>();
  const reachableHandlers = new Set<(reachable: boolean) => void>();
  // Commands that answered "not available yet" in this run: asking again cannot change that.
  const learnedUnbuilt = new Set<string>();
  // Answers sent for ahead of their first caller, by command and arguments; each is taken once.
  const prefetched = new Map<string, Promise<unknown>>();
  let connection: ConnectionState = 'idle';
  let stream: AbortController | null = null;
  let reachable = true;

  function setReachable(value: boolean): void {
    if (value === reachable) return;
    reachable = value;
    for (const handler of [...reachableHandlers]) handler(value);
  }

  function setConnection(state: ConnectionState): void {
    if (state === connection) return;
    // A stream that was open and dropped means the back end went away; one that opens (or
    // is refused by the back end itself) means it is there again.
    if (state === 'retrying' && connection !== 'idle') setReachable(false);
    if (state === 'open' || state === 'keyless') setReachable(true);
    connection = state;
    for (const handler of [...connectionHandlers]) handler(state);
  }

  function isUnbuilt(command: string): boolean {
    if (learnedUnbuilt.has(command)) return true;
    const built = options.builtCommands?.() ?? null;
    return built !== null && !built.has(command);
  }

  function dispatch(message: SseMessage): void {
    const set = handlers.get(message.event);
    if (!set) return;
    const payload = payloadOf(message.data);
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`[bridge] handler for ${message.event} failed:`, error);
      }
    }
  }

  async function readStream(signal: AbortSignal): Promise<void> {
    const parser = new SseParser(dispatch);
    while (!signal.aborted) {
      setConnection('connecting');
      const key = options.key();
      if (!key) {
        setConnection('keyless');
        return;
      }
      try {
        const response = await fetchImpl(`${options.baseUrl}/events`, {
          headers: { [KEY_HEADER]: key, Accept: 'text/event-stream' },
          cache: 'no-store',
          signal,
        });
        if (response.status === 401 || response.status === 403) {
          setConnection('keyless');
          return;
        }
        if (!response.ok || !response.body) throw new Error(`event stream answered ${response.status}`);
        setConnection('open');
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(decoder.decode(value, { stream: true }));
        }
      } catch (error) {
        if (signal.aborted) break;
        console.warn('[bridge] event stream dropped:', errorText(error));
      }
      parser.reset();
      if (signal.aborted) break;
      setConnection('retrying');
      await sleep(reconnectDelayMs, signal);
    }
    setConnection('idle');
  }

  function ensureStream(): void {
    if (stream) return;
    const controller = new AbortController();
    stream = controller;
    void readStream(controller.signal);
  }

  function stopStreamIfUnused(): void {
    if (handlers.size > 0 || !stream) return;
    stream.abort();
    stream = null;
  }

  async function post<T>(path: string, name: string, args: CommandArgs): Promise<T> {
    const key = options.key();
    if (!key) throw new BridgeError(options.missingKeyText?.() ?? MISSING_KEY, 0);
    let response: Response;
    try {
      response = await fetchImpl(`${options.baseUrl}${path}`, {
        method: 'POST',
        headers: { [KEY_HEADER]: key, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        cache: 'no-store',
      });
    } catch (error) {
      setReachable(false);
      throw new BridgeError(`${UNREACHABLE_PREFIX}: ${errorText(error)}`, 0);
    }
    setReachable(true);
    const text = await response.text();
    // An empty 403 is the refusal of the key itself (an older launch's): nothing will work.
    if (response.status === 403 && text === '') setConnection('keyless');
    if (response.ok) {
      if (text === '') return null as T;
      try {
        return parseJson(text) as T;
      } catch {
        throw new BridgeError(`${name} answered with something that is not JSON`, response.status);
      }
    }
    let message = text === '' ? `${name} failed (${response.status})` : text;
    try {
      message = refusalOf(parseJson(text));
    } catch {
      // Not JSON: the raw text is the best message there is.
    }
    if (path.startsWith('/ipc/') && message === notAvailableText(name)) learnedUnbuilt.add(name);
    throw new BridgeError(message, response.status);
  }

  function callKey(command: string, args: CommandArgs): string {
    return `${command} ${JSON.stringify(args)}`;
  }

  return {
    async invoke<T>(command: CommandName, args: CommandArgs = {}): Promise<T> {
      if (!KNOWN_COMMANDS.has(command)) throw new BridgeError(`Unknown command ${command}`, 0);
      const key = callKey(command, args);
      const early = prefetched.get(key);
      if (early) {
        prefetched.delete(key);
        return early as Promise<T>;
      }
      // Refused here, as the back end would: no request, so no noise and no wasted round trip.
      if (isUnbuilt(command)) throw new BridgeError(notAvailableText(command), 400);
      return post<T>(`/ipc/${command}`, command, args);
    },

    async startupWait(): Promise<string | null> {
      const key = options.key();
      if (!key) return null;
      try {
        const response = await fetchImpl(`${options.baseUrl}/startup`, { headers: { [KEY_HEADER]: key }, cache: 'no-store' });
        if (!response.ok) return null;
        const answer = (await response.json()) as { waiting?: unknown } | null;
        return typeof answer?.waiting === 'string' ? answer.waiting : null;
      } catch {
        return null;
      }
    },
    prefetch(command: CommandName, args: CommandArgs = {}): void {
      const key = callKey(command, args);
      if (!KNOWN_COMMANDS.has(command) || isUnbuilt(command) || !options.key() || prefetched.has(key)) return;
      const answer = post<unknown>(`/ipc/${command}`, command, args);
      // A failure belongs to the caller that takes the answer; until then it is no unhandled rejection.
      answer.catch(() => undefined);
      prefetched.set(key, answer);
    },

    async shell<T>(operation: ShellOperation, args: CommandArgs = {}): Promise<T> {
      return post<T>(`/shell/${operation}`, operation, args);
    },

    listen<T>(event: string, handler: (payload: T) => void): Unlisten {
      const wrapped = (payload: unknown): void => handler(payload as T);
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      set.add(wrapped);
      ensureStream();
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        const current = handlers.get(event);
        current?.delete(wrapped);
        if (current?.size === 0) handlers.delete(event);
        stopStreamIfUnused();
      };
    },

    onConnection(handler: (state: ConnectionState) => void): Unlisten {
      connectionHandlers.add(handler);
      handler(connection);
      return () => {
        connectionHandlers.delete(handler);
      };
    },

    onReachable(handler: (reachable: boolean) => void): Unlisten {
      reachableHandlers.add(handler);
      handler(reachable);
      return () => {
        reachableHandlers.delete(handler);
      };
    },

    isUnbuilt,
  };
}

const KEY_STORAGE = 'qir-bridge-key';

/**
 * Finds this launch's key: from the address fragment (then removed from the address so
 * it is neither bookmarked nor shown, and kept in session storage so a reload still
 * works), from the native window's injected value, or from an earlier load of this tab.
 */
export function takeLaunchKey(win: Window): string | null {
  const fragment = new URLSearchParams(win.location.hash.replace(/^#/, ''));
  const fromFragment = fragment.get('key');
  if (fromFragment) {
    // Kept for a reload, a moment later: the first touch of the tab's storage waits on the
    // browser, and the page's first calls need only the key in memory.
    win.setTimeout(() => {
      try {
        win.sessionStorage.setItem(KEY_STORAGE, fromFragment);
      } catch {
        // Storage may be switched off; the key then lives only in memory.
      }
    }, 0);
    fragment.delete('key');
    const rest = fragment.toString();
    const address = win.location.pathname + win.location.search + (rest === '' ? '' : `#${rest}`);
    win.history.replaceState(win.history.state, '', address);
    return fromFragment;
  }
  if (typeof win.__QIR_KEY__ === 'string' && win.__QIR_KEY__ !== '') return win.__QIR_KEY__;
  try {
    return win.sessionStorage.getItem(KEY_STORAGE);
  } catch {
    return null;
  }
}

/**
 * Where the page runs: inside the desktop shell (it has its launch key), served by the back
 * end but opened without its key, or in an ordinary browser with no back end at all (the
 * browser preview, where every store falls back to its preview data).
 */
export type PageMode = 'desktop' | 'keyless' | 'preview';

/**
 * The mode from what the page knows: a key means the desktop shell; without one, the
 * status of a keyless GET /events tells the back end (which refuses it with 403 before
 * anything else) from a plain web server; null when that request could not be made.
 */
export function pageModeFrom(hasKey: boolean, probeStatus: number | null): PageMode {
  if (hasKey) return 'desktop';
  return probeStatus === 403 ? 'keyless' : 'preview';
}

// Taken as soon as the module loads, before anything else can touch the address.
const launchKey = typeof window === 'undefined' ? null : takeLaunchKey(window);

function pageKey(): string | null {
  return launchKey ?? (typeof window === 'undefined' ? null : (window.__QIR_KEY__ ?? null));
}

/** True inside the desktop shell; false in the browser preview and on a keyless page. */
export function isDesktopShell(): boolean {
  return pageKey() !== null;
}

let knownMode: PageMode = isDesktopShell() ? 'desktop' : 'preview';

/** Asks once (without the key) who serves the page; the answer is kept for the page's life. */
export async function detectPageMode(): Promise<PageMode> {
  if (isDesktopShell()) return (knownMode = 'desktop');
  let status: number | null = null;
  try {
    const controller = new AbortController();
    const response = await fetch('/events', { cache: 'no-store', signal: controller.signal });
    status = response.status;
    controller.abort();
  } catch {
    status = null;
  }
  knownMode = pageModeFrom(false, status);
  return knownMode;
}

/** The mode as last detected (before detection: 'desktop' with a key, else 'preview'). */
export function currentPageMode(): PageMode {
  return knownMode;
}

/** Names the bridge object, so the preview rewrite recognises a call made without it. */
export const MISSING_BRIDGE = 'The desktop bridge (window.__QIR_BRIDGE__) is missing from this page.';

/**
 * The commands the serving back end has built, from the page it served: it names them in a
 * `<meta name="qir-built-commands">` element. Absent (a development server, the preview): null.
 */
export function builtCommandsOf(doc: Document | null): ReadonlySet<string> | null {
  const content = doc?.querySelector('meta[name="qir-built-commands"]')?.getAttribute('content');
  if (content === null || content === undefined) return null;
  return new Set(content.split(/\s+/).filter((name) => name !== ''));
}

const builtCommands = typeof document === 'undefined' ? null : builtCommandsOf(document);

const pageBridge = createBridge({
  baseUrl: '',
  key: pageKey,
  missingKeyText: () => (knownMode === 'keyless' ? MISSING_KEY : MISSING_BRIDGE),
  builtCommands: () => builtCommands,
});

export const invoke = pageBridge.invoke;
export const shell = pageBridge.shell;
export const listen = pageBridge.listen;
export const onConnection = pageBridge.onConnection;
export const onReachable = pageBridge.onReachable;
export const isUnbuilt = pageBridge.isUnbuilt;
export const prefetch = pageBridge.prefetch;
export const startupWait = pageBridge.startupWait;
