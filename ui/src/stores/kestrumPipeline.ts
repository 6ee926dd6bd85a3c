// A repository of the full Kestrum pipeline (profile torvan): its project, its active tickets
// with their acceptance tallies, a ticket's evidence, and its browser-test report. It keeps
// no data of its own: the pipeline panel holds what it shows.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { record, text } from '../lib/answers';

export interface PipelineInfo {
  profile: string;
  project: { name: string; stack: string; gitlab_path: string } | null;
}

export interface PipelineTicket {
  iid: string;
  title: string;
  slug: string;
  branch: string;
  worktree_refused: boolean;
  uac_error: string;
  uac: { pass: number; fail: number; blocked: number; pending: number };
}

export interface PipelineEvidence {
  iid: string;
  when: string;
  branch: string;
  has_playwright_report: boolean;
  uac_source: string;
  gates: { step: string; status: string; seconds: number | null; cmd: string }[];
  uac: { id: string; status: string; criterion: string; note: string }[];
}

const count = (value: unknown) => (typeof value === 'number' ? value : 0);
const list = (value: unknown) => (Array.isArray(value) ? value : []);
// Ticket ids arrive as digits in text; a number is read the same way.
const iidOf = (value: unknown) => (typeof value === 'number' ? String(value) : text(value));

function readInfo(value: unknown): PipelineInfo {
  const from = record(value);
  const project = from.project;
  return {
    profile: text(from.profile),
    project: typeof project === 'object' && project !== null ? { name: text(record(project).name), stack: text(record(project).stack), gitlab_path: text(record(project).gitlab_path) } : null,
  };
}

function readTickets(value: unknown): PipelineTicket[] {
  return list(value).map((item) => {
    const t = record(item);
    const uac = record(t.uac);
    return {
      iid: iidOf(t.iid),
      title: text(t.title),
      slug: text(t.slug),
      branch: text(t.branch),
      worktree_refused: t.worktree_refused === true,
      uac_error: t.uac_error === null || t.uac_error === undefined ? '' : text(record(t.uac_error).message) || text(t.uac_error),
      uac: { pass: count(uac.pass), fail: count(uac.fail), blocked: count(uac.blocked), pending: count(uac.pending) },
    };
  });
}

function readEvidence(value: unknown): PipelineEvidence {
  const from = record(value);
  return {
    iid: iidOf(from.iid),
    when: text(from.when),
    branch: text(from.branch),
    has_playwright_report: from.has_playwright_report === true,
    uac_source: text(from.uac_source),
    gates: list(from.gates).map((g) => ({ step: text(record(g).step), status: text(record(g).status), seconds: typeof record(g).seconds === 'number' ? (record(g).seconds as number) : null, cmd: text(record(g).cmd) })),
    uac: list(from.uac).map((u) => ({ id: text(record(u).id), status: text(record(u).status), criterion: text(record(u).criterion), note: text(record(u).note) })),
  };
}

export interface KestrumPipelineState {
  projectInfo: (workspace: string) => Promise<PipelineInfo>;
  tickets: (workspace: string) => Promise<PipelineTicket[]>;
  evidence: (workspace: string, iid: string) => Promise<PipelineEvidence>;
  /** Opens the ticket's browser-test report in the system's browser. */
  openReport: (workspace: string, iid: string) => Promise<void>;
}

export type KestrumPipelineStore = StoreApi<KestrumPipelineState>;

export function createKestrumPipelineStore(deps: Pick<BridgeDeps, 'invoke'>): KestrumPipelineStore {
  return createStore<KestrumPipelineState>()(() => ({
    projectInfo: async (workspace) => readInfo(await deps.invoke<unknown>('kestrum_project_info', { workspace })),
    tickets: async (workspace) => readTickets(await deps.invoke<unknown>('kestrum_tickets', { workspace })),
    evidence: async (workspace, iid) => readEvidence(await deps.invoke<unknown>('kestrum_evidence', { workspace, iid })),
    openReport: async (workspace, iid) => {
      await deps.invoke<unknown>('kestrum_open_report', { workspace, iid });
    },
  }));
}
