// Whether jobs and approvals from the phone can reach this desktop: the relay connection and how
// it is encrypted, read on opening and every 30 seconds, and followed live between the reads.
import { useEffect, useRef, useState } from 'react';
import { latestRequest } from '../../lib/latestRequest';
import { mergeRelay, relayAfterRead, relayView, type RelayStatus } from '../../lib/mobileJobs';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { errorText, isUnbuilt } from '../../platform/bridge';
import { NotAvailable } from '../../controls/NotAvailable';
import { relayStore } from '../../stores/liveOnDemand';
import { Waiting } from '../code/parts';

export const RELAY_POLL_MS = 30_000;

const BORDERS = { ok: 'var(--ok-border)', warn: 'var(--warn-border)', danger: 'var(--danger-border)' } as const;
const DOTS = { ok: 'var(--ok-strong)', warn: 'var(--warn-strong)' } as const;

export function RelayBlock() {
  const [status, setStatus] = useState<RelayStatus | null>(null);
  const [read, setRead] = useState<'loading' | 'answered' | 'unavailable'>('loading');
  const [unbuilt, setUnbuilt] = useState('');
  const reads = useRef(latestRequest());
  // The "relay-status" payloads heard since the latest read was asked for: its answer is older.
  const heardSinceAsked = useRef<unknown[]>([]);

  useEffect(() => {
    const load = () => {
      heardSinceAsked.current = [];
      return reads.current.run(
        () => relayStore.getState().status(),
        (answer) => {
          const heard = heardSinceAsked.current;
          setStatus((current) => relayAfterRead(current, answer, heard));
          setRead('answered');
        },
        (failure) => {
          // A failed read shows nothing rather than a state the page does not know.
          setStatus(null);
          if (isNotAvailableYet(failure)) {
            setUnbuilt(errorText(failure));
            setRead('unavailable');
          } else setRead('answered');
        },
      );
    };
    void load();
    const timer = setInterval(() => {
      if (isUnbuilt('relay_status')) {
        clearInterval(timer);
        return;
      }
      void load();
    }, RELAY_POLL_MS);
    const unlisten = relayStore.getState().onStatus((payload) => {
      heardSinceAsked.current.push(payload);
      setStatus((current) => mergeRelay(current, payload));
    });
    return () => {
      clearInterval(timer);
      unlisten();
    };
  }, []);

  if (read === 'unavailable' && status === null) return <NotAvailable title="Relay" sentence={unbuilt} />;
  if (read === 'loading' && status === null) return <Waiting label="Checking the relay connection…" />;
  if (status === null) return null;
  const view = relayView(status);
  if (view.connected)
    return (
      <div role="status" className="flex items-center gap-2 rounded-xl border bg-qir-surface px-4 py-3 text-sm text-qir-text" style={{ borderColor: BORDERS[view.tone] }} data-testid="relay-block">
        <span aria-hidden="true" className="inline-block h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: DOTS[view.tone] }} />
        {view.line}
      </div>
    );
  return (
    <div role="status" className="rounded-xl border bg-qir-surface px-4 py-3" style={{ borderColor: BORDERS[view.tone] }} data-testid="relay-block" data-tone={view.tone}>
      <p className="text-sm font-semibold text-qir-text">{view.title}</p>
      <p className="mt-1 text-sm text-qir-text">{view.detail}</p>
      {view.note && <p className="mt-1 text-xs text-qir-text-muted">{view.note}</p>}
    </div>
  );
}
