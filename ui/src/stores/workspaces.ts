// The registered project folders, the active one and its git and instruction-file views.
// Adding a folder widens what the assistant may touch, so it goes through the owner check;
// every other change is saved in call order through one chain.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { CommandName, Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { prefixedRefusal, refusalText } from '../platform/preview';
import { latestRequest, type LatestRequest } from '../lib/latestRequest';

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

export interface ConfigFile {
  name: string;
  relativePath: string;
  fileType: string;
  description: string;
  exists: boolean;
}

export interface Commit {
  hash: string;
  short_hash: string;
  author: string;
  date: string;
  message: string;
}

export interface FileDiff {
  file: string;
  additions: number;
  deletions: number;
  patch: string;
}

export interface GitChange {
  path: string;
  status: string;
}

/** The lists the view shows for the active workspace; each has its own answer state. */
export type WorkspaceList = 'commits' | 'diffFiles' | 'gitFiles' | 'branches' | 'configFiles';

/**
 * Whether a list holds an answer: an empty list means "nothing there" only once `loaded`;
 * a failed read keeps its text in `error` instead.
 */
export interface ListState {
  loaded: boolean;
  error: string | null;
}

export interface ConfigFileFailure {
  relativePath: string;
  error: string;
}

export interface WorkspaceDeps extends BridgeDeps {
  /** Runs `work` after the device owner confirmed `action`; rejects with the refusal. */
  ownerCheck: <T>(action: string, work: () => Promise<T>) => Promise<T>;
  /** How this system checks the device owner, in words ("your password" on Linux). */
  ownerCheckWords: string;
  now: () => number;
}

export interface WorkspaceState {
  workspaces: WorkspaceEntry[];
  activeWorkspaceId: string | null;
  commits: Commit[];
  diffFiles: FileDiff[];
  gitFiles: GitChange[];
  branches: string[];
  lists: Record<WorkspaceList, ListState>;
  selectedCommitHash: string | null;
  isLoading: boolean;
  configFiles: ConfigFile[];
  activeConfigFile: string | null;
  configFileContent: string;
  configFileDirty: boolean;
  /** The file whose read failed: the editor stays closed, so nothing unseen is written over. */
  configFileFailure: ConfigFileFailure | null;
  loadAll: () => Promise<void>;
  addWorkspace: (path: string, name?: string) => Promise<void>;
  removeWorkspace: (id: string) => void;
  restoreWorkspace: (entry: WorkspaceEntry, makeActive: boolean) => Promise<void>;
  setWorkspaceHidden: (id: string, hidden: boolean) => void;
  setActiveWorkspace: (id: string | null) => void;
  refreshWorkspace: (id: string) => Promise<void>;
  /** Makes the workspace's folder a git repository, then reads it again. */
  initGit: (workspace: WorkspaceEntry) => Promise<void>;
  fetchCommits: (path: string, count?: number) => Promise<void>;
  fetchDiff: (path: string, hash?: string | null) => Promise<void>;
  fetchStatus: (path: string) => Promise<void>;
  fetchBranches: (path: string) => Promise<void>;
  scanConfigFiles: (path: string) => Promise<void>;
  openConfigFile: (relativePath: string) => Promise<void>;
  closeConfigFile: () => void;
  setConfigFileContent: (text: string) => void;
  saveConfigFile: () => Promise<void>;
  createConfigFile: (relativePath: string, content: string) => Promise<void>;
  setSiteForWorkspace: (id: string, site: string) => void;
  selectCommit: (hash: string | null) => void;
  addRule: (id: string, label: string, content: string) => void;
  updateRule: (id: string, ruleId: string, fields: Partial<Omit<WorkspaceRule, 'id'>>) => void;
  removeRule: (id: string, ruleId: string) => void;
  toggleRule: (id: string, ruleId: string) => void;
  persistAll: () => Promise<void>;
  initEvents: () => Unlisten;
}

export type WorkspaceStore = StoreApi<WorkspaceState>;

const UNLOADED: ListState = { loaded: false, error: null };
const NO_LISTS: Record<WorkspaceList, ListState> = {
  commits: UNLOADED,
  diffFiles: UNLOADED,
  gitFiles: UNLOADED,
  branches: UNLOADED,
  configFiles: UNLOADED,
};

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function commitOf(r: Record<string, unknown>): Commit {
  return { hash: text(r.hash), short_hash: text(r.short_hash), author: text(r.author), date: text(r.date), message: text(r.message) };
}

