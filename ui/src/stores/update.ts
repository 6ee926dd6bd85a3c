// The one update checker: the banner's silent schedule and the Settings view's "Check for
// Updates" share its offer, its installation and its log lines, so two checks never race to
// install and the banner shows what the button found.
import { create } from 'zustand';
import { checkDue, nextDelay, TICK_MS } from '../lib/updateSchedule';
import { invoke, isDesktopShell, isUnbuilt } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { relaunch } from '../platform/shellServices';
import { chatStore } from './live';
import { toast } from './toasts';

export interface UpdateOffer {
  available: boolean;
  version: string;
  current_version: string;
  security: boolean;
  security_required?: boolean;
  min_version?: string;
}

interface UpdateState {
  offer: UpdateOffer | null;
  securityRequired: boolean;
  minVersion: string;
  installing: boolean;
  /** A version the user postponed, for this session only. */
  snoozed: string | null;
  snooze: (version: string) => void;
  /** The silent check of the schedule; false when it failed. */
  check: () => Promise<boolean>;
  /** The check a person asked for; with `silent` an up-to-date answer says nothing. */
  checkNow: (silent: boolean) => Promise<void>;
  install: () => Promise<void>;
  /** Reads the policy and starts the schedule; answers its stop. */
  startSchedule: () => () => void;
}

const FIRST_CHECK_MS = 5000;
export const NOT_IN_BUILD = 'Update checks are not available in this build.';
const QUARANTINE_NOTE =
  '\n\nThis copy of QIR is quarantined (it was downloaded through a browser). Run:\nxattr -dr com.apple.quarantine "/Applications/QIR Desktop.app"\nthen try again.';

function log(level: 'info' | 'error', message: string): void {
  if (level === 'error') console.error('[updater]', message);
  void invoke('log_client_event', { level, message }).catch(() => undefined);
}

// Checks never overlap: a second one while the first runs counts as done.
let checking = false;

export const useUpdateStore = create<UpdateState>()((set, get) => {
  function take(answer: UpdateOffer): void {
    set({ offer: answer.available ? answer : null, securityRequired: answer.security_required === true, minVersion: answer.min_version ?? '' });
  }

  return {
    offer: null,
    securityRequired: false,
    minVersion: '',
    installing: false,
    snoozed: null,
    snooze: (version) => set({ snoozed: version }),

    check: async () => {
      if (get().installing || checking) return true;
      checking = true;
      try {
        const answer = await invoke<UpdateOffer | null>('app_update_check');
        if (!answer) return true;
        take(answer);
        log('info', answer.available ? `updater: ${answer.version} available (verified)` : 'updater: already up to date');
        return true;
      } catch (error) {
        set({ offer: null });
        log('info', `updater: check failed: ${refusalText(error)}`);
        return false;
      } finally {
        checking = false;
      }
    },

    checkNow: async (silent) => {
      if (get().installing || checking) return;
      // A build without a release key leaves its update commands out of the page: that is a
      // fact of this build, not a failed check.
      if (isUnbuilt('app_update_check')) {
        log('info', 'updater: this build cannot update');
        toast(NOT_IN_BUILD, 'info', 6000);
        return;
      }
      checking = true;
      let answer: UpdateOffer | null;
      try {
        answer = await invoke<UpdateOffer | null>('app_update_check');
      } catch (error) {
        set({ offer: null });
        log('error', `updater: FAILED at check: ${refusalText(error)}`);
        toast(`Update failed at check: ${refusalText(error)}`, 'error', 15000);
        return;
      } finally {
        checking = false;
      }
      if (answer?.available) {
        take(answer);
        log('info', `updater: ${answer.version} available (verified), downloading`);
        toast(`Update ${answer.version} available — downloading...`, 'info', 6000);
        await get().install();
        return;
      }
      if (answer) take(answer);
      log('info', 'updater: already up to date');
      if (!silent) toast('QIR Desktop is up to date', 'info', 3000);
    },

    install: async () => {
      if (get().installing || !get().offer) return;
      set({ installing: true });
      let step = 'download';
      try {
        const version = await invoke<string>('app_update_download');
        step = 'install';
        await chatStore.getState().flushChatSave();
        await invoke('flush_chats').catch((error: unknown) => log('info', `updater: chat flush failed, installing anyway: ${refusalText(error)}`));
        await invoke('app_update_install');
        log('info', `updater: ${version} installed, relaunching`);
        step = 'relaunch';
        toast(`Update ${version} installed — restarting QIR...`, 'success', 4000);
        setTimeout(() => void relaunch(), 2000);
      } catch (error) {
        log('error', `updater: FAILED at ${step}: ${refusalText(error)}`);
        const quarantined = (await invoke<boolean>('app_bundle_quarantined').catch(() => false)) === true;
        toast(`Update failed at ${step}: ${refusalText(error)}${quarantined ? QUARANTINE_NOTE : ''}`, 'error', 15000);
        set({ installing: false });
      }
    },

    startSchedule: () => {
      if (!isDesktopShell()) return () => {};
      void invoke<{ security_required?: boolean; min_version?: string }>('app_update_policy')
        .then((policy) => set({ securityRequired: policy?.security_required === true, minVersion: policy?.min_version ?? '' }))
        .catch((error: unknown) => log('error', `updater: could not read the update policy: ${refusalText(error)}`));
      // A build that cannot update (no release key) leaves its check out of the page: no schedule.
      if (isUnbuilt('app_update_check')) return () => {};
      let failures = 0;
      let dueAt = Date.now() + FIRST_CHECK_MS;
      let previousTick = Date.now();
      const run = async () => {
        const ok = navigator.onLine ? await get().check() : false;
        failures = ok ? 0 : failures + 1;
        dueAt = Date.now() + nextDelay(failures);
      };
      const first = setTimeout(() => void run(), FIRST_CHECK_MS);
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
    },
  };
});
