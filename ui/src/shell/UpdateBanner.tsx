import { useEffect, useState } from 'react';
import { isNotAvailableYet } from '../lib/notAvailable';
import { isDesktopShell } from '../platform/bridge';
import { startAfterFirstPaint } from '../platform/startup';
import { operatorStore } from '../stores/live';
import { useUpdateStore } from '../stores/update';

/** The update banner; its schedule and installation live in the update store. */
export function UpdateBanner() {
  const offer = useUpdateStore((s) => s.offer);
  const securityRequired = useUpdateStore((s) => s.securityRequired);
  const minVersion = useUpdateStore((s) => s.minVersion);
  const installing = useUpdateStore((s) => s.installing);
  const snoozed = useUpdateStore((s) => s.snoozed);

  useEffect(() => startAfterFirstPaint(() => useUpdateStore.getState().startSchedule()), []);

  const install = () => void useUpdateStore.getState().install();

  if (securityRequired) {
    return (
      <div role="alert" className="border-b border-qir-border bg-qir-surface px-4 py-2 text-sm text-qir-text">
        <p className="font-semibold">Security update required</p>
        <p>
          {minVersion ? `QIR ${minVersion} or later is required.` : 'A newer version of QIR is required.'} Approvals and connector tools are paused until QIR is updated; chats
          and settings stay available.
          {offer ? ` QIR ${offer.version} is ready to install (you have ${offer.current_version}).` : ''}
        </p>
        <button type="button" className="qir-secondary-button mt-1" onClick={() => (offer ? install() : void useUpdateStore.getState().checkNow(false))}>
          {installing ? 'Updating…' : 'Update now'}
        </button>
      </div>
    );
  }
  if (!offer?.version || offer.version === snoozed) return null;
  return (
    <div role="status" className="flex items-center gap-3 border-b border-qir-border bg-qir-surface px-4 py-2 text-sm text-qir-text">
      <span>
        {offer.security ? 'Security update' : 'Update'}: QIR {offer.version} is available.
      </span>
      <button type="button" className="qir-secondary-button ml-auto" onClick={install}>
        {installing ? 'Updating…' : 'Update now'}
      </button>
      <button type="button" className="qir-text-button" onClick={() => useUpdateStore.getState().snooze(offer.version)}>
        Later
      </button>
    </div>
  );
}

/** The desktop-control banner with its stop button, polled while the page is open. */
export function OperatorBanner() {
  const [state, setState] = useState({ active: false, halted: false });
  useEffect(() => {
    if (!isDesktopShell()) return;
    return startAfterFirstPaint(() => {
      let live = true;
      let timer: ReturnType<typeof setInterval> | null = null;
      const ask = (read: () => Promise<boolean>) =>
        read().catch((error: unknown) => {
          // A back end without desktop control has nothing to poll for.
          if (isNotAvailableYet(error) && timer !== null) clearInterval(timer);
          return false;
        });
      const poll = async () => {
        const operator = operatorStore.getState();
        const [active, halted] = await Promise.all([ask(operator.isActive), ask(operator.isHalted)]);
        if (live) setState({ active, halted });
      };
      timer = setInterval(() => void poll(), 600);
      void poll();
      return () => {
        live = false;
        if (timer !== null) clearInterval(timer);
      };
    });
  }, []);
  if (!state.active && !state.halted) return null;
  const act = (action: 'resume' | 'halt') => void operatorStore.getState()[action]().catch(() => undefined);
  return (
    <div role="alert" className="flex items-center gap-3 border-b border-qir-border bg-qir-surface px-4 py-2 text-sm font-semibold text-qir-text">
      {state.halted ? 'Operator halted' : 'QIR is operating your computer'}
      <button type="button" className="qir-secondary-button ml-auto" onClick={() => act(state.halted ? 'resume' : 'halt')}>
        {state.halted ? 'Resume' : 'STOP'}
      </button>
    </div>
  );
}
