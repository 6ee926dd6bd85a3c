// The installed skill packs and the ones pinned into every conversation. In the browser
// preview a small catalogue of its own stands in for the back end.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { displayCategory, type CatalogPack, type CatalogSource, type PackContent } from '../lib/packCatalog';
import { interpretPackPhrase } from '../lib/packPhrases';
import { errorText } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

export type PackRecord = CatalogPack;

/** A whole installed pack as `skill_load_pack` answers it. */
export interface WholePack extends PackContent {
  manifest: PackContent['manifest'] & { id?: string };
}

/** How a change the tab asked for ended: the back end's refusal text when it did not. */
export type PackOutcome = { ok: true } | { ok: false; error: string };

/** A file chosen for import: a bundle is installed at once (its count, null when none), a pack file is read for review. */
export interface ImportPreview {
  path: string;
  content: PackContent | null;
  bundleCount: number | null;
}

/** What the chat's import phrase reports. */
export type ImportedPacks = { kind: 'pack'; name: string; procedureCount: number } | { kind: 'bundle'; count: number };

export interface PackDialogOptions {
  title: string;
  filters?: { name: string; extensions: string[] }[];
  directory?: boolean;
}

export interface PackDeps extends Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'> {
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  saveDialog: (options: { title: string; defaultPath: string; filters: { name: string; extensions: string[] }[] }) => Promise<string | null>;
  openDialog: (options: PackDialogOptions) => Promise<string | null>;
}

export interface PackState {
  availablePacks: PackRecord[];
  pinnedPackIds: string[];
  loadedPackIds: string[];
  activePack: WholePack | null;
  isLoading: boolean;
  catalogStatus: 'idle' | 'loading' | 'ready' | 'error';
  catalogError: string | null;
  catalogSource: CatalogSource;
  loadPersistedState: () => Promise<void>;
  fetchPacks: () => Promise<PackRecord[]>;
  pinPack: (id: string) => Promise<PackOutcome>;
  unpinPack: (id: string) => Promise<PackOutcome>;
  loadPack: (id: string) => Promise<PackOutcome>;
  unloadPack: (id: string) => Promise<PackOutcome>;
  unloadAll: () => Promise<PackOutcome>;
  createPack: (name: string, description: string, tags: string[]) => Promise<PackRecord | null>;
  deletePack: (id: string) => Promise<PackOutcome>;
  viewPack: (id: string) => Promise<WholePack | null>;
  addProcedure: (packId: string, procedure: unknown) => Promise<void>;
  addCommand: (packId: string, trigger: string, procedureId: string, description: string) => Promise<void>;
  addContext: (packId: string, filename: string, content: string) => Promise<void>;
  exportPack: (id: string) => Promise<boolean>;
  previewImport: () => Promise<ImportPreview | null>;
  confirmImport: (path: string) => Promise<PackRecord>;
  importPack: () => Promise<ImportedPacks | null>;
  importDirectory: () => Promise<number>;
  importBundleZip: () => Promise<number>;
  syncCdn: () => Promise<number>;
  /** The chat's local answers about packs; null lets the message go to an engine. */
  interpret: (text: string) => Promise<string | null>;
}

export type PackStore = StoreApi<PackState>;

export const PREVIEW_PINS_KEY = 'qir-preview-pinned-packs-v2';
const DEFAULT_PREVIEW_PINS = ['ableton-live', 'suno-to-human'];

const PACK_FILTER = { name: 'QIR Pack', extensions: ['qirpack'] };

// The preview's rows are content, not behaviour: a few packs of each kind, two recommended.
const PREVIEW_ROWS: PackRecord[] = [
  { id: 'ableton-live', name: 'Ableton Live', description: 'Arrange, mix and export in Ableton Live.', pack_type: 'operator', tags: ['music'], procedure_count: 4, context_file_count: 1 },
  { id: 'suno-to-human', name: 'Suno to Human', description: 'Turn generated tracks into performable arrangements.', pack_type: 'skill', tags: ['music'], procedure_count: 2 },
  { id: 'seo-audit', name: 'SEO Audit', description: 'Crawl a site and rank fixes by impact.', pack_type: 'skill', tags: ['seo'], procedure_count: 3, optional_mcp_servers: ['wordpress-site'] },
  { id: 'invoice-chaser', name: 'Invoice Chaser', description: 'Polite reminders for overdue invoices.', pack_type: 'executable', tags: ['business'], procedure_count: 1 },
  { id: 'react-review', name: 'React Review', description: 'Review React components for accessibility and state bugs.', pack_type: 'enhancement', tags: ['react'], procedure_count: 2 },
  { id: 'business-ops', name: 'Business Ops', description: 'Weekly numbers, follow-ups and the to-do list of a small business.', pack_type: 'skill', tags: ['business', 'planning'], procedure_count: 5, context_file_count: 2 },
  { id: 'agent-orchestration', name: 'Agent Orchestration', description: 'Split a large task between engines and merge what they return.', pack_type: 'enhancement', tags: ['agent', 'orchestration'], procedure_count: 3 },
  { id: 'docker-deploy', name: 'Docker Deploy', description: 'Build, tag and roll out container images.', pack_type: 'skill', tags: ['docker', 'deployment'], procedure_count: 2, required_mcp_servers: ['shell'] },
  { id: 'brand-guide', name: 'Brand Guide', description: 'Colours, type and tone of voice for every draft.', pack_type: 'knowledge', tags: ['design'], context_file_count: 3 },
  { id: 'security-review', name: 'Security Review', description: 'Look for secrets, injection and unsafe defaults in a change.', pack_type: 'skill', tags: ['security', 'code-review'], procedure_count: 2 },
];

