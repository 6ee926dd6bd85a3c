// What a toast says, and the toasts for the back end's user notices and extension-download
// progress. The toast store (stores/toasts.ts) shows them; the modules below it only describe
// a toast and hand it to a `toast` function.

export type ToastType = 'success' | 'info' | 'warning' | 'error';

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface NewToast {
  message: string;
  type: ToastType;
  duration?: number;
  action?: ToastAction;
}

const LEVELS: readonly ToastType[] = ['success', 'info', 'warning', 'error'];

/** The toasts for the entries of one take_notices answer (entries without a text message are dropped). */
export function noticeToasts(answer: unknown): NewToast[] {
  if (!Array.isArray(answer)) return [];
  const toasts: NewToast[] = [];
  for (const entry of answer) {
    const record = entry as { message?: unknown; level?: unknown } | null;
    if (typeof record?.message !== 'string') continue;
    const level = typeof record.level === 'string' ? record.level : 'info';
    const type: ToastType = (LEVELS as readonly string[]).includes(level) ? (level as ToastType) : level === 'warn' ? 'warning' : 'info';
    toasts.push({ message: record.message, type, duration: type === 'info' ? 8000 : 30000 });
  }
  return toasts;
}

export interface DownloadProgress {
  server_id?: string;
  server_name?: string;
  status?: string;
  attempt?: number;
  error?: string;
}

/** The toast for one "mcp-download-progress" event, or null for a status it does not report. */
export function downloadToast(event: DownloadProgress): NewToast | null {
  const name = event.server_name || event.server_id || '';
  switch (event.status) {
    case 'downloading':
      return { message: `Downloading ${name} extension...`, type: 'info', duration: 5000 };
    case 'retrying':
      return { message: `Retrying ${name} download (attempt ${event.attempt ?? ''})...`, type: 'warning', duration: 4000 };
    case 'installed':
      return { message: `${name} extension installed successfully`, type: 'success', duration: 4000 };
    case 'error':
      return { message: `Failed to download ${name}: ${event.error || 'unknown error'}`, type: 'error', duration: 8000 };
    default:
      return null;
  }
}
