// The registered project folders and the active one; its git and instruction-file views are a
// part of their own (workspaceViews.ts). Adding a folder widens what the assistant may touch, so
// it goes through the owner check; every other change is saved in call order through one chain.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { prefixedRefusal, refusalText } from '../platform/preview';
import { record } from '../lib/answers';
import { createWorkspaceViews, noWorkspaceViews, type WorkspaceViewActions, type WorkspaceViews } from './workspaceViews';

export type { Commit, ConfigFile, ConfigFileFailure, FileDiff, GitChange, ListState, WorkspaceList } from './workspaceViews';

export interface WorkspaceRule {
  id: string;
  label: string;
  content: string;
  enabled: boolean;
}

export interface WorkspaceEntry {
  id: string;
  name: string;
  path: string;
  site?: string;
  rules: WorkspaceRule[];
  lastOpened: string;
  hidden: boolean;
  isGit?: boolean;
  branch?: string;
  remoteUrl?: string;
  hasChanges?: boolean;
  fileCount?: number;
  configFileCount?: number;
  previewOnly?: boolean;
}

export interface WorkspaceDeps extends BridgeDeps {
  /** Runs `work` after the device owner confirmed `action`; rejects with the refusal. */
  ownerCheck: <T>(action: string, work: () => Promise<T>) => Promise<T>;
  /** How this system checks the device owner, in words ("your password" on Linux). */
  ownerCheckWords: string;
  now: () => number;
}

export interface WorkspaceState extends WorkspaceViews, WorkspaceViewActions {
  workspaces: WorkspaceEntry[];
  activeWorkspaceId: string | null;
  /** True once the first load has read which workspace is active (or found none stored). */
  choiceKnown: boolean;
  isLoading: boolean;
  loadAll: () => Promise<void>;
  /** Settles when the first load has read the stored choice; null when it already has. */
  choicePending: () => Promise<void> | null;
  /** True once the folder is in the list; a refusal is told in a toast and answers false. */
  addWorkspace: (path: string, name?: string) => Promise<boolean>;
  removeWorkspace: (id: string) => void;
  restoreWorkspace: (entry: WorkspaceEntry, makeActive: boolean) => Promise<void>;
  setWorkspaceHidden: (id: string, hidden: boolean) => void;
  setActiveWorkspace: (id: string | null) => void;
  refreshWorkspace: (id: string) => Promise<void>;
  /** Makes the workspace's folder a git repository, then reads it again. */
  initGit: (workspace: WorkspaceEntry) => Promise<void>;
  setSiteForWorkspace: (id: string, site: string) => void;
  addRule: (id: string, label: string, content: string) => void;
  updateRule: (id: string, ruleId: string, fields: Partial<Omit<WorkspaceRule, 'id'>>) => void;
  removeRule: (id: string, ruleId: string) => void;
  toggleRule: (id: string, ruleId: string) => void;
  persistAll: () => Promise<void>;
  initEvents: () => Unlisten;
}

export type WorkspaceStore = StoreApi<WorkspaceState>;

