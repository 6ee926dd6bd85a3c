// The Diagnostics tab: the user's tools for reporting a problem. Everything the back end
// answers here is redacted already; the tab copies it or shows it as it is.
import { useState, type ReactNode } from 'react';
import { DIAGNOSTIC_AREAS, EMPTY_BUG_REPORT, FREQUENCIES, SEVERITIES, type BugReportInput } from '../../lib/diagnostics';
import { refusalText } from '../../platform/preview';
import { diagnosticsStore } from '../../stores/liveOnDemand';
import { toast } from '../../stores/toasts';
import { FIELD_CLASS, PRIMARY_CLASS } from '../connections/parts';
import { AcceptanceTests, HandoffBanner, useAcceptanceRuns } from './AcceptanceTests';
import { copyToClipboard } from './copyToClipboard';
import { Section } from './parts';
import { QaTracker } from './QaTracker';

function ExportBundle() {
  const [exporting, setExporting] = useState(false);
  const [path, setPath] = useState<string | null>(null);
  const exportBundle = async () => {
    setExporting(true);
    try {
      const written = await diagnosticsStore.getState().exportBundle();
      setPath(written);
      toast('Debug bundle exported (redacted — no secrets)', 'success', 4000);
    } catch (error) {
      toast(`Export failed: ${refusalText(error)}`, 'error', 6000);
    } finally {
      setExporting(false);
    }
  };
  return (
    <Section title="Export Debug Bundle" id="diagnostics-bundle" testId="diagnostics-bundle">
      <p className="mt-1 text-sm text-qir-text-muted">A redacted .zip with every area, recent tool calls/errors, and the app log tail. Attach it to a bug report.</p>
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <button type="button" className={PRIMARY_CLASS} disabled={exporting} onClick={() => void exportBundle()}>
          {exporting ? 'Exporting…' : 'Export Debug Bundle'}
        </button>
        {path !== null && (
          <>
            <code className="min-w-0 flex-1 truncate font-mono text-xs text-qir-text" title={path} data-testid="bundle-path">
              {path}
            </code>
            <button type="button" className="qir-secondary-button" onClick={() => void copyToClipboard(path, 'Bundle path')}>
              Copy path
            </button>
          </>
        )}
      </div>
    </Section>
  );
}

function CopyDiagnostics() {
  const copyArea = async (id: string, label: string) => {
    let text: string;
    try {
      text = await diagnosticsStore.getState().area(id);
    } catch (error) {
      toast(`Failed to collect ${label}: ${refusalText(error)}`, 'error', 5000);
      return;
    }
    await copyToClipboard(text, `${label} diagnostics`);
  };
  const copySnapshot = async () => {
    let text: string;
    try {
      text = await diagnosticsStore.getState().snapshot();
    } catch (error) {
      toast(`Failed: ${refusalText(error)}`, 'error', 5000);
      return;
    }
    await copyToClipboard(text, 'Full diagnostics snapshot');
  };
  return (
    <Section title="Copy Diagnostics" id="diagnostics-copy" testId="diagnostics-copy">
      <p className="mt-1 text-sm text-qir-text-muted">Copy clean JSON for one area to paste into a ticket.</p>
      <div className="mt-3 flex flex-wrap gap-2">
        {DIAGNOSTIC_AREAS.map((area) => (
          <button key={area.id} type="button" className="qir-secondary-button" onClick={() => void copyArea(area.id, area.label)}>
            {area.label}
          </button>
        ))}
        <button type="button" className="qir-secondary-button" onClick={() => void copySnapshot()}>
          Copy Unverified Snapshot
        </button>
      </div>
    </Section>
  );
}

function Labelled({ label, children, wide = false }: { label: string; children: ReactNode; wide?: boolean }) {
  return (
    <label className={`flex flex-col gap-1 text-sm text-qir-text ${wide ? 'sm:col-span-2' : ''}`}>
      <span className="text-xs font-medium text-qir-text-muted">{label}</span>
      {children}
    </label>
  );
}

