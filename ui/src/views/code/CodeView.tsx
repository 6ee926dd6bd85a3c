// /code: the registered project folders and, for the active one, its git history, uncommitted
// changes, instruction files and code graph, with the project cards above them.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { plural } from '../../lib/gitView';
import { isDesktopShell } from '../../platform/bridge';
import { TabPanel, Tabs, useTabParam } from '../../controls/Tabs';
import { WorkflowClosure, type WorkflowClosureProps } from '../../controls/WorkflowClosure';
import type { WorkspaceEntry } from '../../stores/workspaces';
import { useWorkspaces, workspaceStore } from '../../stores/live';
import { codeGraphStore, useCodeGraph } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { AddProjectForm } from './AddProjectForm';
import { ChangesTab } from './ChangesTab';
import { CodeGraphTab } from './CodeGraphTab';
import { ConfigFilesTab } from './ConfigFilesTab';
import { GitHistoryTab, type InitState } from './GitHistoryTab';
import { PipelinePanel } from './PipelinePanel';
import { ProjectCommandsCard } from './ProjectCommandsCard';
import { ProjectPresetsCard } from './ProjectPresetsCard';
import { ProjectSetupCard } from './ProjectSetupCard';
import { WorkspaceCard } from './WorkspaceCard';

const TAB_IDS = ['history', 'changes', 'config', 'graph'] as const;
type TabId = (typeof TAB_IDS)[number];

function CodeModeOff() {
  const navigate = useNavigate();
  return (
    <div className="qir-page-scroll">
      <div className="mx-auto flex max-w-xl flex-col items-center gap-2 py-16 text-center" data-testid="code-mode-off">
        <h1 className="text-lg font-semibold text-qir-text">Code Mode is disabled</h1>
        <p className="text-sm text-qir-text-muted">Enable it in Settings → Features to manage code workspaces</p>
        <button type="button" className="qir-secondary-button mt-2" onClick={() => navigate('/settings')}>
          Open Settings
        </button>
      </div>
    </div>
  );
}

function EmptyState({ onAdd }: { onAdd: () => void }) {
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-8 text-center" data-testid="code-empty">
      <h2 className="text-lg font-semibold text-qir-text">Bring your projects into QIR</h2>
      <p className="mx-auto mt-1 max-w-md text-sm text-qir-text-muted">Switch between projects without losing their conversations, instructions, git context, or active work.</p>
      <button type="button" className="qir-secondary-button mt-4" onClick={onAdd}>
        Add a project
      </button>
      {!isDesktopShell() && (
        <p className="mt-3 text-xs text-qir-text-muted">Browser preview creates a visual project only. Installed QIR scans the selected folder securely on your computer.</p>
      )}
    </div>
  );
}

function PreviewProject({ workspace }: { workspace: WorkspaceEntry }) {
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-6" data-testid="preview-project">
      <h2 className="text-lg font-semibold text-qir-text">{workspace.name}</h2>
      <p className="mt-1 text-sm text-qir-text-muted">This is a browser-preview project. Use it to review multi-project navigation and conversation organization.</p>
      <p className="mt-3 text-sm font-semibold text-qir-text">Installed QIR unlocks the real project tools</p>
      <ul className="mt-1 list-disc pl-5 text-sm text-qir-text-muted">
        <li>Secure filesystem and project instruction access</li>
        <li>Git history, changes, branches, and code graph</li>
        <li>Persistent project conversations and background work</li>
      </ul>
    </div>
  );
}

function closure(workspace: WorkspaceEntry, facts: { commits: number; changed: number; configs: number; dirty: boolean; branch: string; failed: boolean }): Omit<WorkflowClosureProps, 'actions'> {
  const description = `${facts.commits} commits · ${facts.changed} changed files · ${facts.configs} detected config files.`;
  const detail = facts.dirty ? 'The open configuration file has unsaved changes.' : `Active branch: ${facts.branch || 'not available'}.`;
  if (facts.failed) return { id: 'code-workspace-status', tone: 'attention', title: 'This workspace needs attention', description, detail };
  if (workspace.isGit) return { id: 'code-workspace-status', tone: 'ready', title: `${workspace.name} is ready for tracked work`, description, detail };
  return { id: 'code-workspace-status', tone: 'neutral', title: 'Initialize Git before starting managed builds', description, detail };
}