function lastSegment(path: string): string {
  const windows = /^[A-Za-z]:|^\\\\/.test(path);
  const parts = path.split(windows ? /[\\/]/ : /\//).filter((p) => p !== '');
  return parts[parts.length - 1] ?? '';
}

export function storedForm(workspaces: readonly WorkspaceEntry[], activeWorkspaceId: string | null): string {
  return JSON.stringify({
    workspaces: workspaces.map((w) => ({
      id: w.id,
      name: w.name,
      path: w.path,
      ...(w.site === undefined ? {} : { site: w.site }),
      rules: w.rules,
      lastOpened: w.lastOpened,
      hidden: w.hidden,
    })),
    activeWorkspaceId,
  });
}

function withScan(entry: WorkspaceEntry, scan: Record<string, unknown> | null): WorkspaceEntry {
  if (!scan) return { ...entry, isGit: false, branch: '', remoteUrl: '', hasChanges: false, fileCount: 0, configFileCount: 0 };
  return {
    ...entry,
    isGit: scan.is_git === true,
    branch: typeof scan.branch === 'string' ? scan.branch : '',
    remoteUrl: typeof scan.remote_url === 'string' ? scan.remote_url : '',
    hasChanges: scan.has_changes === true,
    fileCount: typeof scan.file_count === 'number' ? scan.file_count : 0,
    configFileCount: typeof scan.config_file_count === 'number' ? scan.config_file_count : 0,
  };
}

/** The stored list and the active id read from it; null when nothing (or nothing readable) is stored. */
function storedList(raw: unknown): { entries: WorkspaceEntry[]; activeId: string | null } | null {
  if (typeof raw !== 'string' || raw.trim() === '' || raw.trim() === '{}') return null;
  let stored: Record<string, unknown>;
  try {
    stored = record(JSON.parse(raw));
  } catch {
    return null;
  }
  const entries = Array.isArray(stored.workspaces) ? stored.workspaces.map(record) : [];
  if (entries.length === 0) return null;
  return {
    entries: entries.map((e) => ({
      id: String(e.id ?? ''),
      name: String(e.name ?? ''),
      path: String(e.path ?? ''),
      ...(typeof e.site === 'string' ? { site: e.site } : {}),
      rules: Array.isArray(e.rules) ? (e.rules as WorkspaceRule[]) : [],
      lastOpened: String(e.lastOpened ?? ''),
      hidden: e.hidden === true,
    })),
    activeId: typeof stored.activeWorkspaceId === 'string' ? stored.activeWorkspaceId : null,
  };
}

export function createWorkspaceStore(deps: WorkspaceDeps): WorkspaceStore {
  let chain: Promise<unknown> = Promise.resolve();
  let markChoiceKnown: () => void = () => undefined;
  const choiceRead = new Promise<void>((done) => (markChoiceKnown = done));
  let lastReconciled: string | null = null;
  let listening: Unlisten | null = null;

  return createStore<WorkspaceState>()((set, get) => {
    function enqueue<T>(work: () => Promise<T>): Promise<T> {
      const next = chain.then(work, work);
      chain = next.catch(() => undefined);
      return next;
    }

    async function scan(path: string): Promise<Record<string, unknown> | null> {
      try {
        return record(await deps.invoke('scan_workspace', { path }));
      } catch {
        return null;
      }
    }

    const views = createWorkspaceViews(deps, get, set);

    async function saveWithOwner(entries: WorkspaceEntry[], activeId: string | null, path: string): Promise<void> {
      await enqueue(() =>
        deps.ownerCheck(`add ${path} as a workspace`, () =>
          deps.invoke('change_security_setting', { key: 'qir_workspaces', value: storedForm(entries, activeId) }),
        ),
      );
    }

    return {
      workspaces: [],
      activeWorkspaceId: null,
      choiceKnown: false,
      isLoading: false,
      ...noWorkspaceViews(),
      ...views.actions,

      loadAll: async () => {
        // A workspace chosen while the list loads stays chosen.
        const activeAtStart = get().activeWorkspaceId;
        let stored: ReturnType<typeof storedList> = null;
        try {
          stored = storedList(await deps.invoke('load_workspaces'));
        } catch {
          // Nothing readable is stored: no workspace is active.
        }
        // The choice is known before the folders are scanned, so a chat started meanwhile
        // joins the workspace that will be active.
        if (stored && get().activeWorkspaceId === activeAtStart) set({ activeWorkspaceId: stored.activeId });
        if (!get().choiceKnown) {
          set({ choiceKnown: true });
          markChoiceKnown();
        }
        if (!stored) return;
        const loaded: WorkspaceEntry[] = [];
        for (const entry of stored.entries) loaded.push(withScan(entry, await scan(entry.path)));
        const chosen = get().activeWorkspaceId;
        const keepChosen = chosen !== activeAtStart && chosen !== stored.activeId && loaded.some((w) => w.id === chosen);
        set({ workspaces: loaded, activeWorkspaceId: keepChosen ? chosen : stored.activeId });
      },

      choicePending: () => (get().choiceKnown ? null : choiceRead),

      addWorkspace: async (path, name) => {
        set({ isLoading: true });
        const now = deps.now();
        if (!deps.inShell()) {
          const bare = path.replace(/^browser-preview:\/\//, '');
          const entry: WorkspaceEntry = {
            id: `preview-ws-${now}`,
            name: name || lastSegment(bare) || 'Preview project',
            path,
            rules: [],
            lastOpened: new Date(now).toISOString(),
            hidden: false,
            isGit: false,
            fileCount: 0,
            configFileCount: 0,
            previewOnly: true,
          };
          set((s) => ({ workspaces: [...s.workspaces, entry], activeWorkspaceId: entry.id, isLoading: false }));
          deps.toast({ message: `Preview project added: ${entry.name}. No local files were scanned.`, type: 'info' });
          return true;
        }
        try {
          const scanned = record(await deps.invoke('scan_workspace', { path }));
          const base: WorkspaceEntry = {
            id: `ws-${now}`,
            name: name || lastSegment(path) || 'Untitled',
            path: typeof scanned.path === 'string' ? scanned.path : path,
            rules: [],
            lastOpened: new Date(now).toISOString(),
            hidden: false,
          };
          const entry = withScan(base, scanned);
          const next = [...get().workspaces, entry];
          try {
            await saveWithOwner(next, entry.id, entry.path);
          } catch (error) {
            set({ isLoading: false });
            deps.toast({ message: prefixedRefusal('Workspace not added.', error), type: 'error', duration: 7000 });
            return false;
          }
          set({ workspaces: next, activeWorkspaceId: entry.id, isLoading: false });
          void get().persistAll();
          deps.toast({ message: `Added workspace: ${entry.name}`, type: 'success' });
          await views.load(entry);
          return true;
        } catch (error) {
          set({ isLoading: false });
          deps.toast({ message: `Failed to add workspace: ${refusalText(error)}`, type: 'error' });
          return false;
        }
      },

      removeWorkspace: (id) => {
        set((s) => ({ workspaces: s.workspaces.filter((w) => w.id !== id), activeWorkspaceId: s.activeWorkspaceId === id ? null : s.activeWorkspaceId }));
        void get().persistAll();
      },

      restoreWorkspace: async (entry, makeActive) => {
        if (get().workspaces.some((w) => w.id === entry.id)) return;
        const next = [...get().workspaces, entry];
        try {
          await saveWithOwner(next, makeActive ? entry.id : get().activeWorkspaceId, entry.path);
        } catch (error) {
          deps.toast({ message: `${entry.name} was not restored. ${refusalText(error)}`, type: 'error', duration: 7000 });
          return;
        }
        set((s) => ({ workspaces: next, activeWorkspaceId: makeActive ? entry.id : s.activeWorkspaceId }));
        void get().persistAll();
      },

      setWorkspaceHidden: (id, hidden) => {
        set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, hidden } : w)) }));
        void get().persistAll();
      },

      setActiveWorkspace: (id) => {
        views.forget();
        set({ activeWorkspaceId: id, ...noWorkspaceViews() });
        const entry = get().workspaces.find((w) => w.id === id);
        if (!entry) return;
        const stamped = { ...entry, lastOpened: new Date(deps.now()).toISOString() };
        set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? stamped : w)) }));
        void get().persistAll();
        void views.load(stamped);
      },

      refreshWorkspace: async (id) => {
        const entry = get().workspaces.find((w) => w.id === id);
        if (!entry) return;
        if (entry.previewOnly) {
          deps.toast({ message: 'Preview projects are not connected to the local filesystem.', type: 'info' });
          return;
        }
        const scanned = await scan(entry.path);
        if (!scanned) return;
        const updated = withScan(entry, scanned);
        set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? updated : w)) }));
        if (updated.isGit) await Promise.all([get().fetchCommits(entry.path), get().fetchStatus(entry.path), get().fetchBranches(entry.path)]);
      },

      initGit: async (workspace) => {
        await deps.invoke('git_init', { path: workspace.path });
        await get().refreshWorkspace(workspace.id);
      },

      addRule: (id, label, content) => {
        const rule: WorkspaceRule = { id: `rule-${deps.now()}`, label, content, enabled: true };
        set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, rules: [...w.rules, rule] } : w)) }));
        void get().persistAll();
      },
      updateRule: (id, ruleId, fields) => {
        set((s) => ({
          workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, rules: w.rules.map((r) => (r.id === ruleId ? { ...r, ...fields, id: r.id } : r)) } : w)),
        }));
        void get().persistAll();
      },
      removeRule: (id, ruleId) => {
        set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, rules: w.rules.filter((r) => r.id !== ruleId) } : w)) }));
        void get().persistAll();
      },
      toggleRule: (id, ruleId) => {
        set((s) => ({
          workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, rules: w.rules.map((r) => (r.id === ruleId ? { ...r, enabled: !r.enabled } : r)) } : w)),
        }));
        void get().persistAll();
      },

      setSiteForWorkspace: (id, site) => {
        set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, site } : w)) }));
        void get().persistAll();
      },

      persistAll: () => {
        // The list as it is now: each save in the chain writes the list of its own call.
        const { workspaces, activeWorkspaceId } = get();
        return enqueue(async () => {
          try {
            await deps.invoke('save_workspaces', { dataJson: storedForm(workspaces, activeWorkspaceId) });
          } catch (error) {
            const message = error instanceof Error ? error.message : String(error);
            if (message.startsWith('SECURITY_AUTH_REQUIRED')) {
              deps.toast({ message: `Workspaces were not saved: adding a folder needs ${deps.ownerCheckWords}. Add it from the Code page.`, type: 'error', duration: 7000 });
            }
            return;
          }
          const active = workspaces.find((w) => w.id === activeWorkspaceId)?.path ?? null;
          if (active !== lastReconciled) {
            lastReconciled = active;
            void deps.invoke('kestrum_mcp_reconcile').catch(() => undefined);
          }
        });
      },

      initEvents: () => {
        if (listening) return listening;
        if (!deps.inShell()) return () => undefined;
        const off = deps.listen('workspace-add-requested', (payload) => {
          const p = record(payload);
          const path = typeof p.path === 'string' ? p.path : '';
          if (path === '') return;
          const name = typeof p.name === 'string' && p.name !== '' ? p.name : path;
          deps.toast({
            message: `QIR created ${name}. Add ${path} as a workspace? You confirm with ${deps.ownerCheckWords}.`,
            type: 'info',
            duration: 20000,
            action: { label: 'Add workspace', onClick: () => void get().addWorkspace(path, name) },
          });
        });
        listening = () => {
          off();
          listening = null;
        };
        return listening;
      },
    };
  });
}
