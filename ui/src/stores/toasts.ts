// Short messages at the corner of the window. Every message passes through the preview
// rewrite, so a failure that only means "no desktop bridge" reads the same everywhere.
import { create } from 'zustand';
import type { NewToast, ToastAction, ToastType } from '../platform/notices';
import { previewText } from '../platform/preview';

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
  duration: number;
  action?: ToastAction;
}

export const DEFAULT_TOAST_MS = 3000;

/** An identifier made by the interface: the time in milliseconds, a hyphen, random base-36 characters. */
export function makeId(now: number = Date.now(), length = 4): string {
  let random = '';
  while (random.length < length) random += Math.random().toString(36).slice(2);
  return `${now}-${random.slice(0, length)}`;
}

interface ToastState {
  toasts: Toast[];
  addToast: (toast: NewToast) => string;
  removeToast: (id: string) => void;
}

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  addToast: ({ message, type, duration, action }) => {
    const toast: Toast = { id: makeId(), message: previewText(message), type, duration: duration ?? DEFAULT_TOAST_MS };
    if (action) toast.action = action;
    set({ toasts: [...get().toasts, toast] });
    setTimeout(() => get().removeToast(toast.id), toast.duration);
    return toast.id;
  },
  removeToast: (id) => set({ toasts: get().toasts.filter((toast) => toast.id !== id) }),
}));

/** Shortcut for stores: show one toast. */
export function toast(message: string, type: ToastType, duration?: number): void {
  useToastStore.getState().addToast(duration === undefined ? { message, type } : { message, type, duration });
}
