// The desktop operator: whether it is acting on the desktop or halted, its stop and resume, and
// the permissions it needs to drive and see the desktop. It keeps no data of its own: the
// banner polls and the permissions section holds its last reply.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';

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
  halt: () => Promise<void>;
  resume: () => Promise<void>;
  permissions: () => Promise<PermissionReply>;
  /** Asks for the accessibility permission, then opens its settings; neither failure stops the other. */
  enableAccessibility: () => Promise<void>;
  openScreenRecordingSettings: () => Promise<void>;
}

export type OperatorStore = StoreApi<OperatorState>;

export function createOperatorStore(deps: Pick<BridgeDeps, 'invoke'>): OperatorStore {
  return createStore<OperatorState>()(() => ({
    isActive: async () => (await deps.invoke<unknown>('operator_is_active')) === true,
    isHalted: async () => (await deps.invoke<unknown>('operator_is_halted')) === true,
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
