import { Unplug } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isDesktopShell, onReachable } from '../platform/bridge';

/**
 * Says so while QIR's own back end cannot be reached (a request or the event stream found
 * nobody there), so a stopped back end is never mistaken for the AI service; it goes away by
 * itself once the back end answers again.
 */
export function BackendBanner() {
  const [reachable, setReachable] = useState(true);
  useEffect(() => (isDesktopShell() ? onReachable(setReachable) : undefined), []);
  if (reachable) return null;
  return (
    <div
      role="alert"
      className="flex items-center gap-2 border-b border-qir-danger/40 bg-qir-surface px-4 py-2 text-sm text-qir-text"
      data-testid="backend-unreachable"
    >
      <Unplug size={16} aria-hidden="true" className="shrink-0 text-qir-danger" />
      <p>
        <span className="font-semibold">QIR's back end is not reachable.</span> Requests cannot be sent and chats are not saved until it answers again; start
        QIR again if it stopped. This message goes away by itself when it is back.
      </p>
    </div>
  );
}
