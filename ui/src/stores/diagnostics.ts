// What the Diagnostics tab asks of the back end: the support snapshot and its areas, the debug
// bundle, the bug report's text, the fixed acceptance checks and the QA log kept on disk. It
// keeps no data of its own: the tab holds what it shows.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { readQaLog, readResult, readTests, type AcceptanceResult, type AcceptanceTest, type BugReportInput, type QaIssue } from '../lib/diagnostics';

export interface DiagnosticsState {
  snapshot: () => Promise<string>;
  /** One area of the snapshot ("engines", "connections", ...). */
  area: (id: string) => Promise<string>;
  /** Writes the debug bundle; answers where. */
  exportBundle: () => Promise<string>;
  /** The bug report's Markdown from what the user wrote. */
  bugReport: (input: BugReportInput) => Promise<string>;
  acceptanceTests: () => Promise<AcceptanceTest[]>;
  runAcceptance: (test: AcceptanceTest) => Promise<AcceptanceResult>;
  qaLog: () => Promise<QaIssue[]>;
  /** Replaces the saved log with `issues`. */
  saveQaLog: (issues: readonly QaIssue[]) => Promise<void>;
}

export type DiagnosticsStore = StoreApi<DiagnosticsState>;

// The back end answers its texts as text; anything else is shown as its JSON.
const asText = (value: unknown) => (typeof value === 'string' ? value : JSON.stringify(value, null, 2));

export function createDiagnosticsStore(deps: Pick<BridgeDeps, 'invoke'>): DiagnosticsStore {
  return createStore<DiagnosticsState>()(() => ({
    snapshot: async () => asText(await deps.invoke<unknown>('diagnostics_snapshot')),
    area: async (id) => asText(await deps.invoke<unknown>('diagnostics_copy_area', { area: id })),
    exportBundle: async () => asText(await deps.invoke<unknown>('diagnostics_export_bundle')),
    bugReport: async (input) => asText(await deps.invoke<unknown>('diagnostics_bug_report', { input })),
    acceptanceTests: async () => readTests(await deps.invoke<unknown>('qa_acceptance_tests')),
    runAcceptance: async (test) => readResult(test, await deps.invoke<unknown>('qa_run_acceptance', { testId: test.id })),
    qaLog: async () => readQaLog(await deps.invoke<unknown>('qa_issues_load')),
    saveQaLog: async (issues) => {
      await deps.invoke('qa_issues_save', { json: JSON.stringify(issues) });
    },
  }));
}
