// The desktop operator: whether it is acting on the desktop or halted, its stop and resume, and
// the permissions it needs to drive and see the desktop. It keeps no data of its own: the
// banner reads the state once and then follows its changes, and the permissions section holds
// its last reply.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import type { Unlisten } from '../platform/bridge';

/** What the banner shows: an action in the last 2.5 s, and the kill switch. */
export interface OperatorActivity {
  active: boolean;
  halted: boolean;
}

/** The permissions reply; on Linux the same fields answer for accessibility support and the X display. */
export interface PermissionReply {
  platform: string;
  accessibility: boolean;
  screen_recording: boolean;
  message: string;
}

export interface OperatorState {
  isActive: () => Promise<boolean>;
  isHalted: () => Promise<boolean>;
  /** Each change of the state, told by the back end ("operator-state"). */
  onState: (handler: (state: OperatorActivity) => void) => Unlisten;
  halt: () => Promise<void>;
  resume: () => Promise<void>;
  permissions: () => Promise<PermissionReply>;
  /** Asks for the accessibility permission, then opens its settings; neither failure stops the other. */
  enableAccessibility: () => Promise<void>;
  openScreenRecordingSettings: () => Promise<void>;
}

export type OperatorStore = StoreApi<OperatorState>;

export function createOperatorStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): OperatorStore {
  return createStore<OperatorState>()(() => ({
    isActive: async () => (await deps.invoke<unknown>('operator_is_active')) === true,
    isHalted: async () => (await deps.invoke<unknown>('operator_is_halted')) === true,
    onState: (handler) =>
      deps.listen('operator-state', (payload) => {
        const state = (payload ?? {}) as { active?: unknown; halted?: unknown };
        handler({ active: state.active === true, halted: state.halted === true });
      }),
    halt: async () => {
      await deps.invoke('operator_halt');
    },
    resume: async () => {
      await deps.invoke('operator_resume');
    },
    permissions: () => deps.invoke<PermissionReply>('macos_permission_status'),
    enableAccessibility: async () => {
      await deps.invoke('macos_request_accessibility').catch(() => undefined);
      await deps.invoke('macos_open_accessibility_settings').catch(() => undefined);
    },
    openScreenRecordingSettings: async () => {
      await deps.invoke('macos_open_screen_recording_settings');
    },
  }));
}
