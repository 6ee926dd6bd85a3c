import { useState } from 'react';
import { useNavigate } from 'react-router';
import { diagnosticsText, type FailureReport } from '../../lib/failureReport';
import { chatStore, useChat } from '../../stores/live';
import { usePreferencesStore } from '../../stores/preferences';
import { copyText } from './copyText';

export function FailureCard({ messageId, report, createdAt }: { messageId: string; report: FailureReport; createdAt: string }) {
  const streaming = useChat((s) => s.isStreaming);
  const engine = usePreferencesStore((s) => s.activeEngine);
  const navigate = useNavigate();
  const [copied, setCopied] = useState(false);
  const [more, setMore] = useState(false);

  return (
    <div role="alert" className="rounded-xl border border-qir-danger/40 bg-qir-surface p-3" data-testid="failure-card">
      <p className="text-sm font-semibold text-qir-text">{report.title}</p>
      <p className="text-sm text-qir-text">{report.summary}</p>
      <p className="mt-1 text-xs text-qir-text-muted">
        {report.progress === 'partial'
          ? 'Some tool activity may have completed before the response stopped. Review the activity above before retrying.'
          : 'No response completed. Your prompt, workspace, files, model and send mode remain recoverable.'}
      </p>
      <div className="mt-2 flex flex-wrap gap-2">
        <button type="button" className="qir-secondary-button" disabled={streaming} onClick={() => chatStore.getState().retryFailedMessage(messageId)}>
          Retry
        </button>
        {engine !== 'ollama' && report.kind !== 'local-engine-down' && report.kind !== 'backend' && (
          <button type="button" className="qir-secondary-button" disabled={streaming} onClick={() => chatStore.getState().retryFailedMessage(messageId, 'ollama')}>
            Continue locally
          </button>
        )}
        <button type="button" className="qir-text-button text-xs" aria-expanded={more} onClick={() => setMore(!more)}>
          More recovery options
        </button>
      </div>
      {more && (
        <ul className="mt-2 space-y-1 text-xs">
          <li>
            <button type="button" className="qir-text-button" onClick={() => chatStore.getState().restoreFailedMessageDraft(messageId)}>
              Return to composer
            </button>{' '}
            <span className="text-qir-text-muted">Edit the preserved prompt before sending again</span>
          </li>
          <li>
            <button
              type="button"
              className="qir-text-button"
              onClick={() => navigate(report.kind === 'network' ? '/settings?tab=diagnostics' : '/settings?tab=engine')}
            >
              {report.kind === 'network' ? 'Open diagnostics' : 'Change engine or model'}
            </button>{' '}
            <span className="text-qir-text-muted">Review the setting related to this failure</span>
          </li>
          <li>
            <button
              type="button"
              className="qir-text-button"
              onClick={() => {
                void copyText(diagnosticsText(report, createdAt)).then(() => {
                  setCopied(true);
                  setTimeout(() => setCopied(false), 1600);
                });
              }}
            >
              {copied ? 'Diagnostics copied' : 'Copy safe diagnostics'}
            </button>{' '}
            <span className="text-qir-text-muted">Secrets and your Windows user path are redacted</span>
          </li>
        </ul>
      )}
    </div>
  );
}
