// What a pack file holds, shown before it is installed: a pack changes what the assistant does,
// and its context files go into every prompt it takes part in.
import { useState } from 'react';
import { reviewSummary, TRUNCATED_LINE, type PackContent } from '../../lib/packCatalog';
import { refusalText } from '../../platform/preview';
import { toast } from '../../stores/toasts';
import { Dialog, PRIMARY_CLASS } from '../connections/parts';

export interface PackReview {
  path: string;
  content: PackContent;
}

export function PackReviewDialog({ review, onImport, onClose }: { review: PackReview; onImport: (path: string) => Promise<{ name?: string }>; onClose: () => void }) {
  const summary = reviewSummary(review.content);
  const [importing, setImporting] = useState(false);

  const confirm = async () => {
    setImporting(true);
    try {
      const manifest = await onImport(review.path);
      toast(`Imported ${manifest.name ?? summary.name}`, 'success');
      onClose();
    } catch (error) {
      toast(`Import failed: ${refusalText(error)}`, 'error');
      setImporting(false);
    }
  };

  return (
    <Dialog title="Review QIR Pack" subtitle="Review the contents before importing. QIR packs can modify QIR's behavior." onClose={onClose} wide testId="pack-review">
      <div>
        <p className="text-base font-semibold text-qir-text" data-testid="pack-review-name">
          {summary.name}
        </p>
        <p className="text-sm text-qir-text-muted">{summary.byline}</p>
        {summary.tags.length > 0 && (
          <ul aria-label="Tags" className="mt-1 flex flex-wrap gap-1">
            {summary.tags.map((tag) => (
              <li key={tag} className="qir-code-badge">
                {tag}
              </li>
            ))}
          </ul>
        )}
        {summary.description !== '' && <p className="mt-2 text-sm text-qir-text">{summary.description}</p>}
      </div>

      <section aria-labelledby="pack-review-contents">
        <h3 id="pack-review-contents" className="text-sm font-semibold text-qir-text">
          Contents
        </h3>
        <ul className="mt-1 text-sm text-qir-text" data-testid="pack-review-counts">
          {summary.counts.map((line, index) => (
            <li key={line} className={index === 2 && summary.injectsContext ? 'rounded px-1 font-medium' : undefined} style={index === 2 && summary.injectsContext ? { background: 'var(--warn-tint)', color: 'var(--warn-strong)' } : undefined}>
              {line}
            </li>
          ))}
        </ul>
      </section>

      {summary.requires.length > 0 && (
        <section aria-labelledby="pack-review-requires">
          <h3 id="pack-review-requires" className="text-sm font-semibold text-qir-text">
            Requires MCP Servers
          </h3>
          <ul className="mt-1 flex flex-wrap gap-1">
            {summary.requires.map((server) => (
              <li key={server} className="qir-code-badge">
                {server}
              </li>
            ))}
          </ul>
        </section>
      )}

      {summary.contextFiles.length > 0 && (
        <section aria-labelledby="pack-review-context">
          <h3 id="pack-review-context" className="text-sm font-semibold text-qir-text">
            Context Files
          </h3>
          {summary.contextFiles.map((file, index) => (
            <details key={`${index}-${file.title}`} className="mt-1 rounded-lg border border-qir-border p-2" data-testid="pack-review-context-file">
              <summary className="cursor-pointer text-sm text-qir-text">{file.title}</summary>
              <pre className="mt-2 max-h-64 overflow-auto whitespace-pre-wrap break-words font-mono text-xs text-qir-text" tabIndex={0}>
                {file.preview}
              </pre>
              {file.truncated && <p className="text-xs text-qir-text-muted">{TRUNCATED_LINE}</p>}
            </details>
          ))}
        </section>
      )}

      {summary.procedures.length > 0 && (
        <section aria-labelledby="pack-review-procedures">
          <h3 id="pack-review-procedures" className="text-sm font-semibold text-qir-text">
            Procedures
          </h3>
          <ul className="mt-1 flex flex-col gap-1">
            {summary.procedures.map((procedure, index) => (
              <li key={`${index}-${procedure.name}`} className="rounded-lg border border-qir-border p-2 text-sm" data-testid="pack-review-procedure">
                <p className="font-medium text-qir-text">{procedure.name}</p>
                <p className="text-qir-text-muted">{procedure.line}</p>
                {procedure.uses !== null && <p className="text-xs text-qir-text-muted">{procedure.uses}</p>}
              </li>
            ))}
          </ul>
        </section>
      )}

      <div className="flex flex-wrap items-center gap-2 border-t border-qir-border pt-3">
        <p className="flex-1 text-xs text-qir-text-muted">Only import packs from sources you trust.</p>
        <button type="button" className="qir-secondary-button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className={PRIMARY_CLASS} disabled={importing} onClick={() => void confirm()}>
          {importing ? 'Importing...' : 'Import Pack'}
        </button>
      </div>
    </Dialog>
  );
}
