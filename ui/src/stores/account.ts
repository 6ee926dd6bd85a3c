// Who is signed in to the Torvan account. The gate and the sign-in view read it.
import { create } from 'zustand';
import { invoke, listen, type Unlisten } from '../platform/bridge';
import { changeSecuritySetting } from '../platform/ownerCheck';
import { refusalText } from '../platform/preview';
import { useClientStore } from './clients';

export interface AccountUser {
  id: string | number;
  email: string;
  first_name?: string;
  last_name?: string;
  client_id?: string | number | null;
  client_name?: string | null;
}

export interface AuthState {
  authenticated: boolean;
  user: AccountUser | null;
  base_url: string;
}

export type LoginOutcome = 'success' | 'otp' | 'error';

const SIGNED_OUT: AuthState = { authenticated: false, user: null, base_url: '' };

/** A reply of the back end as an AuthState (missing fields read as signed out). */
export function authStateOf(value: unknown): AuthState {
  if (typeof value !== 'object' || value === null) return SIGNED_OUT;
  const record = value as Record<string, unknown>;
  const user = typeof record.user === 'object' && record.user !== null ? (record.user as AccountUser) : null;
  return {
    authenticated: record.authenticated === true,
    user,
    base_url: typeof record.base_url === 'string' ? record.base_url : '',
  };
}

interface AccountState {
  authState: AuthState;
  isLoading: boolean;
  /** The first check has finished. The gate waits for this rather than for isLoading, so
   * that signing in (which is loading too) does not unmount the form being submitted. */
  checked: boolean;
  error: string | null;
  otpRequired: boolean;
  checkAuth: () => Promise<void>;
  login: (email: string, password: string) => Promise<LoginOutcome>;
  verifyOtp: (code: string) => Promise<boolean>;
  resendOtp: () => Promise<boolean>;
  logout: () => Promise<void>;
  /** Signs out here whenever the back end says the session expired; answers the end of that. */
  followSessionExpiry: () => Unlisten;
  setBaseUrl: (address: string) => Promise<string | null>;
  startPreviewSession: () => boolean;
}

export const useAccountStore = create<AccountState>()((set, get) => ({
  authState: SIGNED_OUT,
  isLoading: true,
  checked: false,
  error: null,
  otpRequired: false,

  checkAuth: async () => {
    try {
      set({ authState: authStateOf(await invoke<unknown>('validate_auth')) });
    } catch {
      set({ authState: SIGNED_OUT });
    } finally {
      set({ isLoading: false, checked: true });
    }
  },

  login: async (email, password) => {
    set({ isLoading: true, error: null });
    try {
      const answer = await invoke<Record<string, unknown> | null>('auth_login', { email, password });
      if (answer && answer.otp_required === true) {
        set({ otpRequired: true });
        return 'otp';
      }
      set({ authState: authStateOf(answer) });
      return 'success';
    } catch (error) {
      set({ error: refusalText(error) });
      return 'error';
    } finally {
      set({ isLoading: false });
    }
  },

  verifyOtp: async (code) => {
    set({ isLoading: true, error: null });
    try {
      const answer = await invoke<unknown>('auth_verify_otp', { otp: code });
      set({ authState: authStateOf(answer), otpRequired: false });
      return true;
    } catch (error) {
      set({ error: refusalText(error) });
      return false;
    } finally {
      set({ isLoading: false });
    }
  },

  resendOtp: async () => {
    try {
      await invoke<unknown>('auth_resend_otp');
      return true;
    } catch (error) {
      set({ error: refusalText(error) });
      return false;
    }
  },

  logout: async () => {
    try {
      await invoke<unknown>('auth_logout');
    } catch {
      // Signing out locally must not depend on the platform answering.
    }
    set({ authState: SIGNED_OUT, otpRequired: false, error: null });
    useClientStore.getState().reset();
  },

  followSessionExpiry: () => listen('session-expired', () => void get().logout()),

  setBaseUrl: async (address) => {
    const result = await changeSecuritySetting('api_base_url', address, `use ${address} as the Torvan server`);
    if (!result.ok) return result.error;
    set({ authState: { ...get().authState, base_url: address } });
    return null;
  },

  startPreviewSession: () => false,
}));
