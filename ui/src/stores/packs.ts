// The installed skill packs and the ones pinned into every conversation. In the browser
// preview a small catalogue of its own stands in for the back end.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { interpretPackPhrase, type PackSummary } from '../lib/packPhrases';
import type { BridgeDeps } from '../platform/bridgeDeps';

export interface PackRecord extends PackSummary {
  description?: string;
  version?: string;
  author?: string;
  tags?: string[];
  icon?: string;
  category?: string;
  pack_type?: string;
  always_loaded?: boolean;
}

export interface PackDeps extends Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'> {
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  saveDialog: (options: { title: string; defaultPath: string; filters: { name: string; extensions: string[] }[] }) => Promise<string | null>;
  openDialog: (options: { title: string; filters: { name: string; extensions: string[] }[] }) => Promise<string | null>;
}

export interface PackState {
  availablePacks: PackRecord[];
  pinnedPackIds: string[];
  loadedPackIds: string[];
  isLoading: boolean;
  catalogStatus: 'idle' | 'loading' | 'ready' | 'error';
  catalogError: string | null;
  catalogSource: 'native' | 'preview';
  loadPersistedState: () => Promise<void>;
  fetchPacks: () => Promise<PackRecord[]>;
  pinPack: (id: string) => Promise<boolean>;
  unpinPack: (id: string) => Promise<boolean>;
  unloadAll: () => Promise<boolean>;
  createPack: (name: string, description: string, tags: string[]) => Promise<PackRecord | null>;
  exportPack: (id: string) => Promise<boolean>;
  importPack: () => Promise<{ name: string; procedureCount: number } | null>;
  /** The chat's local answers about packs; null lets the message go to an engine. */
  interpret: (text: string) => Promise<string | null>;
}

export type PackStore = StoreApi<PackState>;

export const PREVIEW_PINS_KEY = 'qir-preview-pinned-packs-v2';
const DEFAULT_PREVIEW_PINS = ['ableton-live', 'suno-to-human'];

