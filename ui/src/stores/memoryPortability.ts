// Taking the assistant's memory elsewhere and bringing memory in: how many memories there
// are, the bundle written to a file, the import file read, and the reviewed items added. It
// keeps no data of its own: the settings section holds the review.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import type { ImportItem } from '../lib/memoryImport';
import type { UserProfile } from '../lib/preferencesRecord';

export interface MemoryPortabilityState {
  /** How many memories are kept (up to `limit`); null when the answer is no list. */
  count: (limit: number) => Promise<number | null>;
  /** Writes the profile and the memories to `path`; answers how many memories it wrote. */
  exportTo: (path: string, profile: UserProfile) => Promise<number>;
  readImportFile: (path: string) => Promise<string>;
  importItems: (source: string, items: ImportItem[]) => Promise<{ added: number; skipped: number }>;
}

export type MemoryPortabilityStore = StoreApi<MemoryPortabilityState>;

export function createMemoryPortabilityStore(deps: Pick<BridgeDeps, 'invoke'>): MemoryPortabilityStore {
  return createStore<MemoryPortabilityState>()(() => ({
    count: async (limit) => {
      const list = await deps.invoke<unknown>('memory_list', { limit });
      return Array.isArray(list) ? list.length : null;
    },
    exportTo: (path, profile) => deps.invoke<number>('memory_export_to_path', { path, profile }),
    readImportFile: (path) => deps.invoke<string>('memory_read_import_file', { path }),
    importItems: (source, items) => deps.invoke<{ added: number; skipped: number }>('memory_import', { source, items }),
  }));
}
