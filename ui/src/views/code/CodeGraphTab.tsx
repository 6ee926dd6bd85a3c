// The Nodrix code graph of the active workspace: installing the engine, extracting the graph,
// its counts and breakdowns, the most connected entities and questions about it.
import { useState } from 'react';
import { queryToSend, type CountRow } from '../../lib/codeGraph';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { NotAvailable } from '../../controls/NotAvailable';
import { codeGraphStore, useCodeGraph } from '../../stores/liveOnDemand';
import { Badge, Waiting } from './parts';

function Breakdown({ title, rows }: { title: string; rows: CountRow[] }) {
  return (
    <section aria-label={title} className="rounded-xl border border-qir-border bg-qir-surface p-3">
      <h3 className="mb-2 text-sm font-semibold text-qir-text">{title}</h3>
      <ul className="flex flex-col gap-1">
        {rows.map((row) => (
          <li key={row.name} className="flex items-center justify-between text-sm">
            <span className="text-qir-text">{row.name}</span>
            <span className="font-mono text-xs text-qir-text-muted">{row.count}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Query({ path }: { path: string }) {
  const [text, setText] = useState('');
  const querying = useCodeGraph((s) => s.querying);
  const result = useCodeGraph((s) => s.queryResult);
  const send = () => {
    const query = queryToSend(text);
    if (query !== null && !querying) void codeGraphStore.getState().query(path, query);
  };
  return (
    <section aria-label="Query Code Graph" className="rounded-xl border border-qir-border bg-qir-surface p-3">
      <h3 className="text-sm font-semibold text-qir-text">Query Code Graph</h3>
      <p className="mb-2 text-xs text-qir-text-muted">Ask questions about your codebase architecture and relationships.</p>
      <div className="flex gap-2">
        <input
          aria-label="Question about the code graph"
          className="min-w-0 flex-1 rounded-lg border border-qir-border bg-qir-canvas px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted"
          placeholder="e.g. what connects auth to the database?"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') send();
          }}
        />
        <button type="button" className="qir-secondary-button" disabled={querying || queryToSend(text) === null} onClick={send}>
          {querying ? 'Querying...' : 'Ask'}
        </button>
      </div>
      {result && (
        <div className="mt-2 rounded-lg border border-qir-border bg-qir-canvas p-2" data-testid="query-result">
          <pre className="whitespace-pre-wrap text-xs text-qir-text">{result}</pre>
          <button type="button" className="qir-text-button" onClick={() => codeGraphStore.getState().clearQuery()}>
            Clear
          </button>
        </div>
      )}
    </section>
  );
}

export function CodeGraphTab({ path }: { path: string }) {
  const status = useCodeGraph((s) => s.status);
  const statusError = useCodeGraph((s) => s.statusError);
  const mine = useCodeGraph((s) => s.workspacePath === path);
  const extraction = useCodeGraph((s) => (s.workspacePath === path ? s.extraction : null));
  const summary = useCodeGraph((s) => (s.workspacePath === path ? s.summary : null));
  const installing = useCodeGraph((s) => s.installing);
  const extracting = useCodeGraph((s) => s.extracting);
  const progress = useCodeGraph((s) => s.progress);
  const error = useCodeGraph((s) => (s.workspacePath === path || s.workspacePath === null ? s.error : ''));
  const store = codeGraphStore.getState;

  if (statusError !== null && isNotAvailableYet(statusError)) return <NotAvailable title="Code Graph Analysis" sentence={statusError} />;
  if (status === null) return <Waiting label="Checking the code-graph engine…" />;
  const errorLine = error && (
    <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger)' }}>
      {error}
    </p>
  );
  const progressLine = (installing || extracting) && progress && (
    <p role="status" className="mt-2 text-xs text-qir-text-muted" data-testid="graph-progress">
      {progress}
    </p>
  );

  if (!status.nodrix_installed && status.unavailable !== null) {
    return (
      <div className="rounded-xl border border-qir-border bg-qir-surface p-6" data-testid="graph-engine-unavailable">
        <h2 className="text-base font-semibold text-qir-text">Code Graph Analysis</h2>
        <p className="mt-1 text-sm text-qir-text-muted">Visualize code relationships, dependencies, and architecture using Nodrix.</p>
        <p className="mt-2 text-sm text-qir-text">{status.unavailable}</p>
      </div>
    );
  }

  if (!status.nodrix_installed) {
    return (
      <div className="rounded-xl border border-qir-border bg-qir-surface p-6">
        <h2 className="text-base font-semibold text-qir-text">Code Graph Analysis</h2>
        <p className="mt-1 text-sm text-qir-text-muted">
          Visualize code relationships, dependencies, and architecture using Nodrix. QIR will download the self-contained Nodrix engine (~40 MB) — no setup, no Python required.
        </p>
        <button type="button" className="qir-secondary-button mt-3" disabled={installing} onClick={() => void store().install()}>
          {installing ? 'Downloading…' : 'Download Nodrix engine'}
        </button>
        {progressLine}
        {errorLine}
      </div>
    );
  }

  if (!mine || !extraction?.has_graph || summary === null) {
    return (
      <div className="rounded-xl border border-qir-border bg-qir-surface p-6">
        <h2 className="text-base font-semibold text-qir-text">Analyze This Project</h2>
        <p className="mt-1 text-sm text-qir-text-muted">Generate a code graph to visualize functions, classes, modules, and their relationships.</p>
        <button type="button" className="qir-secondary-button mt-3" disabled={extracting} onClick={() => void store().extract(path)}>
          {extracting ? 'Analyzing...' : 'Generate Code Graph'}
        </button>
        {extracting && <p className="mt-2 text-xs text-qir-text-muted">This may take a minute for large projects...</p>}
        {progressLine}
        {errorLine}
        {status.version && <p className="mt-3 text-xs text-qir-text-muted">Nodrix {status.version}</p>}
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-3" data-testid="code-graph">
      <div className="flex items-center gap-2">
        <h2 className="flex-1 text-base font-semibold text-qir-text">Code Graph</h2>
        <button type="button" className="qir-secondary-button" disabled={extracting} onClick={() => void store().extract(path)}>
          {extracting ? 'Analyzing...' : 'Re-analyze'}
        </button>
      </div>
      {progressLine}
      {errorLine}
      <dl className="grid grid-cols-3 gap-3">
        {(
          [
            ['Entities', extraction.node_count],
            ['Connections', extraction.edge_count],
            ['Types', summary.types],
          ] as const
        ).map(([label, value]) => (
          <div key={label} className="rounded-xl border border-qir-border bg-qir-surface p-3">
            <dt className="text-xs text-qir-text-muted">{label}</dt>
            <dd className="text-xl font-semibold text-qir-text">{value}</dd>
          </div>
        ))}
      </dl>
      <div className="grid grid-cols-2 gap-3">
        <Breakdown title="Entity Breakdown" rows={summary.breakdown} />
        <Breakdown title="Relationships" rows={summary.relationships} />
      </div>
      <Query path={path} />
      <section aria-label="Most Connected Entities" className="rounded-xl border border-qir-border bg-qir-surface p-3">
        <h3 className="mb-2 text-sm font-semibold text-qir-text">Most Connected Entities</h3>
        <ol className="flex flex-col gap-1">
          {summary.mostConnected.map((entity) => (
            <li key={entity.id} className="flex items-center gap-2 text-sm">
              <Badge tone={entity.tag === 'function' ? 'indigo' : entity.tag === 'class' ? 'cyan' : 'muted'}>{entity.tag}</Badge>
              <span className="w-56 truncate text-qir-text">{entity.label}</span>
              <span className="h-2 flex-1 rounded-full bg-qir-canvas">
                <span className="block h-2 rounded-full bg-qir-gold" style={{ width: `${Math.round(entity.share * 100)}%` }} />
              </span>
              <span className="w-8 text-right font-mono text-xs text-qir-text-muted">{entity.count}</span>
            </li>
          ))}
        </ol>
      </section>
    </div>
  );
}
