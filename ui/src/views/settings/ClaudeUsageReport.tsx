// Token usage counted from Claude Code's own transcripts on this computer: per period, and
// broken down by model and by project.
import { useEffect, useState } from 'react';
import { barShares, cacheHit, counted, reportFooter, rowTotal, shortTokens, type UsageBucket, type UsageReport, type UsageRow } from '../../lib/engineTab';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { useCliModelStore } from '../../stores/cliModels';
import { refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';

const TITLE = 'Measured usage on this machine';

const localTime = (iso: string) => {
  const when = new Date(iso);
  return Number.isNaN(when.getTime()) ? iso : when.toLocaleString();
};

function Figure({ label, value, hint }: { label: string; value: string; hint?: string }) {
  return (
    <div className="flex flex-col">
      <dt className="text-xs text-qir-text-muted">{label}</dt>
      <dd className="text-sm font-semibold text-qir-text">{value}</dd>
      {hint && <dd className="text-xs text-qir-text-muted">{hint}</dd>}
    </div>
  );
}

function Bucket({ bucket }: { bucket: UsageBucket }) {
  return (
    <li className="rounded-lg border border-qir-border p-3" data-testid="usage-bucket">
      <p className="text-sm font-medium text-qir-text">{bucket.label}</p>
      <p className="text-xs text-qir-text-muted">
        {bucket.turns} turns · {counted(bucket.sessions, 'session')}
      </p>
      <dl className="mt-2 grid grid-cols-5 gap-2">
        <Figure label="Fresh input" value={shortTokens(bucket.inputTokens)} />
        <Figure label="Output" value={shortTokens(bucket.outputTokens)} />
        <Figure label="Cache read" value={shortTokens(bucket.cacheReadTokens)} />
        <Figure label="Cache write" value={shortTokens(bucket.cacheWriteTokens)} />
        <Figure label="Cache hit" value={cacheHit(bucket)} hint="of prompt tokens" />
      </dl>
    </li>
  );
}

function Bars({ title, rows, shares }: { title: string; rows: readonly UsageRow[]; shares: readonly number[] }) {
  return (
    <div>
      <h4 className="text-xs font-semibold text-qir-text">{title}</h4>
      <ul className="mt-1 flex flex-col gap-1.5" aria-label={title}>
        {rows.map((row, index) => (
          <li key={`${row.label}-${index}`} data-testid="usage-bar">
            <div className="flex justify-between gap-2 text-xs text-qir-text">
              <span className="min-w-0 truncate">{row.label}</span>
              <span className="shrink-0">
                {shortTokens(rowTotal(row))} · {row.turns} turns
              </span>
            </div>
            <div className="mt-0.5 h-1.5 w-full rounded bg-qir-canvas" aria-hidden="true">
              <div className="h-1.5 rounded" style={{ width: `${Math.round((shares[index] ?? 0) * 100)}%`, background: 'var(--accent-text)' }} />
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Breakdown({ report }: { report: UsageReport }) {
  const [open, setOpen] = useState(false);
  const shares = barShares(report.models, report.projects);
  return (
    <div className="mt-3">
      <button type="button" className="qir-text-button" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? 'Hide breakdown' : 'Breakdown by model and project'}
      </button>
      {open && (
        <div className="mt-2 flex flex-col gap-3" data-testid="usage-breakdown">
          <p className="text-xs text-qir-text-muted">Last 30 days, top 6 by total tokens</p>
          <Bars title="Model" rows={report.models} shares={shares.models} />
          <Bars title="Project" rows={report.projects} shares={shares.projects} />
        </div>
      )}
    </div>
  );
}

export function ClaudeUsageReport() {
  const [report, setReport] = useState<UsageReport | null>(null);
  const [failure, setFailure] = useState('');
  const [unbuilt, setUnbuilt] = useState('');
  const [reading, setReading] = useState(false);

  const read = async () => {
    setReading(true);
    try {
      setReport(await useCliModelStore.getState().claudeUsageReport());
      setFailure('');
    } catch (error) {
      if (isNotAvailableYet(error)) setUnbuilt(refusalText(error));
      else setFailure(refusalText(error));
    } finally {
      setReading(false);
    }
  };

  useEffect(() => {
    const timer = setTimeout(() => void read(), 0);
    return () => clearTimeout(timer);
  }, []);

  if (unbuilt !== '') return <NotAvailable title={TITLE} sentence={unbuilt} />;
  return (
    <div className="mt-4 border-t border-qir-border pt-3" data-testid="claude-usage-report">
      <div className="flex items-start gap-3">
        <div className="flex-1">
          <h3 className="text-sm font-semibold text-qir-text">{TITLE}</h3>
          <p className="text-xs text-qir-text-muted">Counted from Claude Code&apos;s own transcripts — not an estimate</p>
        </div>
        <button type="button" className="qir-secondary-button" disabled={reading} onClick={() => void read()}>
          {reading ? 'Reading…' : 'Refresh'}
        </button>
      </div>
      {failure !== '' && (
        <p role="alert" className="mt-2 text-sm text-qir-danger">
          Couldn&apos;t read transcripts: {failure}
        </p>
      )}
      {failure === '' && report !== null && !report.available && <p className="mt-2 text-sm text-qir-text">{report.message}</p>}
      {failure === '' && report !== null && report.available && (
        <>
          <ul className="mt-2 flex flex-col gap-2" aria-label="Usage by period">
            {report.buckets.map((bucket) => (
              <Bucket key={bucket.label} bucket={bucket} />
            ))}
          </ul>
          <Breakdown report={report} />
          <p className="mt-3 text-xs text-qir-text-muted" title={report.transcriptDir} data-testid="usage-footer">
            {report.message !== '' && <span>{report.message} </span>}
            {reportFooter(report, localTime)}
          </p>
        </>
      )}
    </div>
  );
}
