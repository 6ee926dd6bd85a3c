// The acceptance checks of the Diagnostics tab and the handoff banner they lead to. Results
// live only in the page: leaving the tab drops them. One check runs at a time.
import { useEffect, useRef, useState } from 'react';
import {
  failedRun,
  handoffState,
  runAllToast,
  verifiedSnapshot,
  type AcceptanceResult,
  type AcceptanceTest,
} from '../../lib/diagnostics';
import { refusalText } from '../../platform/preview';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { diagnosticsStore } from '../../stores/liveOnDemand';
import { toast } from '../../stores/toasts';
import { Badge, Section } from './parts';
import { copyToClipboard } from './copyToClipboard';

const TOAST_MS = 5000;

export interface AcceptanceRuns {
  tests: AcceptanceTest[];
  results: Record<string, AcceptanceResult>;
  /** The id of the check that runs now. */
  runningId: string | null;
  /** Position in a run of all (1-based), 0 when none runs. */
  position: number;
  running: boolean;
  runOne: (test: AcceptanceTest) => Promise<void>;
  runAll: () => Promise<void>;
}

export function useAcceptanceRuns(): AcceptanceRuns {
  const [tests, setTests] = useState<AcceptanceTest[]>([]);
  const [results, setResults] = useState<Record<string, AcceptanceResult>>({});
  const [runningId, setRunningId] = useState<string | null>(null);
  const [position, setPosition] = useState(0);
  // The guard the buttons' disabled state lags behind: two presses in one frame start one run.
  const busy = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    diagnosticsStore.getState().acceptanceTests().then(
      (list) => live.current && setTests(list),
      () => live.current && setTests([]),
    );
    return () => {
      live.current = false;
    };
  }, []);

  const without = (id: string) => (current: Record<string, AcceptanceResult>) => {
    const next = { ...current };
    delete next[id];
    return next;
  };

  const runOne = async (test: AcceptanceTest) => {
    if (busy.current) return;
    busy.current = true;
    setResults(without(test.id));
    setRunningId(test.id);
    try {
      const result = await diagnosticsStore.getState().runAcceptance(test);
      if (live.current) setResults((current) => ({ ...current, [test.id]: result }));
    } catch (error) {
      toast(`Test failed to run: ${refusalText(error)}`, 'error', TOAST_MS);
    } finally {
      busy.current = false;
      if (live.current) setRunningId(null);
    }
  };

  const runAll = async () => {
    if (busy.current || tests.length === 0) return;
    busy.current = true;
    setResults({});
    const finished: AcceptanceResult[] = [];
    try {
      for (const [index, test] of tests.entries()) {
        if (!live.current) return;
        setPosition(index + 1);
        setRunningId(test.id);
        let result: AcceptanceResult;
        try {
          result = await diagnosticsStore.getState().runAcceptance(test);
        } catch (error) {
          result = failedRun(test, refusalText(error));
        }
        finished.push(result);
        if (live.current) setResults((current) => ({ ...current, [test.id]: result }));
      }
      const summary = runAllToast(finished);
      toast(summary.message, summary.type, TOAST_MS);
    } finally {
      busy.current = false;
      if (live.current) {
        setRunningId(null);
        setPosition(0);
      }
    }
  };

  return { tests, results, runningId, position, running: runningId !== null, runOne, runAll };
}

export function AcceptanceTests({ runs }: { runs: AcceptanceRuns }) {
  const { tests, results, runningId, position, running } = runs;
  return (
    <Section title="Acceptance Tests" id="diagnostics-acceptance" testId="diagnostics-acceptance">
      <div className="mt-1 flex flex-wrap items-center gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">Run deterministic checks before copying a verified support snapshot.</p>
        <button type="button" className="qir-secondary-button" disabled={running || tests.length === 0} onClick={() => void runs.runAll()}>
          {position > 0 ? `Running ${position} of ${tests.length}…` : 'Run all tests'}
        </button>
      </div>
      <ul className="mt-3 flex flex-col gap-2">
        {tests.map((test) => {
          const result = results[test.id];
          return (
            <li key={test.id} className="flex items-center gap-3 rounded-lg border border-qir-border p-2" data-testid="acceptance-row" data-test={test.id}>
              <button type="button" className="qir-secondary-button shrink-0" aria-describedby={`acceptance-${test.id}`} disabled={running} onClick={() => void runs.runOne(test)}>
                {runningId === test.id ? 'Running…' : 'Run'}
              </button>
              <span className="min-w-0 flex-1">
                <span id={`acceptance-${test.id}`} className="block text-sm text-qir-text">
                  {test.name}
                </span>
                {result && <span className="block break-words text-xs text-qir-text-muted">{result.actual}</span>}
              </span>
              {result && <Badge tone={result.passed ? 'ok' : 'off'}>{result.passed ? 'PASS' : 'FAIL'}</Badge>}
            </li>
          );
        })}
      </ul>
    </Section>
  );
}

export function HandoffBanner({ runs }: { runs: AcceptanceRuns }) {
  const { tests, results, running } = runs;
  const handoff = handoffState(tests, results, running);

  const copyVerified = async () => {
    let text: string;
    try {
      text = await diagnosticsStore.getState().snapshot();
    } catch (error) {
      toast(`Failed to prepare verified snapshot: ${refusalText(error)}`, 'error', TOAST_MS);
      return;
    }
    const document = verifiedSnapshot(new Date().toISOString(), tests, results, text);
    await copyToClipboard(document, 'Verified support snapshot');
  };

  return (
    <WorkflowClosure
      id="diagnostics-handoff"
      variant="handoff"
      announce
      tone={handoff.tone}
      title={handoff.title}
      description={handoff.description}
      detail="Diagnostics remain redacted: keys, OAuth tokens, secrets, and token-file contents are excluded."
      actions={[
        { label: handoff.runLabel, onClick: () => void runs.runAll(), disabled: running || tests.length === 0, primary: handoff.primary === 'run' },
        { label: 'Copy verified snapshot', onClick: () => void copyVerified(), disabled: !handoff.canCopy, primary: handoff.primary === 'copy' },
      ]}
    />
  );
}
