// The folders QIR and its engines may read and write: the workspace root, which is always
// allowed, and the folders granted beside it. Granting widens access, so it goes through the
// owner-confirmed change (platform/ownerCheck.ts); revoking narrows it and is a plain write.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface FileAccessState {
  /** The workspace root ('' when the answer names none). */
  workspaceRoot: () => Promise<string>;
  grantedRoots: () => Promise<string[]>;
  /** Writes a narrower list; a wider one needs the owner check. */
  setGrantedRoots: (roots: string[]) => Promise<void>;
  /** Calls `handler` whenever the granted folders change (a turn may be granted one). */
  onGrantsChanged: (handler: () => void) => Unlisten;
  /** Brings the engines' own MCP configuration in line with the granted folders. */
  reconcileEngines: () => Promise<void>;
}

export type FileAccessStore = StoreApi<FileAccessState>;

export function createFileAccessStore(deps: Pick<BridgeDeps, 'invoke' | 'listen'>): FileAccessStore {
  return createStore<FileAccessState>()(() => ({
    workspaceRoot: async () => {
      const root = await deps.invoke<unknown>('fs_workspace_root');
      return typeof root === 'string' ? root : '';
    },
    grantedRoots: async () => {
      const granted = await deps.invoke<unknown>('get_granted_file_roots');
      return Array.isArray(granted) ? (granted as string[]) : [];
    },
    setGrantedRoots: async (roots) => {
      await deps.invoke('set_granted_file_roots', { roots });
    },
    onGrantsChanged: (handler) => deps.listen('granted-roots-updated', () => handler()),
    reconcileEngines: async () => {
      await deps.invoke('kestrum_mcp_reconcile');
    },
  }));
}
