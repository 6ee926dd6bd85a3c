import { ShieldCheck } from 'lucide-react';
import { useEffect, useState } from 'react';
import { bannerText, subscribeOwnerCheck, type OwnerCheckState } from '../platform/ownerCheck';

/** Says why a password prompt has appeared while an owner-checked change runs. */
export function DeviceCheckBanner() {
  const [state, setState] = useState<OwnerCheckState | null>(null);
  useEffect(() => subscribeOwnerCheck(setState), []);
  if (!state) return null;
  return (
    <div
      role="status"
      className="fixed top-3 left-1/2 z-50 flex -translate-x-1/2 items-center gap-2 rounded-xl border border-[var(--accent-border)] bg-[var(--accent-tint)] px-4 py-2 text-sm text-[var(--accent-text)] shadow-md"
      data-testid="device-check-banner"
    >
      <ShieldCheck size={16} aria-hidden="true" />
      {bannerText(state)}
    </div>
  );
}
