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

/** Runs `work` once the page has painted; answers a cancel. */
export function afterFirstPaint(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(work, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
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
