// Reads and writes one plain setting through the back end's settings commands.
import { create } from 'zustand';
import { errorText, invoke } from '../bridge';

type Outcome = { kind: 'none' } | { kind: 'saved'; key: string } | { kind: 'loaded'; key: string; value: string | null } | { kind: 'failed'; message: string };

interface SettingProbeState {
  key: string;
  value: string;
  busy: boolean;
  outcome: Outcome;
  setKey: (key: string) => void;
  setValue: (value: string) => void;
  save: () => Promise<void>;
  load: () => Promise<void>;
}

export const useSettingProbe = create<SettingProbeState>()((set, get) => ({
  key: '',
  value: '',
  busy: false,
  outcome: { kind: 'none' },
  setKey: (key) => set({ key }),
  setValue: (value) => set({ value }),
  save: async () => {
    const { key, value } = get();
    set({ busy: true });
    try {
      await invoke<null>('save_setting', { key, value });
      set({ outcome: { kind: 'saved', key } });
    } catch (error) {
      set({ outcome: { kind: 'failed', message: errorText(error) } });
    } finally {
      set({ busy: false });
    }
  },
  load: async () => {
    const { key } = get();
    set({ busy: true });
    try {
      const answer = await invoke<unknown>('get_setting_value', { key });
      const value = typeof answer === 'string' ? answer : null;
      set({ outcome: { kind: 'loaded', key, value } });
    } catch (error) {
      set({ outcome: { kind: 'failed', message: errorText(error) } });
    } finally {
      set({ busy: false });
    }
  },
}));