export const PREVIEW_CATALOG: PackRecord[] = [
  { id: 'ableton-live', name: 'Ableton Live', description: 'Arrange, mix and export in Ableton Live.', pack_type: 'operator', tags: ['music'], procedure_count: 4 },
  { id: 'suno-to-human', name: 'Suno to Human', description: 'Turn generated tracks into performable arrangements.', pack_type: 'skill', tags: ['music'], procedure_count: 2 },
  { id: 'seo-audit', name: 'SEO Audit', description: 'Crawl a site and rank fixes by impact.', pack_type: 'skill', tags: ['seo'], procedure_count: 3 },
  { id: 'invoice-chaser', name: 'Invoice Chaser', description: 'Polite reminders for overdue invoices.', pack_type: 'executable', tags: ['business'], procedure_count: 1 },
  { id: 'react-review', name: 'React Review', description: 'Review React components for accessibility and state bugs.', pack_type: 'enhancement', tags: ['react'], procedure_count: 2 },
];

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createPackStore(deps: PackDeps): PackStore {
  let subscribed = false;

  return createStore<PackState>()((set, get) => {
    function readPreviewPins(): string[] {
      try {
        const raw = deps.storage?.getItem(PREVIEW_PINS_KEY);
        if (raw === null || raw === undefined) return DEFAULT_PREVIEW_PINS;
        const list: unknown = JSON.parse(raw);
        if (!Array.isArray(list)) return DEFAULT_PREVIEW_PINS;
        const known = new Set(PREVIEW_CATALOG.map((p) => p.id));
        return list.filter((id): id is string => typeof id === 'string' && known.has(id));
      } catch {
        return DEFAULT_PREVIEW_PINS;
      }
    }

    async function setPinned(next: string[]): Promise<boolean> {
      const previous = get().pinnedPackIds;
      set({ pinnedPackIds: next, loadedPackIds: next });
      if (!deps.inShell()) {
        deps.storage?.setItem(PREVIEW_PINS_KEY, JSON.stringify(next));
        return true;
      }
      try {
        await deps.invoke('skill_set_loaded_packs', { packIds: next });
        return true;
      } catch {
        set({ pinnedPackIds: previous, loadedPackIds: previous });
        return false;
      }
    }

    return {
      availablePacks: [],
      pinnedPackIds: [],
      loadedPackIds: [],
      isLoading: false,
      catalogStatus: 'idle',
      catalogError: null,
      catalogSource: deps.inShell() ? 'native' : 'preview',

      loadPersistedState: async () => {
        if (!deps.inShell()) {
          const pins = readPreviewPins();
          set({ availablePacks: PREVIEW_CATALOG, pinnedPackIds: pins, loadedPackIds: pins, catalogStatus: 'ready', catalogSource: 'preview' });
          return;
        }
        let pinned: string[] = [];
        try {
          const answer = await deps.invoke<unknown>('skill_get_loaded_packs');
          pinned = Array.isArray(answer) ? answer.filter((id): id is string => typeof id === 'string') : [];
        } catch {
          pinned = [];
        }
        set({ pinnedPackIds: pinned, loadedPackIds: pinned });
        await get().fetchPacks();
        if (!subscribed) {
          subscribed = true;
          deps.listen('skill-packs-updated', () => void get().fetchPacks());
        }
      },

      fetchPacks: async () => {
        if (!deps.inShell()) {
          set({ availablePacks: PREVIEW_CATALOG, catalogStatus: 'ready' });
          return PREVIEW_CATALOG;
        }
        set({ catalogStatus: 'loading', isLoading: true });
        try {
          const answer = await deps.invoke<unknown>('skill_list_packs');
          const packs = (Array.isArray(answer) ? answer : []).filter(
            (p): p is PackRecord => typeof p === 'object' && p !== null && typeof (p as PackRecord).id === 'string',
          );
          set({ availablePacks: packs, catalogStatus: 'ready', catalogError: null, isLoading: false });
          return packs;
        } catch (error) {
          set({ availablePacks: [], catalogStatus: 'error', catalogError: errorMessage(error), isLoading: false });
          return [];
        }
      },

      pinPack: async (id) => (get().pinnedPackIds.includes(id) ? true : setPinned([...get().pinnedPackIds, id])),
      unpinPack: async (id) => setPinned(get().pinnedPackIds.filter((p) => p !== id)),
      unloadAll: async () => setPinned([]),

      createPack: async (name, description, tags) => {
        try {
          const pack = await deps.invoke<PackRecord>('skill_create_pack', { name, description, tags });
          await get().fetchPacks();
          return pack;
        } catch {
          return null;
        }
      },

      exportPack: async (id) => {
        const pack = get().availablePacks.find((p) => p.id === id);
        const path = await deps.saveDialog({
          title: `Export "${pack?.name ?? id}" QIR Pack`,
          defaultPath: `${id}.qirpack`,
          filters: [{ name: 'QIR Pack', extensions: ['qirpack'] }],
        });
        if (path === null) return false;
        await deps.invoke('skill_export_pack', { packId: id, destPath: path });
        return true;
      },

      importPack: async () => {
        const path = await deps.openDialog({
          title: 'Import QIR Pack',
          filters: [
            { name: 'QIR Pack', extensions: ['qirpack'] },
            { name: 'QIR Pack Bundle (zip)', extensions: ['zip'] },
          ],
        });
        if (path === null) return null;
        if (path.toLowerCase().endsWith('.zip')) {
          const count = await deps.invoke<unknown>('skill_import_bundle_zip', { filePath: path });
          await get().fetchPacks();
          return { name: 'the bundle', procedureCount: typeof count === 'number' ? count : 0 };
        }
        const manifest = await deps.invoke<Record<string, unknown>>('skill_import_pack', { filePath: path });
        await get().fetchPacks();
        const procedures = Array.isArray(manifest.procedures) ? manifest.procedures.length : 0;
        return { name: typeof manifest.name === 'string' ? manifest.name : path, procedureCount: procedures };
      },

      interpret: (text) =>
        interpretPackPhrase(text, {
          inShell: deps.inShell(),
          fetchPacks: () => get().fetchPacks(),
          pinnedIds: () => get().pinnedPackIds,
          pin: (id) => get().pinPack(id),
          unpin: (id) => get().unpinPack(id),
          unpinAll: () => get().unloadAll(),
          exportPack: (id) => get().exportPack(id),
          createPack: async (name) => {
            // Unlike the settings page, the phrase reports the back end's own refusal.
            const pack = await deps.invoke<{ id?: string }>('skill_create_pack', { name, description: '' });
            return pack;
          },
          importPack: () => get().importPack(),
        }),
    };
  });
}