function BugReport() {
  const [input, setInput] = useState<BugReportInput>(EMPTY_BUG_REPORT);
  const [markdown, setMarkdown] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (key: keyof BugReportInput) => (e: { target: { value: string } }) => setInput({ ...input, [key]: e.target.value });
  const field = `${FIELD_CLASS} w-full`;

  const generate = async () => {
    setBusy(true);
    try {
      setMarkdown(await diagnosticsStore.getState().bugReport(input));
      toast('Bug report generated', 'success', 2500);
    } catch (error) {
      toast(`Failed: ${refusalText(error)}`, 'error', 5000);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Section title="Bug Report Generator" id="diagnostics-bug-report" testId="diagnostics-bug-report">
      <p className="mt-1 text-sm text-qir-text-muted">Fills the standard template with your current build/engine/OS. Copy the markdown into the ticket.</p>
      <div className="mt-3 grid gap-3 sm:grid-cols-2">
        <Labelled label="Bug ID">
          <input className={field} placeholder="QIR-CLI-001" value={input.bugId} onChange={set('bugId')} />
        </Labelled>
        <Labelled label="Tester">
          <input className={field} placeholder="Dunstrel" value={input.tester} onChange={set('tester')} />
        </Labelled>
        <Labelled label="Title" wide>
          <input className={field} value={input.title} onChange={set('title')} />
        </Labelled>
        <Labelled label="Page / Location">
          <input className={field} placeholder="Settings → MCP Servers" value={input.location} onChange={set('location')} />
        </Labelled>
        <Labelled label="Frequency">
          <select className={field} value={input.frequency} onChange={set('frequency')}>
            {FREQUENCIES.map((frequency) => (
              <option key={frequency}>{frequency}</option>
            ))}
          </select>
        </Labelled>
        <Labelled label="Severity">
          <select className={field} value={input.severity} onChange={set('severity')}>
            {SEVERITIES.map((severity) => (
              <option key={severity}>{severity}</option>
            ))}
          </select>
        </Labelled>
        <Labelled label="Exact action" wide>
          <textarea className={field} rows={2} value={input.action} onChange={set('action')} />
        </Labelled>
        <Labelled label="Reproduction steps" wide>
          <textarea className={field} rows={3} placeholder={'1.\n2.\n3.'} value={input.steps} onChange={set('steps')} />
        </Labelled>
        <Labelled label="Expected">
          <textarea className={field} rows={2} value={input.expected} onChange={set('expected')} />
        </Labelled>
        <Labelled label="Actual">
          <textarea className={field} rows={2} value={input.actual} onChange={set('actual')} />
        </Labelled>
        <Labelled label="Acceptance test (how we know it's fixed)" wide>
          <textarea className={field} rows={2} value={input.acceptance} onChange={set('acceptance')} />
        </Labelled>
      </div>
      <div className="mt-3 flex gap-2">
        <button type="button" className={PRIMARY_CLASS} disabled={busy} onClick={() => void generate()}>
          Generate
        </button>
        {markdown !== null && (
          <button type="button" className="qir-secondary-button" onClick={() => void copyToClipboard(markdown, 'Bug report')}>
            Copy Markdown
          </button>
        )}
      </div>
      {markdown !== null && (
        <pre className="mt-3 max-h-96 overflow-auto whitespace-pre-wrap rounded-lg border border-qir-border bg-qir-canvas p-3 font-mono text-xs text-qir-text" tabIndex={0} data-testid="bug-report-markdown">
          {markdown}
        </pre>
      )}
    </Section>
  );
}

export function DiagnosticsTab() {
  const runs = useAcceptanceRuns();
  return (
    <div className="flex flex-col gap-4" data-testid="diagnostics">
      <header>
        <h2 className="text-lg font-semibold text-qir-text">Diagnostics &amp; Debug</h2>
        <p className="text-sm text-qir-text-muted">
          Clean, reproducible diagnostics for bug reports. Everything here is <strong>redacted</strong> — no API keys, OAuth tokens, secrets, or token-file contents (presence &amp;
          health only).
        </p>
      </header>
      <ExportBundle />
      <CopyDiagnostics />
      <BugReport />
      <AcceptanceTests runs={runs} />
      <QaTracker />
      <HandoffBanner runs={runs} />
    </div>
  );
}
