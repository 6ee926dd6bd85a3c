import { useEffect, useState } from 'react';
import { isDesktopShell } from '../platform/bridge';
import { startAfterFirstPaint } from '../platform/startup';
import { operatorStore } from '../stores/live';
import type { OperatorActivity } from '../stores/operator';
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

/** Both parts of the operator's state; a failed read counts as not so. */
async function readState(): Promise<OperatorActivity> {
  const operator = operatorStore.getState();
  const [active, halted] = await Promise.all([operator.isActive().catch(() => false), operator.isHalted().catch(() => false)]);
  return { active, halted };
}

/** The desktop-control banner with its stop button: read once, then following the back end's changes. */
export function OperatorBanner() {
  const [state, setState] = useState<OperatorActivity>({ active: false, halted: false });
  useEffect(() => {
    if (!isDesktopShell()) return;
    return startAfterFirstPaint(() => {
      let live = true;
      let heard = false;
      const operator = operatorStore.getState();
      const stop = operator.onState((next) => {
        heard = true;
        if (live) setState(next);
      });
      // What the state was before the page listened; a change heard meanwhile is newer.
      void readState().then((read) => {
        if (live && !heard) setState(read);
      });
      return () => {
        live = false;
        stop();
      };
    });
  }, []);
  if (!state.active && !state.halted) return null;
  const act = (action: 'resume' | 'halt') =>
    void operatorStore
      .getState()
      [action]()
      .catch(() => undefined)
      .then(readState)
      .then(setState);
  return (
    <div role="alert" className="flex items-center gap-3 border-b border-qir-border bg-qir-surface px-4 py-2 text-sm font-semibold text-qir-text">
      {state.halted ? 'Operator halted' : 'QIR is operating your computer'}
      <button type="button" className="qir-secondary-button ml-auto" onClick={() => act(state.halted ? 'resume' : 'halt')}>
        {state.halted ? 'Resume' : 'STOP'}
      </button>
    </div>
  );
}