let previewCatalogue: PackRecord[] | null = null;

/**
 * The browser preview's catalogue, with the categories it is shown under, by name. Made when it is
 * first shown: sorting by name sets the page's collation up, which the first screen never needs.
 */
export function previewCatalog(): PackRecord[] {
  previewCatalogue ??= PREVIEW_ROWS.map((pack) => ({ ...pack, category: displayCategory(pack) })).sort((a, b) => a.name.localeCompare(b.name));
  return previewCatalogue;
}

/** How many packs an import answered: the imports answer the list of manifests they wrote. */
function manifestCount(answer: unknown): number {
  return Array.isArray(answer) ? answer.length : 0;
}

function failed(error: unknown): PackOutcome {
  return { ok: false, error: errorText(error) };
}

export function createPackStore(deps: PackDeps): PackStore {
  let subscribed = false;
  // The latest read of the pins the back end keeps. Until one has answered, the store's list is
  // not theirs: a change made from it would drop them, and the chat would answer that none are pinned.
  let pinsRead: Promise<void> | null = null;

  return createStore<PackState>()((set, get) => {
    function readPreviewPins(): string[] {
      try {
        const raw = deps.storage?.getItem(PREVIEW_PINS_KEY);
        if (raw === null || raw === undefined) return DEFAULT_PREVIEW_PINS;
        const list: unknown = JSON.parse(raw);
        if (!Array.isArray(list)) return DEFAULT_PREVIEW_PINS;
        const known = new Set(previewCatalog().map((p) => p.id));
        return list.filter((id): id is string => typeof id === 'string' && known.has(id));
      } catch {
        return DEFAULT_PREVIEW_PINS;
      }
    }

    async function readPins(): Promise<void> {
      if (!deps.inShell()) {
        const pins = readPreviewPins();
        set({ availablePacks: previewCatalog(), pinnedPackIds: pins, loadedPackIds: pins, catalogStatus: 'ready', catalogSource: 'preview' });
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
    }

    /** The pins as the back end has them: read first when no read has been asked for yet. */
    async function knownPins(): Promise<string[]> {
      await (pinsRead ??= readPins());
      return get().pinnedPackIds;
    }

    async function setPinned(next: string[]): Promise<PackOutcome> {
      const previous = get().pinnedPackIds;
      set({ pinnedPackIds: next, loadedPackIds: next });
      if (!deps.inShell()) {
        deps.storage?.setItem(PREVIEW_PINS_KEY, JSON.stringify(next));
        return { ok: true };
      }
      try {
        await deps.invoke('skill_set_loaded_packs', { packIds: next });
        return { ok: true };
      } catch (error) {
        set({ pinnedPackIds: previous, loadedPackIds: previous });
        return failed(error);
      }
    }

    const pin = async (id: string) => {
      const pins = await knownPins();
      return pins.includes(id) ? { ok: true as const } : setPinned([...pins, id]);
    };
    const unpin = async (id: string) => setPinned((await knownPins()).filter((p) => p !== id));

    async function confirmImport(path: string): Promise<PackRecord> {
      const manifest = await deps.invoke<PackRecord>('skill_import_pack', { filePath: path });
      await get().fetchPacks();
      return manifest;
    }

    async function previewImport(): Promise<ImportPreview | null> {
      const path = await deps.openDialog({ title: 'Import QIR Pack', filters: [PACK_FILTER, { name: 'QIR Pack Bundle (zip)', extensions: ['zip'] }] });
      if (path === null) return null;
      if (path.toLowerCase().endsWith('.zip')) {
        const count = manifestCount(await deps.invoke<unknown>('skill_import_bundle_zip', { filePath: path }));
        await get().fetchPacks();
        return { path, content: null, bundleCount: count > 0 ? count : null };
      }
      const content = await deps.invoke<PackContent>('skill_preview_pack', { filePath: path });
      return { path, content, bundleCount: null };
    }

    return {
      availablePacks: [],
      pinnedPackIds: [],
      loadedPackIds: [],
      activePack: null,
      isLoading: false,
      catalogStatus: 'idle',
      catalogError: null,
      catalogSource: deps.inShell() ? 'native' : 'preview',

      loadPersistedState: async () => {
        pinsRead = readPins();
        await pinsRead;
        if (!deps.inShell()) return;
        await get().fetchPacks();
        if (!subscribed) {
          subscribed = true;
          deps.listen('skill-packs-updated', () => void get().fetchPacks());
        }
      },

      fetchPacks: async () => {
        if (!deps.inShell()) {
          set({ availablePacks: previewCatalog(), catalogStatus: 'ready' });
          return previewCatalog();
        }
        set({ catalogStatus: 'loading', isLoading: true });
        try {
          const answer = await deps.invoke<unknown>('skill_list_packs');
          const packs = (Array.isArray(answer) ? answer : []).filter(
            (p): p is PackRecord => typeof p === 'object' && p !== null && typeof (p as PackRecord).id === 'string' && typeof (p as PackRecord).name === 'string',
          );
          set({ availablePacks: packs, catalogStatus: 'ready', catalogError: null, isLoading: false });
          return packs;
        } catch (error) {
          set({ availablePacks: [], catalogStatus: 'error', catalogError: errorText(error), isLoading: false });
          return [];
        }
      },

      pinPack: pin,
      unpinPack: unpin,
      loadPack: pin,
      unloadPack: unpin,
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

      deletePack: async (id) => {
        try {
          await deps.invoke('skill_delete_pack', { packId: id });
        } catch (error) {
          return failed(error);
        }
        // A pin left behind in the back end would keep holding one of its few pin places.
        if ((await knownPins()).includes(id)) await setPinned(get().pinnedPackIds.filter((p) => p !== id));
        if (get().activePack?.manifest.id === id) set({ activePack: null });
        await get().fetchPacks();
        return { ok: true };
      },

      viewPack: async (id) => {
        try {
          const pack = await deps.invoke<WholePack>('skill_load_pack', { packId: id });
          set({ activePack: pack });
          return pack;
        } catch {
          set({ activePack: null });
          return null;
        }
      },

      addProcedure: async (packId, procedure) => {
        await deps.invoke('skill_add_procedure', { packId, procedureJson: typeof procedure === 'string' ? procedure : JSON.stringify(procedure) });
      },
      addCommand: async (packId, trigger, procedureId, description) => {
        await deps.invoke('skill_add_command', { packId, trigger, procedureId, description });
      },
      addContext: async (packId, filename, content) => {
        await deps.invoke('skill_add_context', { packId, filename, content });
      },

      exportPack: async (id) => {
        const pack = get().availablePacks.find((p) => p.id === id);
        const path = await deps.saveDialog({ title: `Export "${pack?.name ?? id}" QIR Pack`, defaultPath: `${id}.qirpack`, filters: [PACK_FILTER] });
        if (path === null) return false;
        await deps.invoke('skill_export_pack', { packId: id, destPath: path });
        return true;
      },

      previewImport,
      confirmImport,

      importPack: async () => {
        const preview = await previewImport();
        if (preview === null) return null;
        if (preview.content === null) return { kind: 'bundle', count: preview.bundleCount ?? 0 };
        const manifest = await confirmImport(preview.path);
        return { kind: 'pack', name: manifest.name ?? preview.path, procedureCount: manifest.procedure_count ?? 0 };
      },

      importDirectory: async () => {
        const path = await deps.openDialog({ title: 'Select QIR Packs Folder', directory: true });
        if (path === null) return 0;
        const count = manifestCount(await deps.invoke<unknown>('skill_import_directory', { dirPath: path }));
        await get().fetchPacks();
        return count;
      },

      importBundleZip: async () => {
        const path = await deps.openDialog({ title: 'Import QIR Pack Bundle', filters: [{ name: 'QIR Pack Bundle', extensions: ['zip'] }] });
        if (path === null) return 0;
        const count = manifestCount(await deps.invoke<unknown>('skill_import_bundle_zip', { filePath: path }));
        await get().fetchPacks();
        return count;
      },

      syncCdn: async () => {
        const answer = await deps.invoke<unknown>('skill_sync_cdn');
        const count = typeof answer === 'number' && Number.isFinite(answer) ? answer : 0;
        if (count > 0) await get().fetchPacks();
        return count;
      },

      interpret: (text) =>
        interpretPackPhrase(text, {
          inShell: deps.inShell(),
          fetchPacks: () => get().fetchPacks(),
          pinnedIds: knownPins,
          pin: async (id) => (await get().pinPack(id)).ok,
          unpin: async (id) => (await get().unpinPack(id)).ok,
          unpinAll: async () => (await get().unloadAll()).ok,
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
