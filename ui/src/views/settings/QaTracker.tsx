// The local QA issue log: bug, status, retest. The back end keeps it in a file; every change
// saves the whole list, one save at a time, so a slow save can never land after a newer one.
import { useEffect, useRef, useState } from 'react';
import { latestSaver, newQaIssue, QA_SEVERITIES, QA_STATUSES, type LatestSaver, type QaIssue } from '../../lib/diagnostics';
import { refusalText } from '../../platform/preview';
import { VirtualList } from '../../controls/VirtualList';
import { diagnosticsStore } from '../../stores/liveOnDemand';
import { makeId, toast } from '../../stores/toasts';
import { FIELD_CLASS } from '../connections/parts';
import { Section } from './parts';

const ROW_HEIGHT = 48;
const LIST_HEIGHT = 480;

interface Row {
  key: string;
  issue: QaIssue;
}

function QaRow({ row, index, onChange, onDelete }: { row: Row; index: number; onChange: (patch: Partial<QaIssue>) => void; onDelete: () => void }) {
  const n = index + 1;
  return (
    <div className="flex h-full items-center gap-2 border-b border-qir-border px-1" data-testid="qa-row">
      <input className={`${FIELD_CLASS} w-36`} aria-label={`Bug ID of issue ${n}`} placeholder="QIR-CLI-001" value={row.issue.bugId} onChange={(e) => onChange({ bugId: e.target.value })} />
      <input className={`${FIELD_CLASS} min-w-0 flex-1`} aria-label={`Title of issue ${n}`} placeholder="Title" value={row.issue.title} onChange={(e) => onChange({ title: e.target.value })} />
      <select className={FIELD_CLASS} aria-label={`Severity of issue ${n}`} value={row.issue.severity} onChange={(e) => onChange({ severity: e.target.value })}>
        {QA_SEVERITIES.map((severity) => (
          <option key={severity}>{severity}</option>
        ))}
      </select>
      <select className={FIELD_CLASS} aria-label={`Status of issue ${n}`} value={row.issue.status} onChange={(e) => onChange({ status: e.target.value })}>
        {(QA_STATUSES as readonly string[]).includes(row.issue.status) ? null : <option>{row.issue.status}</option>}
        {QA_STATUSES.map((status) => (
          <option key={status}>{status}</option>
        ))}
      </select>
      <button type="button" className="qir-icon-button" aria-label={`Delete issue ${n}`} title="Delete" onClick={onDelete}>
        ×
      </button>
    </div>
  );
}

export function QaTracker() {
  const [rows, setRows] = useState<Row[]>([]);
  // Until the saved log is read, an edit would save a list without its rows over the file.
  const [loaded, setLoaded] = useState(false);
  const saver = useRef<LatestSaver<QaIssue[]> | null>(null);
  saver.current ??= latestSaver(
    (issues) => diagnosticsStore.getState().saveQaLog(issues),
    (error) => toast(`The QA log could not be saved: ${refusalText(error)}`, 'error', 7000),
  );

  useEffect(() => {
    let live = true;
    diagnosticsStore
      .getState()
      .qaLog()
      .then(
        (saved) => live && setRows(saved.map((issue) => ({ key: makeId(), issue }))),
        () => live && setRows([]),
      )
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, []);

  // The whole list goes to disk on every change, as the back end keeps no rows of its own.
  const change = (next: Row[]) => {
    setRows(next);
    saver.current?.save(next.map((row) => row.issue));
  };

  return (
    <Section title="QA Tracker" id="diagnostics-qa" testId="diagnostics-qa">
      <div className="mt-1 flex flex-wrap items-center gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">Local issue log (saved to disk). Tracks bug → status → retest.</p>
        <button type="button" className="qir-secondary-button" disabled={!loaded} onClick={() => change([{ key: makeId(), issue: newQaIssue(new Date()) }, ...rows])}>
          + Add
        </button>
      </div>
      {rows.length === 0 ? (
        <p className="mt-3 text-sm text-qir-text-muted" data-testid="qa-empty">
          No issues logged yet.
        </p>
      ) : (
        <VirtualList
          items={rows}
          rowHeight={ROW_HEIGHT}
          maxHeight={LIST_HEIGHT}
          rowKey={(row) => row.key}
          label="Logged issues"
          className="mt-3 rounded-lg border border-qir-border"
          testId="qa-list"
          renderRow={(row, index) => (
            <QaRow
              row={row}
              index={index}
              onChange={(patch) => change(rows.map((entry) => (entry.key === row.key ? { key: entry.key, issue: { ...entry.issue, ...patch } } : entry)))}
              onDelete={() => change(rows.filter((entry) => entry.key !== row.key))}
            />
          )}
        />
      )}
    </Section>
  );
}
