import { useState } from 'react';
import { approvalDetails, CATEGORY_LABELS, isMailRequest } from '../../lib/approvalText';
import { approvalPosition, type ApprovalRequest } from '../../stores/approvals';
import { approvalStore, useApprovals } from '../../stores/live';
import { VoiceChallenge } from './VoiceChallenge';

const STATUS_WORDS: Record<string, string> = { withdrawn: 'cancelled' };

function ApprovalCard({ request }: { request: ApprovalRequest }) {
  const state = useApprovals((s) => s);
  const mail = isMailRequest(request.toolName, request.input);
  const [open, setOpen] = useState(mail);
  const [challenge, setChallenge] = useState(false);
  const position = approvalPosition(state, request);
  const progress = [
    position.ordinal > 1 ? `Change ${position.ordinal} in this chat` : '',
    position.otherPending.length > 0 ? `${position.otherPending.length} more waiting` : '',
  ].filter((part) => part !== '');
  const earlier = position.earlier.slice(-5);
  const more = position.earlier.length - earlier.length;
  const details = approvalDetails(request.toolName, request.input, request.siteDomain);
  const where = request.serverName || request.serverId;

  return (
    <li className="rounded-xl border border-qir-border bg-qir-surface p-3" data-testid="approval-card" aria-label={`Approval: ${request.description}`}>
      {request.siteDomain !== '' && <p className="mb-1 text-xs text-qir-text-muted">For {request.siteDomain}</p>}
      <div className="flex items-start gap-3">
        <span className="rounded-full border border-qir-border px-2 py-0.5 text-xs font-medium text-qir-text-muted">{CATEGORY_LABELS[request.category]}</span>
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-semibold text-qir-text" title={request.description}>
            {request.description}
          </p>
          <p className="text-xs text-qir-text-muted">{where ? `${request.toolName} on ${where}` : request.toolName}</p>
          {progress.length > 0 && <p className="text-xs text-qir-text-muted">{progress.join(' · ')}</p>}
        </div>
        <div className="flex shrink-0 items-center gap-2">
          {request.status === 'approved' ? (
            <span className="text-xs font-medium text-qir-text-muted" role="status">
              Executing...
            </span>
          ) : (
            <>
              <button type="button" className="qir-secondary-button" onClick={() => void approvalStore.getState().reject(request.id)}>
                Reject
              </button>
              {request.approveOnPhone ? (
                <span className="text-xs text-qir-text-muted" title="This request came from your phone, so it is approved there with Face ID. You can reject it here.">
                  Approve on your phone
                </span>
              ) : (
                <button
                  type="button"
                  className="qir-primary-button rounded-lg bg-qir-gold px-3 py-1.5 text-sm font-semibold text-black"
                  onClick={() => (request.needsVoiceAuth ? setChallenge(true) : void approvalStore.getState().approve(request.id))}
                >
                  {request.needsVoiceAuth ? 'Voice verify & approve' : 'Approve'}
                </button>
              )}
            </>
          )}
        </div>
      </div>
      {earlier.length > 0 && (
        <div className="mt-2 text-xs text-qir-text-muted">
          <p className="font-medium">Earlier in this chat</p>
          <ul>
            {more > 0 && <li>…and {more} more</li>}
            {earlier.map((entry) => (
              <li key={entry.id}>
                {entry.description} — {STATUS_WORDS[entry.status] ?? entry.status}
              </li>
            ))}
          </ul>
        </div>
      )}
      {position.otherPending.length > 0 && (
        <div className="mt-2 text-xs text-qir-text-muted">
          <p className="font-medium">Also waiting</p>
          <ul>
            {position.otherPending.map((other) => (
              <li key={other.id}>{other.description}</li>
            ))}
          </ul>
        </div>
      )}
      <button type="button" className="qir-text-button mt-2 text-xs" aria-expanded={open} onClick={() => setOpen(!open)}>
        {mail ? (open ? 'Hide email' : 'Show email') : open ? 'Hide details' : 'Show details'}
      </button>
      {challenge && <VoiceChallenge request={request} onClose={() => setChallenge(false)} />}
      {open && (
        <dl className="mt-1 space-y-1 text-xs">
          {details.map((row, index) => (
            <div key={index} className={row.block ? '' : 'flex gap-2'}>
              <dt className="font-medium text-qir-text-muted">{row.label}</dt>
              <dd className={row.block ? 'whitespace-pre-wrap rounded border border-qir-border bg-qir-canvas p-2 font-mono' : 'text-qir-text'}>{row.value}</dd>
            </div>
          ))}
        </dl>
      )}
    </li>
  );
}

/** The requests waiting above the composer; hidden when nothing waits. */
export function ApprovalQueue() {
  const pending = useApprovals((s) => s.pending);
  if (pending.length === 0) return null;
  return (
    <section className="mx-auto w-full max-w-3xl px-4" aria-label="Awaiting approval">
      <div className="mb-2 flex items-center gap-2">
        <h2 className="text-xs font-semibold tracking-wide text-qir-text-muted">
          AWAITING APPROVAL <span data-testid="approval-count">{pending.length}</span>
        </h2>
        <div className="ml-auto flex gap-2">
          <button type="button" className="qir-text-button text-xs" onClick={() => void approvalStore.getState().rejectAll()}>
            Reject All
          </button>
          <button type="button" className="qir-text-button text-xs" onClick={() => void approvalStore.getState().approveAll()}>
            Approve All
          </button>
        </div>
      </div>
      <ul className="space-y-2">
        {pending.map((request) => (
          <ApprovalCard key={request.id} request={request} />
        ))}
      </ul>
    </section>
  );
}
