// User notices queued by the back end, drained with take_notices.
import { create } from 'zustand';
import { errorText, invoke } from '../bridge';

export interface Notice {
  level: string;
  message: string;
}

interface NoticesState {
  notices: Notice[];
  taken: boolean;
  busy: boolean;
  error: string | null;
  take: () => Promise<void>;
}

function isNotice(value: unknown): value is Notice {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.level === 'string' && typeof record.message === 'string';
}

export const useNotices = create<NoticesState>()((set) => ({
  notices: [],
  taken: false,
  busy: false,
  error: null,
  take: async () => {
    set({ busy: true });
    try {
      const answer = await invoke<unknown>('take_notices');
      const notices = Array.isArray(answer) ? answer.filter(isNotice) : [];
      set((state) => ({ notices: [...state.notices, ...notices], taken: true, error: null }));
    } catch (error) {
      set({ error: errorText(error) });
    } finally {
      set({ busy: false });
    }
  },
}));
