import { describe, expect, it } from 'vitest';
import { ScriptedBridge } from '../testing/scriptedBridge';
import { createPackStore, previewCatalog, PREVIEW_PINS_KEY, type PackDialogOptions, type PackStore } from './packs';

const manifest = (id: string, procedures = 0) => ({ id, name: id.toUpperCase(), procedure_count: procedures });

function harness({ inShell = true, picked = '/home/ada/packs/a.qirpack' }: { inShell?: boolean; picked?: string | null } = {}) {
  const bridge = new ScriptedBridge();
  const dialogs: PackDialogOptions[] = [];
  const stored = new Map<string, string>();
  let next: string | null = picked;
  const store: PackStore = createPackStore({
    invoke: bridge.invoke,
    listen: bridge.listen,
    inShell: () => inShell,
    storage: { getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => void stored.set(key, value) },
    saveDialog: async () => next,
    openDialog: async (options) => {
      dialogs.push(options);
      return next;
    },
  });
  bridge.on('skill_list_packs', [manifest('a'), manifest('b')]);
  return { bridge, store, dialogs, stored, pick: (path: string | null) => (next = path) };
}

const lists = (bridge: ScriptedBridge) => bridge.callsOf('skill_list_packs').length;

describe('imports count the manifests they answer', () => {
  const three = [manifest('x', 1), manifest('y', 2), manifest('z', 0)];

  it('a bundle chosen for import is installed at once and counted 3', async () => {
    const { bridge, store, dialogs } = harness({ picked: '/home/ada/Bundle.ZIP' });
    bridge.on('skill_import_bundle_zip', three);
    expect(await store.getState().previewImport()).toEqual({ path: '/home/ada/Bundle.ZIP', content: null, bundleCount: 3 });
    expect(bridge.callsOf('skill_import_bundle_zip')).toEqual([{ filePath: '/home/ada/Bundle.ZIP' }]);
    expect(bridge.callsOf('skill_preview_pack')).toEqual([]);
    expect(lists(bridge)).toBe(1);
    expect(dialogs[0]).toEqual({
      title: 'Import QIR Pack',
      filters: [
        { name: 'QIR Pack', extensions: ['qirpack'] },
        { name: 'QIR Pack Bundle (zip)', extensions: ['zip'] },
      ],
    });
    // The chat's phrase reports the packs, not 0.
    expect(await store.getState().interpret('import a qir pack')).toBe('Imported 3 QIR packs from the bundle.');
  });

  it('a bundle that held no pack answers no count', async () => {
    const { bridge, store } = harness({ picked: '/home/ada/empty.zip' });
    bridge.on('skill_import_bundle_zip', []);
    expect((await store.getState().previewImport())?.bundleCount).toBeNull();
    expect(await store.getState().interpret('import pack')).toBe('No QIR packs were found in that bundle.');
  });

  it('the bundle and folder imports answer how many were written', async () => {
    const { bridge, store, dialogs, pick } = harness({ picked: '/home/ada/more.zip' });
    bridge.on('skill_import_bundle_zip', three);
    bridge.on('skill_import_directory', [...three, manifest('x', 1)]);
    expect(await store.getState().importBundleZip()).toBe(3);
    pick('/home/ada/packs');
    expect(await store.getState().importDirectory()).toBe(4);
    expect(bridge.callsOf('skill_import_directory')).toEqual([{ dirPath: '/home/ada/packs' }]);
    expect(dialogs.map((d) => [d.title, d.directory ?? false])).toEqual([
      ['Import QIR Pack Bundle', false],
      ['Select QIR Packs Folder', true],
    ]);
    expect(lists(bridge)).toBe(2);
    pick(null);
    expect([await store.getState().importDirectory(), await store.getState().importBundleZip()]).toEqual([0, 0]);
    expect(lists(bridge)).toBe(2);
  });

  it('a pack file is read for review without installing it; confirming installs it and lists again', async () => {
    const { bridge, store } = harness();
    const content = { manifest: { name: 'A' }, procedures: [], commands: [], context_files: [] };
    bridge.on('skill_preview_pack', content);
    bridge.on('skill_import_pack', manifest('a', 3));
    expect(await store.getState().previewImport()).toEqual({ path: '/home/ada/packs/a.qirpack', content, bundleCount: null });
    expect(bridge.callsOf('skill_import_pack')).toEqual([]);
    expect(await store.getState().confirmImport('/home/ada/packs/a.qirpack')).toEqual(manifest('a', 3));
    expect(bridge.callsOf('skill_import_pack')).toEqual([{ filePath: '/home/ada/packs/a.qirpack' }]);
    expect(lists(bridge)).toBe(1);
    // The phrase reads the installed manifest's procedure count.
    expect(await store.getState().interpret('import qir pack')).toBe('Imported A QIR pack with 3 procedures.');
  });

  it('a refused preview or install reaches the caller; a cancelled dialog is null', async () => {
    const { bridge, store, pick } = harness();
    bridge.on('skill_preview_pack', ScriptedBridge.fail('Invalid .qirpack file: expected an object'));
    await expect(store.getState().previewImport()).rejects.toThrow('Invalid .qirpack file: expected an object');
    bridge.on('skill_import_pack', ScriptedBridge.fail('File does not exist'));
    await expect(store.getState().confirmImport('/gone.qirpack')).rejects.toThrow('File does not exist');
    pick(null);
    expect(await store.getState().previewImport()).toBeNull();
    expect(await store.getState().interpret('import pack')).toBe('Import cancelled.');
  });
});

