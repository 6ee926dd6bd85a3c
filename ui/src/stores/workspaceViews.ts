// What the interface shows of the active workspace: its git history, a commit's changes, the
// working tree's changes and branches, and its instruction files with the one open in the
// editor. Each list numbers its requests, so switching workspaces drops what was still on its
// way for the previous one. A part of the workspace store (workspaces.ts), which switches
// workspaces and reads them again.
import type { CommandName } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { refusalText } from '../platform/preview';
import { record, text } from '../lib/answers';
import { latestRequest, type LatestRequest } from '../lib/latestRequest';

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

/** The views of one workspace, as a workspace starts out before anything is read. */
export interface WorkspaceViews {
  commits: Commit[];
  diffFiles: FileDiff[];
  gitFiles: GitChange[];
  branches: string[];
  lists: Record<WorkspaceList, ListState>;
  selectedCommitHash: string | null;
  configFiles: ConfigFile[];
  activeConfigFile: string | null;
  configFileContent: string;
  configFileDirty: boolean;
  /** The file whose read failed: the editor stays closed, so nothing unseen is written over. */
  configFileFailure: ConfigFileFailure | null;
}

export interface WorkspaceViewActions {
  fetchCommits: (path: string, count?: number) => Promise<void>;
  fetchDiff: (path: string, hash?: string | null) => Promise<void>;
  fetchStatus: (path: string) => Promise<void>;
  fetchBranches: (path: string) => Promise<void>;
  scanConfigFiles: (path: string) => Promise<void>;
  selectCommit: (hash: string | null) => void;
  openConfigFile: (relativePath: string) => Promise<void>;
  closeConfigFile: () => void;
  setConfigFileContent: (text: string) => void;
  saveConfigFile: () => Promise<void>;
  createConfigFile: (relativePath: string, content: string) => Promise<void>;
}

/** A workspace as the views need it. */
interface ViewedWorkspace {
  id: string;
  path: string;
  isGit?: boolean;
  previewOnly?: boolean;
}

/** The part of the workspace store the views read and write. */
interface ViewedState extends WorkspaceViews, WorkspaceViewActions {
  workspaces: readonly ViewedWorkspace[];
  activeWorkspaceId: string | null;
  refreshWorkspace: (id: string) => Promise<void>;
}

type SetViews = (patch: Partial<WorkspaceViews> | ((state: ViewedState) => Partial<WorkspaceViews>)) => void;

const UNLOADED: ListState = { loaded: false, error: null };
const NO_LISTS: Record<WorkspaceList, ListState> = {
  commits: UNLOADED,
  diffFiles: UNLOADED,
  gitFiles: UNLOADED,
  branches: UNLOADED,
  configFiles: UNLOADED,
};

export function noWorkspaceViews(): WorkspaceViews {
  return {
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
  };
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

export interface WorkspaceViewPart {
  actions: WorkspaceViewActions;
  /** Drops every answer still on its way: the views are of another workspace now. */
  forget: () => void;
  /** Reads a workspace's instruction files and, for a git repository, its history, changes and branches. */
  load: (entry: ViewedWorkspace) => Promise<void>;
}

export function createWorkspaceViews(deps: Pick<BridgeDeps, 'invoke' | 'toast'>, get: () => ViewedState, set: SetViews): WorkspaceViewPart {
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

  function setList(name: WorkspaceList, state: ListState, fields: Partial<WorkspaceViews>): void {
    set((s) => ({ ...fields, lists: { ...s.lists, [name]: state } }));
  }

  async function fetchList<T>(name: WorkspaceList, command: CommandName, args: Record<string, unknown>, read: (answer: unknown) => T[]): Promise<void> {
    await requests[name].run(
      () => deps.invoke<unknown>(command, args),
      (answer) => setList(name, { loaded: true, error: null }, { [name]: read(answer) }),
      (error) => setList(name, { loaded: true, error: refusalText(error) }, { [name]: [] }),
    );
  }

  const rows = (answer: unknown) => (Array.isArray(answer) ? answer.map(record) : []);

  const activeWorkspace = () => get().workspaces.find((w) => w.id === get().activeWorkspaceId);

  return {
    forget: forgetRequests,
    load: async (entry) => {
      if (entry.previewOnly) return;
      await get().scanConfigFiles(entry.path);
      if (entry.isGit) await Promise.all([get().fetchCommits(entry.path), get().fetchStatus(entry.path), get().fetchBranches(entry.path)]);
    },
    actions: {
        fetchCommits: (path, limit = 30) => fetchList('commits', 'git_log', { path, count: limit }, (answer) => rows(answer).map(commitOf)),
        fetchDiff: (path, hash = null) => fetchList('diffFiles', 'git_diff', { path, commitHash: hash }, (answer) => rows(answer).map(diffOf)),
        fetchStatus: (path) => fetchList('gitFiles', 'git_status', { path }, (answer) => rows(answer).map(changeOf)),
        fetchBranches: (path) =>
          fetchList('branches', 'git_branches', { path }, (answer) => (Array.isArray(answer) ? answer.filter((b): b is string => typeof b === 'string') : [])),
        scanConfigFiles: (path) => fetchList('configFiles', 'scan_config_files', { path }, (answer) => rows(answer).map(configOf)),

        selectCommit: (hash) => {
          requests.diffFiles.begin();
          set((s) => ({ selectedCommitHash: hash, diffFiles: [], lists: { ...s.lists, diffFiles: UNLOADED } }));
          const active = activeWorkspace();
          if (hash !== null && active) void get().fetchDiff(active.path, hash);
        },

        openConfigFile: async (relativePath) => {
          const active = activeWorkspace();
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
          const active = activeWorkspace();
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
          const active = activeWorkspace();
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
    },
  };
}
