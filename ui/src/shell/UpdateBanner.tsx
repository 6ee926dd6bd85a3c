import { isNotAvailableYet } from '../lib/notAvailable';
import { useEffect, useRef, useState } from 'react';
import { chatStore } from '../stores/live';
import { useToastStore } from '../stores/toasts';
import { checkDue, nextDelay, TICK_MS } from '../lib/updateSchedule';
import { invoke, isDesktopShell, isUnbuilt } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { relaunch } from '../platform/shellServices';

interface Offer {
  available: boolean;
  version: string;
  current_version: string;
  security: boolean;
}

function log(level: 'info' | 'error', message: string): void {
  if (level === 'error') console.error('[updater]', message);
  void invoke('log_client_event', { level, message }).catch(() => undefined);
}

/** The update banner and its silent schedule; the install flushes the chats first. */
export function UpdateBanner() {
  const [offer, setOffer] = useState<Offer | null>(null);
  const [securityRequired, setSecurityRequired] = useState(false);
  const [minVersion, setMinVersion] = useState('');
  const [installing, setInstalling] = useState(false);
  const [snoozed, setSnoozed] = useState<string | null>(null);
  const busy = useRef(false);

  const check = async (): Promise<boolean> => {
    if (busy.current) return true;
    busy.current = true;
    try {
      const answer = await invoke<(Offer & { security_required?: boolean; min_version?: string }) | null>('app_update_check');
      if (!answer) return true;
      setOffer(answer.available ? answer : null);
      setSecurityRequired(answer.security_required === true);
      setMinVersion(answer.min_version ?? '');
      log('info', answer.available ? `updater: ${answer.version} available (verified)` : 'updater: already up to date');
      return true;
    } catch (error) {
      setOffer(null);
      log('info', `updater: check failed: ${refusalText(error)}`);
      return false;
    } finally {
      busy.current = false;
    }
  };

  useEffect(() => {
    if (!isDesktopShell()) return;
    void invoke<{ security_required?: boolean; min_version?: string }>('app_update_policy')
      .then((p) => {
        setSecurityRequired(p?.security_required === true);
        setMinVersion(p?.min_version ?? '');
      })
      .catch((error: unknown) => log('error', `updater: could not read the update policy: ${refusalText(error)}`));
    // A build that cannot update (no release key) leaves its check out of the page: no schedule.
    if (isUnbuilt('app_update_check')) return;
    let failures = 0;
    let dueAt = Date.now() + 5000;
    let previousTick = Date.now();
    const run = async () => {
      const ok = navigator.onLine ? await check() : false;
      failures = ok ? 0 : failures + 1;
      dueAt = Date.now() + nextDelay(failures);
    };
    const first = setTimeout(() => void run(), 5000);
    const ticker = setInterval(() => {
      const now = Date.now();
      if (checkDue(now, dueAt, previousTick)) void run();
      previousTick = now;
    }, TICK_MS);
    const online = () => {
      if (failures > 0) void run();
    };
    window.addEventListener('online', online);
    return () => {
      clearTimeout(first);
      clearInterval(ticker);
      window.removeEventListener('online', online);
    };
    // The schedule runs once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const install = async () => {
    if (installing || !offer) return;
    setInstalling(true);
    let step = 'download';
    try {
      const version = await invoke<string>('app_update_download');
      step = 'install';
      await chatStore.getState().flushChatSave();
      await invoke('flush_chats').catch((error: unknown) => log('info', `updater: chat flush failed, installing anyway: ${refusalText(error)}`));
      await invoke('app_update_install');
      log('info', `updater: ${version} installed, relaunching`);
      step = 'relaunch';
      useToastStore.getState().addToast({ message: `Update ${version} installed — restarting QIR...`, type: 'success', duration: 4000 });
      setTimeout(() => void relaunch(), 2000);
    } catch (error) {
      log('error', `updater: FAILED at ${step}: ${refusalText(error)}`);
      let note = '';
      if ((await invoke<boolean>('app_bundle_quarantined').catch(() => false)) === true) {
        note =
          '\n\nThis copy of QIR is quarantined (it was downloaded through a browser). Run:\nxattr -dr com.apple.quarantine "/Applications/QIR Desktop.app"\nthen try again.';
      }
      useToastStore.getState().addToast({ message: `Update failed at ${step}: ${refusalText(error)}${note}`, type: 'error', duration: 15000 });
      setInstalling(false);
    }
  };

  if (securityRequired) {
    return (
      <div role="alert" className="border-b border-qir-border bg-qir-surface px-4 py-2 text-sm text-qir-text">
        <p className="font-semibold">Security update required</p>
        <p>
          {minVersion ? `QIR ${minVersion} or later is required.` : 'A newer version of QIR is required.'} Approvals and connector tools are paused until QIR is updated; chats
          and settings stay available.
          {offer ? ` QIR ${offer.version} is ready to install (you have ${offer.current_version}).` : ''}
        </p>
        <button type="button" className="qir-secondary-button mt-1" onClick={() => (offer ? void install() : void check())}>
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
      <button type="button" className="qir-secondary-button ml-auto" onClick={() => void install()}>
        {installing ? 'Updating…' : 'Update now'}
      </button>
      <button type="button" className="qir-text-button" onClick={() => setSnoozed(offer.version)}>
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
    let live = true;
    let timer: ReturnType<typeof setInterval> | null = null;
    const ask = (command: 'operator_is_active' | 'operator_is_halted') =>
      invoke<boolean>(command).catch((error: unknown) => {
        // A back end without desktop control has nothing to poll for.
        if (isNotAvailableYet(error) && timer !== null) clearInterval(timer);
        return false;
      });
    const poll = async () => {
      const [active, halted] = await Promise.all([ask('operator_is_active'), ask('operator_is_halted')]);
      if (live) setState({ active: active === true, halted: halted === true });
    };
    timer = setInterval(() => void poll(), 600);
    void poll();
    return () => {
      live = false;
      if (timer !== null) clearInterval(timer);
    };
  }, []);
  if (!state.active && !state.halted) return null;
  const act = (command: 'operator_resume' | 'operator_halt') => void invoke(command).catch(() => undefined);
  return (
    <div role="alert" className="flex items-center gap-3 border-b border-qir-border bg-qir-surface px-4 py-2 text-sm font-semibold text-qir-text">
      {state.halted ? 'Operator halted' : 'QIR is operating your computer'}
      <button type="button" className="qir-secondary-button ml-auto" onClick={() => act(state.halted ? 'operator_resume' : 'operator_halt')}>
        {state.halted ? 'Resume' : 'STOP'}
      </button>
    </div>
  );
}