describe('catalogue sync', () => {
  it.each([
    [0, 0],
    [2, 1],
  ])('%d added or updated lists the packs again %d times', async (added, fetches) => {
    const { bridge, store } = harness();
    bridge.on('skill_sync_cdn', added);
    expect(await store.getState().syncCdn()).toBe(added);
    expect(lists(bridge)).toBe(fetches);
  });

  it('an unreachable server is a failure, not 0', async () => {
    const { bridge, store } = harness();
    bridge.on('skill_sync_cdn', ScriptedBridge.fail('Could not reach the content server'));
    await expect(store.getState().syncCdn()).rejects.toThrow('Could not reach the content server');
    expect(lists(bridge)).toBe(0);
  });
});

describe('pins', () => {
  it('a refused pin restores the list and answers why', async () => {
    const { bridge, store } = harness();
    bridge.on('skill_get_loaded_packs', ['a', 'b', 'c', 'd', 'e']);
    await store.getState().loadPersistedState();
    bridge.on('skill_set_loaded_packs', ScriptedBridge.fail('Cannot load more than 5 skill packs at once'));
    expect(await store.getState().pinPack('f')).toEqual({ ok: false, error: 'Cannot load more than 5 skill packs at once' });
    expect(bridge.callsOf('skill_set_loaded_packs')).toEqual([{ packIds: ['a', 'b', 'c', 'd', 'e', 'f'] }]);
    expect([store.getState().pinnedPackIds, store.getState().loadedPackIds]).toEqual([
      ['a', 'b', 'c', 'd', 'e'],
      ['a', 'b', 'c', 'd', 'e'],
    ]);
    bridge.on('skill_set_loaded_packs', null);
    expect(await store.getState().unpinPack('c')).toEqual({ ok: true });
    expect(store.getState().pinnedPackIds).toEqual(['a', 'b', 'd', 'e']);
    // Pinning what is pinned sends nothing.
    expect(await store.getState().loadPack('a')).toEqual({ ok: true });
    expect(bridge.callsOf('skill_set_loaded_packs')).toHaveLength(2);
  });

  it('loading: unreadable pins are none; the update event is followed once and lists again', async () => {
    const { bridge, store } = harness();
    bridge.on('skill_get_loaded_packs', ScriptedBridge.fail('The local database is not available.'));
    await store.getState().loadPersistedState();
    await store.getState().loadPersistedState();
    expect(store.getState().pinnedPackIds).toEqual([]);
    expect(store.getState().catalogStatus).toBe('ready');
    const before = lists(bridge);
    bridge.emit('skill-packs-updated', 2);
    expect(lists(bridge)).toBe(before + 1);
  });

  // The page reads the pins after its first paint; a chat message or a click can come first.
  it.each([
    ['the chat asks what is pinned', (store: PackStore) => store.getState().interpret('what skills are pinned'), 'Pinned packs (always active): A\nQIR also auto-selects additional packs based on your messages.', []],
    ['the chat pins another pack', (store: PackStore) => store.getState().interpret('pin qir pack B'), 'Pinned B QIR pack. It will always be active alongside auto-selected packs.', [{ packIds: ['a', 'b'] }]],
    ['the chat unpins them all', (store: PackStore) => store.getState().interpret('unpin all skills'), 'Unpinned all 1 QIR pack. QIR will still auto-select packs based on your messages.', [{ packIds: [] }]],
    ['the tab pins another pack', (store: PackStore) => store.getState().pinPack('b'), { ok: true }, [{ packIds: ['a', 'b'] }]],
    ['the tab unpins one that is not pinned', (store: PackStore) => store.getState().unpinPack('c'), { ok: true }, [{ packIds: ['a'] }]],
  ])('before any read of the pins, %s: the back end pins are read first and kept', async (_when, act, answer, changes) => {
    const { bridge, store } = harness();
    bridge.on('skill_get_loaded_packs', ['a']);
    bridge.on('skill_set_loaded_packs', null);
    expect(await act(store)).toEqual(answer);
    expect(bridge.callsOf('skill_set_loaded_packs')).toEqual(changes);
    expect(bridge.callsOf('skill_get_loaded_packs')).toHaveLength(1);
  });

  it('a phrase sent while the pins are being read waits for that read and reads them no second time', async () => {
    const { bridge, store } = harness();
    let answer: (pins: string[]) => void = () => undefined;
    bridge.on('skill_get_loaded_packs', () => new Promise<string[]>((done) => (answer = done)));
    const loading = store.getState().loadPersistedState();
    const asked = store.getState().interpret('what skills are pinned');
    answer(['b']);
    expect(await asked).toBe('Pinned packs (always active): B\nQIR also auto-selects additional packs based on your messages.');
    await loading;
    expect(bridge.callsOf('skill_get_loaded_packs')).toHaveLength(1);
  });

  it('a failed list empties the catalogue and keeps the failure', async () => {
    const { bridge, store } = harness();
    await store.getState().fetchPacks();
    bridge.on('skill_list_packs', ScriptedBridge.fail('Failed to read skill-packs dir: Permission denied'));
    expect(await store.getState().fetchPacks()).toEqual([]);
    expect([store.getState().availablePacks, store.getState().catalogStatus, store.getState().catalogError]).toEqual([[], 'error', 'Failed to read skill-packs dir: Permission denied']);
  });

  it('in the preview pins are kept in local storage; unknown ids are dropped, nothing unreadable breaks them', async () => {
    const { bridge, store, stored } = harness({ inShell: false });
    await store.getState().loadPersistedState();
    expect(store.getState().pinnedPackIds).toEqual(['ableton-live', 'suno-to-human']);
    expect(store.getState().catalogSource).toBe('preview');
    await store.getState().pinPack('seo-audit');
    expect(JSON.parse(stored.get(PREVIEW_PINS_KEY) ?? '')).toEqual(['ableton-live', 'suno-to-human', 'seo-audit']);
    stored.set(PREVIEW_PINS_KEY, JSON.stringify(['seo-audit', 'gone-pack', 7]));
    await store.getState().loadPersistedState();
    expect(store.getState().pinnedPackIds).toEqual(['seo-audit']);
    stored.set(PREVIEW_PINS_KEY, '{not json');
    await store.getState().loadPersistedState();
    expect(store.getState().pinnedPackIds).toEqual(['ableton-live', 'suno-to-human']);
    expect(bridge.calls).toEqual([]);
    expect(previewCatalog().every((p) => p.category !== undefined && p.category !== '')).toBe(true);
    expect(previewCatalog().map((p) => p.name)).toEqual([...previewCatalog().map((p) => p.name)].sort((a, b) => a.localeCompare(b)));
  });
});