function diffOf(r: Record<string, unknown>): FileDiff {
  return { file: text(r.file), additions: count(r.additions), deletions: count(r.deletions), patch: text(r.patch) };
}

function changeOf(r: Record<string, unknown>): GitChange {
  return { path: text(r.path), status: text(r.status) };
}

function configOf(r: Record<string, unknown>): ConfigFile {
  return {
    name: text(r.name),
    relativePath: text(r.relative_path),
    fileType: text(r.file_type),
    description: text(r.description),
    exists: r.exists === true,
  };
}

function rec(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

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

export function createWorkspaceStore(deps: WorkspaceDeps): WorkspaceStore {
  let chain: Promise<unknown> = Promise.resolve();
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
        return rec(await deps.invoke('scan_workspace', { path }));
      } catch {
        return null;
      }
    }

    // One numbering per list: switching workspaces starts a new request for each, so an
    // answer still on its way for the previous workspace is dropped.
    const requests: Record<WorkspaceList, LatestRequest> = {
      commits: latestRequest(),
      diffFiles: latestRequest(),
      gitFiles: latestRequest(),
      branches: latestRequest(),
      configFiles: latestRequest(),
    };

    function forgetRequests(): void {
      for (const request of Object.values(requests)) request.begin();
    }

    function setList(name: WorkspaceList, state: ListState, fields: Partial<WorkspaceState>): void {
      set((s) => ({ ...fields, lists: { ...s.lists, [name]: state } }));
    }

    async function fetchList<T>(name: WorkspaceList, command: CommandName, args: Record<string, unknown>, read: (answer: unknown) => T[]): Promise<void> {
      await requests[name].run(
        () => deps.invoke<unknown>(command, args),
        (answer) => setList(name, { loaded: true, error: null }, { [name]: read(answer) }),
        (error) => setList(name, { loaded: true, error: refusalText(error) }, { [name]: [] }),
      );
    }

    const rows = (answer: unknown) => (Array.isArray(answer) ? answer.map(rec) : []);

    async function loadGit(entry: WorkspaceEntry): Promise<void> {
      if (entry.previewOnly) return;
      await get().scanConfigFiles(entry.path);
      if (entry.isGit) await Promise.all([get().fetchCommits(entry.path), get().fetchStatus(entry.path), get().fetchBranches(entry.path)]);
    }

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
      commits: [],
      diffFiles: [],
      gitFiles: [],
      branches: [],
      lists: NO_LISTS,
      selectedCommitHash: null,
      isLoading: false,
      configFiles: [],
      activeConfigFile: null,
      configFileContent: '',
      configFileDirty: false,
      configFileFailure: null,

      loadAll: async () => {
        // A workspace chosen while the list loads stays chosen.
        const activeAtStart = get().activeWorkspaceId;
        let raw: unknown;
        try {
          raw = await deps.invoke('load_workspaces');
        } catch {
          return;
        }
        if (typeof raw !== 'string' || raw.trim() === '' || raw.trim() === '{}') return;
        let stored: Record<string, unknown>;
        try {
          stored = rec(JSON.parse(raw));
        } catch {
          return;
        }
        const entries = Array.isArray(stored.workspaces) ? stored.workspaces.map(rec) : [];
        if (entries.length === 0) return;
        const loaded: WorkspaceEntry[] = [];
        for (const e of entries) {
          const entry: WorkspaceEntry = {
            id: String(e.id ?? ''),
            name: String(e.name ?? ''),
            path: String(e.path ?? ''),
            ...(typeof e.site === 'string' ? { site: e.site } : {}),
            rules: Array.isArray(e.rules) ? (e.rules as WorkspaceRule[]) : [],
            lastOpened: String(e.lastOpened ?? ''),
            hidden: e.hidden === true,
          };
          loaded.push(withScan(entry, await scan(entry.path)));
        }
        const chosen = get().activeWorkspaceId;
        const storedActive = typeof stored.activeWorkspaceId === 'string' ? stored.activeWorkspaceId : null;
        const keepChosen = chosen !== activeAtStart && loaded.some((w) => w.id === chosen);
        set({ workspaces: loaded, activeWorkspaceId: keepChosen ? chosen : storedActive });
      },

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
          return;
        }
        try {
          const scanned = rec(await deps.invoke('scan_workspace', { path }));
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
            return;
          }
          set({ workspaces: next, activeWorkspaceId: entry.id, isLoading: false });
          void get().persistAll();
          deps.toast({ message: `Added workspace: ${entry.name}`, type: 'success' });
          await loadGit(entry);
        } catch (error) {
          set({ isLoading: false });
          deps.toast({ message: `Failed to add workspace: ${refusalText(error)}`, type: 'error' });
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
        forgetRequests();
        set({
          activeWorkspaceId: id,
          commits: [],
          diffFiles: [],
          gitFiles: [],
          branches: [],
          lists: NO_LISTS,
          selectedCommitHash: null,
          configFiles: [],
          activeConfigFile: null,
          configFileContent: '',
          configFileDirty: false,
          configFileFailure: null,
        });
        const entry = get().workspaces.find((w) => w.id === id);
        if (!entry) return;
        const stamped = { ...entry, lastOpened: new Date(deps.now()).toISOString() };
        set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? stamped : w)) }));
        void get().persistAll();
        void loadGit(stamped);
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

      fetchCommits: (path, limit = 30) => fetchList('commits', 'git_log', { path, count: limit }, (answer) => rows(answer).map(commitOf)),
      fetchDiff: (path, hash = null) => fetchList('diffFiles', 'git_diff', { path, commitHash: hash }, (answer) => rows(answer).map(diffOf)),
      fetchStatus: (path) => fetchList('gitFiles', 'git_status', { path }, (answer) => rows(answer).map(changeOf)),
      fetchBranches: (path) =>
        fetchList('branches', 'git_branches', { path }, (answer) => (Array.isArray(answer) ? answer.filter((b): b is string => typeof b === 'string') : [])),
      scanConfigFiles: (path) => fetchList('configFiles', 'scan_config_files', { path }, (answer) => rows(answer).map(configOf)),

      selectCommit: (hash) => {
        requests.diffFiles.begin();
        set((s) => ({ selectedCommitHash: hash, diffFiles: [], lists: { ...s.lists, diffFiles: UNLOADED } }));
        const active = get().workspaces.find((w) => w.id === get().activeWorkspaceId);
        if (hash !== null && active) void get().fetchDiff(active.path, hash);
      },

      openConfigFile: async (relativePath) => {
        const active = get().workspaces.find((w) => w.id === get().activeWorkspaceId);
        if (!active) return;
        const workspaceId = active.id;
        try {
          const content = await deps.invoke<unknown>('read_project_file', { workspacePath: active.path, relativePath });
          if (get().activeWorkspaceId !== workspaceId) return;
          set({ activeConfigFile: relativePath, configFileContent: text(content), configFileDirty: false, configFileFailure: null });
        } catch (error) {
          if (get().activeWorkspaceId !== workspaceId) return;
          set({ activeConfigFile: null, configFileContent: '', configFileDirty: false, configFileFailure: { relativePath, error: refusalText(error) } });
        }
      },

      closeConfigFile: () => set({ activeConfigFile: null, configFileContent: '', configFileDirty: false, configFileFailure: null }),

      setConfigFileContent: (content) => {
        if (get().activeConfigFile === null) return;
        set({ configFileContent: content, configFileDirty: true });
      },

      saveConfigFile: async () => {
        const { activeConfigFile, configFileContent } = get();
        const active = get().workspaces.find((w) => w.id === get().activeWorkspaceId);
        if (activeConfigFile === null || !active) return;
        try {
          await deps.invoke('write_project_file', { workspacePath: active.path, relativePath: activeConfigFile, content: configFileContent });
        } catch (error) {
          deps.toast({ message: `Failed to save: ${refusalText(error)}`, type: 'error' });
          return;
        }
        // Edits typed while the write ran are still unsaved.
        if (get().configFileContent === configFileContent) set({ configFileDirty: false });
        deps.toast({ message: `Saved ${activeConfigFile}`, type: 'success' });
        await get().scanConfigFiles(active.path);
        await get().refreshWorkspace(active.id);
      },

      createConfigFile: async (relativePath, content) => {
        const active = get().workspaces.find((w) => w.id === get().activeWorkspaceId);
        if (!active) return;
        try {
          await deps.invoke('write_project_file', { workspacePath: active.path, relativePath, content });
        } catch (error) {
          deps.toast({ message: `Failed to create: ${refusalText(error)}`, type: 'error' });
          return;
        }
        deps.toast({ message: `Created ${relativePath}`, type: 'success' });
        await get().scanConfigFiles(active.path);
        await get().refreshWorkspace(active.id);
        await get().openConfigFile(relativePath);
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
          const p = rec(payload);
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
