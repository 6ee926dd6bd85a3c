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

/** The put-off work that has not run yet, each as the call that runs it (once). */
const waiting = new Set<() => void>();

/**
 * Runs `work` once the page has painted, behind the page's own tasks and the user's input (a
 * background task where the browser has them), and at the latest `PUT_OFF_LIMIT_MS` after that
 * paint; `runPutOffWork` runs it sooner. The statuses and reads started this way, a dozen at
 * start-up, then keep neither the first screen nor a first key press waiting. Answers a cancel.
 */
export function afterFirstPaint(work: () => void): () => void {
  const scheduler = (globalThis as { scheduler?: TaskScheduler }).scheduler;
  const stop = new AbortController();
  let limit: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    limit = setTimeout(run, PUT_OFF_LIMIT_MS);
    // A cancel rejects the task's promise; what `work` throws stays the page's uncaught error.
    if (scheduler)
      scheduler.postTask(run, { priority: 'background', signal: stop.signal }).catch((error: unknown) => {
        if (!stop.signal.aborted) throw error;
      });
    else setTimeout(run, 0);
  });
  const cancel = () => {
    waiting.delete(run);
    cancelAnimationFrame(frame);
    clearTimeout(limit);
    stop.abort();
  };
  function run() {
    if (!waiting.has(run)) return;
    cancel();
    work();
  }
  waiting.add(run);
  return cancel;
}

/**
 * Runs the put-off work still waiting, now: a view other than the first screen shows the
 * statuses and lists it reads, and waits for none of the page's other tasks for them.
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
