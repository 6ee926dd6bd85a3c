// The page's own part of start-up, which needs no store: the back end's notices and
// extension-download progress become toasts, and errors nothing caught reach the back end's
// log. The frame's start-up (shell/startup.ts) calls these beside loading the stores.
import { invoke, listen, type Unlisten } from './bridge';
import { downloadToast, noticeToasts, type DownloadProgress, type NewToast } from './notices';

async function takeNotices(toast: (toast: NewToast) => void): Promise<void> {
  try {
    const answer = await invoke<unknown>('take_notices');
    for (const entry of noticeToasts(answer)) toast(entry);
  } catch (error) {
    console.warn('[notices] take_notices failed:', error);
  }
}

/** Shows the notices waiting now and each one announced later, and the download progress. */
export function watchNotices(toast: (toast: NewToast) => void): Unlisten {
  const stops = [
    listen('qir-notice', () => void takeNotices(toast)),
    listen<DownloadProgress>('mcp-download-progress', (event) => {
      const entry = downloadToast(event ?? {});
      if (entry) toast(entry);
    }),
  ];
  void takeNotices(toast);
  return () => {
    for (const stop of stops) stop();
  };
}

function reportError(message: string, stack: string, component: string): void {
  invoke('send_frontend_error', { message, stack, component }).catch(() => {});
}

/** Reports the page's uncaught errors and unhandled rejections to the back end. */
export function reportUncaughtErrors(): Unlisten {
  const onError = (event: ErrorEvent) => {
    reportError(event.message, event.error instanceof Error ? (event.error.stack ?? '') : '', `${event.filename}:${event.lineno}`);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    if (reason instanceof Error) reportError(reason.message, reason.stack ?? '', 'unhandled-rejection');
    else reportError(String(reason), '', 'unhandled-rejection');
  };
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  return () => {
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
  };
}

interface TaskScheduler {
  postTask(work: () => void, options: { priority: 'background'; signal: AbortSignal }): Promise<void>;
}

// The longest put-off work waits, after the first paint, for the page to have nothing else to do:
// a page kept busy (a long view rendering on a loaded machine) would otherwise hold it back.
const PUT_OFF_LIMIT_MS = 1000;

/** Whether the page has painted its first screen's content (the browser's own record of it). */
function firstScreenPainted(): boolean {
  return (globalThis.performance?.getEntriesByType?.('paint') ?? []).some((entry) => entry.name === 'first-contentful-paint');
}

/** The put-off work that has not run yet, each as the call that runs it (once). */
const waiting = new Set<() => void>();

// The user's first key or press runs what is still waiting at once: what they reach for (a
// message, a pin, a new chat) may read what that work loads, and must not wait for the page to
// fall idle first.
const USER_INPUT = ['keydown', 'pointerdown'] as const;

function followInput(follow: boolean): void {
  if (typeof window === 'undefined') return;
  for (const type of USER_INPUT) {
    if (follow) window.addEventListener(type, runPutOffWork, { capture: true });
    else window.removeEventListener(type, runPutOffWork, { capture: true });
  }
}

/**
 * Runs `work` once the page has painted, behind the page's own tasks and the user's input (a
 * background task where the browser has them), and at the latest `PUT_OFF_LIMIT_MS` after that
 * paint; the user's first key or press, or `runPutOffWork`, runs it sooner. The statuses and
 * reads started this way, a dozen at start-up, then keep the first screen waiting for none of
 * their calls. Answers a cancel.
 */
export function afterFirstPaint(work: () => void): () => void {
  // Asked for once the first screen is up (a panel shown later), the work is behind nothing.
  const scheduler = firstScreenPainted() ? undefined : (globalThis as { scheduler?: TaskScheduler }).scheduler;
  const stop = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(run, scheduler ? PUT_OFF_LIMIT_MS : 0);
    // A cancel rejects the task's promise; what `work` throws stays the page's uncaught error.
    scheduler?.postTask(run, { priority: 'background', signal: stop.signal }).catch((error: unknown) => {
      if (!stop.signal.aborted) throw error;
    });
  });
  const cancel = () => {
    if (waiting.delete(run) && waiting.size === 0) followInput(false);
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    stop.abort();
  };
  function run() {
    if (!waiting.has(run)) return;
    cancel();
    work();
  }
  if (waiting.size === 0) followInput(true);
  waiting.add(run);
  return cancel;
}

/**
 * Runs the put-off work still waiting, now: the user acted, or a view other than the first screen
 * arrived, which shows the statuses and lists it reads and waits for no other task of the page.
 */
export function runPutOffWork(): void {
  for (const run of [...waiting]) run();
}

/**
 * Starts `start` once the page has painted, for what the first screen does not show (statuses,
 * banners, schedules): the first screen then waits for none of their calls. The answer cancels
 * a start still to come, or stops what `start` began.
 */
export function startAfterFirstPaint(start: () => (() => void) | void): () => void {
  let stop: (() => void) | void;
  const cancel = afterFirstPaint(() => {
    stop = start();
  });
  return () => {
    cancel();
    stop?.();
  };
}

/** When this page was opened: ages shown as whole days are counted up to this moment. */
export const PAGE_OPENED_AT = Date.now();
