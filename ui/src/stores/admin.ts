// Whether this is an admin build (some views and wording depend on it).
import { create } from 'zustand';
import { invoke } from '../platform/bridge';

interface AdminState {
  isAdmin: boolean;
  checked: boolean;
  checkAdmin: () => Promise<void>;
}

export const useAdminStore = create<AdminState>()((set) => ({
  isAdmin: false,
  checked: false,
  checkAdmin: async () => {
    let isAdmin = false;
    try {
      isAdmin = (await invoke<unknown>('is_admin_build')) === true;
    } catch {
      isAdmin = false;
    }
    set({ isAdmin, checked: true });
  },
}));