function ActiveWorkspace({ workspace }: { workspace: WorkspaceEntry }) {
  const navigate = useNavigate();
  const [tab, setTab] = useTabParam(TAB_IDS, 'history');
  const [init, setInit] = useState<InitState>({ running: false, error: '' });
  const commits = useWorkspaces((s) => s.commits.length);
  const changed = useWorkspaces((s) => s.gitFiles.length);
  const configs = useWorkspaces((s) => s.configFiles.filter((f) => f.exists).length);
  const branches = useWorkspaces((s) => s.branches);
  const dirty = useWorkspaces((s) => s.configFileDirty);
  const graphNodes = useCodeGraph((s) => (s.workspacePath === workspace.path && s.extraction?.has_graph ? s.extraction.node_count : null));
  const graphError = useCodeGraph((s) => s.error !== '' && (s.workspacePath === workspace.path || s.workspacePath === null));
  const path = workspace.path;

  // Opening (or arriving on) a tab loads what it shows for this workspace.
  useEffect(() => {
    if (tab === 'config') void workspaceStore.getState().scanConfigFiles(path);
    if (tab === 'graph') void codeGraphStore.getState().checkWorkspace(path);
  }, [tab, path]);

  const choose = (next: TabId) => {
    workspaceStore.getState().selectCommit(null);
    setTab(next);
  };
  const tabs = [
    { id: 'history' as const, label: 'Git History' },
    { id: 'changes' as const, label: <>Changes{changed > 0 && <Count n={changed} />}</> },
    { id: 'config' as const, label: <>Config Files{configs > 0 && <Count n={configs} />}</> },
    { id: 'graph' as const, label: <>Code Graph{graphNodes !== null && <Count n={graphNodes} />}</> },
  ];
  const branchLine =
    workspace.isGit && branches.length > 0 ? (
      <span className="shrink-0 text-xs text-qir-text-muted" data-testid="branch-line">
        <span className="font-mono text-qir-text">{workspace.branch}</span> ({plural(branches.length, 'branch', 'branches')})
      </span>
    ) : null;

  return (
    <div>
      {/* The project cards of the active workspace: keyed by its path, so each reloads for a new one. */}
      <div key={path} className="mb-3 flex flex-col gap-3 empty:mb-0" data-testid="project-cards" data-workspace-path={path}>
        <ProjectSetupCard workspace={path} />
        <ProjectCommandsCard workspace={path} />
        <ProjectPresetsCard workspace={path} />
        <PipelinePanel workspace={path} />
      </div>
      <Tabs label="Workspace views" tabs={tabs} current={tab} onChange={choose} idPrefix="code" trailing={branchLine} />
      <TabPanel idPrefix="code" current={tab}>
        {tab === 'history' && <GitHistoryTab workspace={workspace} init={init} setInit={setInit} />}
        {tab === 'changes' && <ChangesTab workspace={workspace} />}
        {tab === 'config' && <ConfigFilesTab />}
        {tab === 'graph' && <CodeGraphTab path={path} />}
      </TabPanel>
      <WorkflowClosure
        {...closure(workspace, { commits, changed, configs, dirty, branch: workspace.branch ?? '', failed: init.error !== '' || graphError })}
        actions={[
          { label: 'Refresh workspace', onClick: () => void workspaceStore.getState().refreshWorkspace(workspace.id) },
          { label: 'Open AI Farm', onClick: () => navigate('/farm') },
        ]}
      />
    </div>
  );
}

function Count({ n }: { n: number }) {
  return <span className="rounded-full bg-qir-canvas px-1.5 text-xs text-qir-text-muted">{n}</span>;
}

export default function CodeView() {
  const codeMode = usePreferencesStore((s) => s.codeMode);
  const workspaces = useWorkspaces((s) => s.workspaces);
  const activeId = useWorkspaces((s) => s.activeWorkspaceId);
  const [adding, setAdding] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);

  useEffect(() => {
    if (!codeMode) return;
    codeGraphStore.getState().initEvents();
    void codeGraphStore.getState().checkStatus();
    void (async () => {
      const store = workspaceStore.getState();
      await store.loadAll();
      // The active workspace's git and file views are read afresh each time the view opens.
      const active = workspaceStore.getState().workspaces.find((w) => w.id === workspaceStore.getState().activeWorkspaceId);
      if (active && !active.previewOnly) {
        void store.scanConfigFiles(active.path);
        if (active.isGit) await Promise.all([store.fetchCommits(active.path), store.fetchStatus(active.path), store.fetchBranches(active.path)]);
      }
    })();
  }, [codeMode]);

  if (!codeMode) return <CodeModeOff />;
  const active = workspaces.find((w) => w.id === activeId) ?? null;
  const leftColumn = adding || workspaces.length > 0;
  return (
    <div className="qir-page-scroll" data-testid="code-view">
      <div className="mx-auto w-full" style={{ maxWidth: 1440 }}>
        <header className="mb-4">
          <h1 className="qir-page-title text-qir-text">Code Workspaces</h1>
          <p className="text-sm text-qir-text-muted">Manage your projects, rules, and git history.</p>
        </header>
        <div className="flex flex-col gap-5 lg:flex-row lg:items-start">
          {leftColumn && (
            <aside className="flex w-full shrink-0 flex-col gap-3 lg:w-80" aria-label="Projects">
              {adding ? (
                <AddProjectForm onClose={() => setAdding(false)} />
              ) : (
                <button type="button" className="qir-secondary-button" onClick={() => setAdding(true)}>
                  Add a project
                </button>
              )}
              <ul className="flex flex-col gap-2" aria-label="Workspaces">
                {workspaces.map((w) => (
                  <WorkspaceCard key={w.id} workspace={w} active={w.id === activeId} confirming={confirming === w.id} setConfirming={setConfirming} />
                ))}
              </ul>
            </aside>
          )}
          <div className="min-w-0 flex-1">
            {active === null ? (
              <EmptyState onAdd={() => setAdding(true)} />
            ) : active.previewOnly ? (
              <PreviewProject workspace={active} />
            ) : (
              <ActiveWorkspace key={active.id} workspace={active} />
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
