import { AlertTriangle, CheckCircle2, Info, X, XCircle } from 'lucide-react';
import { useToastStore, type Toast } from '../stores/toasts';

const ICONS = {
  success: { Icon: CheckCircle2, color: 'var(--ok)' },
  info: { Icon: Info, color: 'var(--info)' },
  warning: { Icon: AlertTriangle, color: 'var(--warn)' },
  error: { Icon: XCircle, color: 'var(--danger)' },
} as const;

function ToastItem({ toast }: { toast: Toast }) {
  const removeToast = useToastStore((state) => state.removeToast);
  const { Icon, color } = ICONS[toast.type] ?? ICONS.info;
  const isError = toast.type === 'error';
  return (
    <li className="animate-in pointer-events-auto w-80" data-toast-type={toast.type}>
      <div
        className="flex items-start gap-3 rounded-xl border border-qir-border bg-qir-surface px-4 py-3 text-sm text-qir-text shadow-lg"
        role={isError ? 'alert' : undefined}
        aria-live={isError ? 'assertive' : undefined}
      >
      <Icon size={18} style={{ color }} className="mt-0.5 shrink-0" aria-hidden="true" />
      <p className="min-w-0 flex-1 break-words">{toast.message}</p>
      {toast.action && (
        <button
          type="button"
          className="qir-text-button shrink-0"
          onClick={() => {
            toast.action?.onClick();
            removeToast(toast.id);
          }}
        >
          {toast.action.label}
        </button>
      )}
      <button type="button" className="shrink-0 text-qir-text-muted hover:text-qir-text" aria-label="Dismiss notification" onClick={() => removeToast(toast.id)}>
        <X size={16} aria-hidden="true" />
      </button>
      </div>
    </li>
  );
}

export function ToastList() {
  const toasts = useToastStore((state) => state.toasts);
  return (
    <div role="status" aria-live="polite" className="pointer-events-none fixed right-4 bottom-4 z-50">
      <ol className="flex flex-col gap-2">
        {toasts.map((toast) => (
          <ToastItem key={toast.id} toast={toast} />
        ))}
      </ol>
    </div>
  );
}
