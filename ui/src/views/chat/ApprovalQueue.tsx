import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { approvalDetails, approvalPreview, approvalTarget, CATEGORY_LABELS, isMailRequest } from '../../lib/approvalText';
import { approvalPosition, type ApprovalRequest } from '../../stores/approvals';
import { approvalStore, useApprovals } from '../../stores/live';
import { ApprovalSite } from '../../controls/ApprovalSite';

// Loaded with the first spoken confirmation, not with the page.
const VoiceChallenge = lazy(() => import('./VoiceChallenge').then((module) => ({ default: module.VoiceChallenge })));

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
  const target = approvalTarget(request.toolName, request.input, where);
  const preview = mail ? '' : approvalPreview(request.input);

  return (
    <li
      className="rounded-xl border border-qir-border bg-qir-surface p-3 focus:outline-2 focus:outline-[var(--accent-text)]"
      data-testid="approval-card"
      data-approval-id={request.id}
      tabIndex={-1}
      aria-label={`Approval: ${request.description}`}
    >
      <ApprovalSite domain={request.siteDomain} />
      <div className="flex items-start gap-3">
        <span className="rounded-full border border-qir-border px-2 py-0.5 text-xs font-medium text-qir-text-muted">{CATEGORY_LABELS[request.category]}</span>
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-semibold text-qir-text" title={request.description}>
            {request.description}
          </p>
          <p className="text-xs text-qir-text-muted">{where ? `${request.toolName} on ${where}` : request.toolName}</p>
          <p className="mt-1 text-xs text-qir-text" data-testid="approval-target">
            <span className="text-qir-text-muted">{target.label}: </span>
            <span className="break-all font-mono">{target.value}</span>
          </p>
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
      {preview !== '' && (
        <pre className="mt-2 max-h-40 overflow-auto whitespace-pre-wrap break-words rounded border border-qir-border bg-qir-canvas p-2 font-mono text-xs text-qir-text" data-testid="approval-preview">
          {preview}
        </pre>
      )}
      {request.inputCut && (
        <p className="mt-1 text-xs text-qir-text-muted" data-testid="approval-input-cut">
          This request is too large to show in full: only its start is shown here. Approving runs it whole, as it was asked.
        </p>
      )}
      <button type="button" className="qir-text-button mt-2 text-xs" aria-expanded={open} onClick={() => setOpen(!open)}>
        {mail ? (open ? 'Hide email' : 'Show email') : open ? 'Hide details' : 'Show details'}
      </button>
      {challenge && (
        <Suspense fallback={null}>
          <VoiceChallenge request={request} onClose={() => setChallenge(false)} />
        </Suspense>
      )}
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
  const list = useRef<HTMLUListElement>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  const shown = useRef(new Set<string>());

  // A new request takes the focus (its card, not its Approve button: a key meant for the
  // composer must never approve anything); once the queue is empty the focus goes back.
  useEffect(() => {
    const ids = new Set(pending.map((request) => request.id));
    const arrived = pending.filter((request) => !shown.current.has(request.id));
    shown.current = ids;
    if (arrived.length > 0) {
      const active = document.activeElement;
      if (active instanceof HTMLElement && !list.current?.contains(active)) returnTo.current = active;
      const newest = arrived.at(-1);
      list.current?.querySelector<HTMLElement>(`[data-approval-id="${CSS.escape(newest?.id ?? '')}"]`)?.focus();
    } else if (pending.length === 0 && returnTo.current) {
      if (returnTo.current.isConnected) returnTo.current.focus();
      returnTo.current = null;
    }
  }, [pending]);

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
      <ul ref={list} className="space-y-2">
        {pending.map((request) => (
          <ApprovalCard key={request.id} request={request} />
        ))}
      </ul>
    </section>
  );
}
