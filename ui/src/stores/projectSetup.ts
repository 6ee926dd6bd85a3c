// "Set up my project" and the project files it writes: a folder's status, the preview and save
// of its .torvan/project.yml, the presets installed packs carry, and the approval of the
// commands the file declares. It keeps no data of its own: each card holds what it shows. The
// writes run under the owner check, which the cards start since they announce it.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { setupOffered } from '../lib/kestrumLite';
import {
  readApplyResult,
  readCommandsStatus,
  readPresetPlan,
  readPresetRows,
  readPreviewReply,
  readSaveReply,
  readSetupStatus,
  type Answers,
  type ApplyResult,
  type CommandsStatus,
  type PresetPlan,
  type PresetRow,
  type SetupPreview,
  type SetupReply,
  type SetupStatus,
} from '../lib/projectSetup';

export interface ProjectSetupState {
  status: (workspace: string) => Promise<SetupStatus>;
  /** Whether the folder's status offers the set-up (the Kestrum Lite panel's link to it). */
  setupOffered: (workspace: string) => Promise<boolean>;
  preview: (workspace: string, answers: Answers) => Promise<SetupReply<SetupPreview>>;
  /** Writes the previewed file; `sha256` is the preview's, so a file changed since is refused. */
  save: (workspace: string, answers: Answers, sha256: string) => Promise<SetupReply<{ written: boolean }>>;
  /** Null when the answer is no list. */
  presets: (workspace: string) => Promise<PresetRow[] | null>;
  presetPlan: (workspace: string, packId: string) => Promise<PresetPlan>;
  /** Writes the planned files; `overwrite` names the existing files the owner ticked. */
  applyPreset: (plan: PresetPlan, overwrite: string[]) => Promise<ApplyResult>;
  commandsStatus: (workspace: string) => Promise<CommandsStatus | null>;
  approveCommands: (workspace: string, sha256: string) => Promise<CommandsStatus | null>;
}

export type ProjectSetupStore = StoreApi<ProjectSetupState>;

export function createProjectSetupStore(deps: Pick<BridgeDeps, 'invoke'>): ProjectSetupStore {
  const status = (workspace: string) => deps.invoke<unknown>('project_setup_status', { workspace });
  return createStore<ProjectSetupState>()(() => ({
    status: async (workspace) => readSetupStatus(await status(workspace)),
    setupOffered: async (workspace) => setupOffered(await status(workspace)),
    preview: async (workspace, answers) => readPreviewReply(await deps.invoke<unknown>('project_setup_preview', { workspace, answers })),
    save: async (workspace, answers, sha256) => readSaveReply(await deps.invoke<unknown>('project_setup_save', { workspace, answers, sha256 })),
    presets: async (workspace) => readPresetRows(await deps.invoke<unknown>('kestrum_presets_list', { workspace })),
    presetPlan: async (workspace, packId) => readPresetPlan(await deps.invoke<unknown>('kestrum_preset_preview', { workspace, packId })),
    applyPreset: async (plan, overwrite) =>
      readApplyResult(await deps.invoke<unknown>('kestrum_apply_preset', { workspace: plan.workspace, packId: plan.preset.pack_id, sha256: plan.sha256, overwrite })),
    commandsStatus: async (workspace) => readCommandsStatus(await deps.invoke<unknown>('project_commands_status', { workspace })),
    approveCommands: async (workspace, sha256) => readCommandsStatus(await deps.invoke<unknown>('approve_project_commands', { workspace, sha256 })),
  }));
}