describe('delete, view, export', () => {
  it('a refused delete answers its failure and changes nothing', async () => {
    const { bridge, store } = harness();
    bridge.on('skill_get_loaded_packs', ['a']);
    await store.getState().loadPersistedState();
    bridge.on('skill_delete_pack', ScriptedBridge.fail("Failed to delete skill pack 'a': Permission denied"));
    expect(await store.getState().deletePack('a')).toEqual({ ok: false, error: "Failed to delete skill pack 'a': Permission denied" });
    expect(store.getState().pinnedPackIds).toEqual(['a']);
    expect(bridge.callsOf('skill_set_loaded_packs')).toEqual([]);
  });

  it('deleting a pinned, open pack unpins it in the back end too, closes it and lists again', async () => {
    const { bridge, store } = harness();
    bridge.on('skill_get_loaded_packs', ['a', 'b']);
    await store.getState().loadPersistedState();
    bridge.on('skill_load_pack', { manifest: { id: 'a', name: 'A' }, procedures: [], commands: [], context_files: [] });
    await store.getState().viewPack('a');
    bridge.on('skill_delete_pack', null);
    bridge.on('skill_set_loaded_packs', null);
    const before = lists(bridge);
    expect(await store.getState().deletePack('a')).toEqual({ ok: true });
    expect(bridge.callsOf('skill_delete_pack')).toEqual([{ packId: 'a' }]);
    expect(bridge.callsOf('skill_set_loaded_packs')).toEqual([{ packIds: ['b'] }]);
    expect([store.getState().pinnedPackIds, store.getState().activePack]).toEqual([['b'], null]);
    expect(lists(bridge)).toBe(before + 1);
  });

  it('viewing a pack that cannot be read leaves none open', async () => {
    const { bridge, store } = harness();
    bridge.on('skill_load_pack', ScriptedBridge.fail('Skill pack not found: nope'));
    expect(await store.getState().viewPack('nope')).toBeNull();
    expect(store.getState().activePack).toBeNull();
  });

  it('export asks where, with the pack name and id; cancelled is false; authoring calls pass their fields', async () => {
    const { bridge, store, pick } = harness({ picked: '/home/ada/a.qirpack' });
    await store.getState().fetchPacks();
    bridge.on('skill_export_pack', '/home/ada/a.qirpack');
    expect(await store.getState().exportPack('a')).toBe(true);
    expect(bridge.callsOf('skill_export_pack')).toEqual([{ packId: 'a', destPath: '/home/ada/a.qirpack' }]);
    pick(null);
    expect(await store.getState().exportPack('a')).toBe(false);

    bridge.on('skill_add_procedure', null).on('skill_add_command', null).on('skill_add_context', ScriptedBridge.fail("Context file 'x' too large (max 100000 chars)"));
    await store.getState().addProcedure('a', { id: 'p', name: 'P', steps: [] });
    await store.getState().addCommand('a', 'do it', 'p', 'Does it');
    await expect(store.getState().addContext('a', 'x', 'y')).rejects.toThrow('too large');
    expect(bridge.callsOf('skill_add_procedure')).toEqual([{ packId: 'a', procedureJson: '{"id":"p","name":"P","steps":[]}' }]);
    expect(bridge.callsOf('skill_add_command')).toEqual([{ packId: 'a', trigger: 'do it', procedureId: 'p', description: 'Does it' }]);
    expect(bridge.callsOf('skill_add_context')).toEqual([{ packId: 'a', filename: 'x', content: 'y' }]);
  });
});
