// The update store's check-now, as the Settings view's button runs it.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const answers = new Map<string, () => unknown>();
const calls: string[] = [];
let unbuilt = false;
vi.mock('../platform/bridge', () => ({
  isDesktopShell: () => true,
  isUnbuilt: () => unbuilt,
  invoke: async (name: string) => {
    calls.push(name);
    const answer = answers.get(name);
    if (!answer) throw new Error(`${name} is not available yet.`);
    return answer();
  },
}));
vi.mock('./live', () => ({ chatStore: { getState: () => ({ flushChatSave: async () => {} }) } }));
vi.mock('../platform/shellServices', () => ({ relaunch: async () => {} }));

const { useUpdateStore, NOT_IN_BUILD } = await import('./update');
const { useToastStore } = await import('./toasts');

const toasts = () => useToastStore.getState().toasts.map((t) => [t.type, t.message, t.duration]);
const initial = useUpdateStore.getState();

beforeEach(() => {
  answers.clear();
  calls.length = 0;
  unbuilt = false;
  answers.set('log_client_event', () => null);
  useUpdateStore.setState({ ...initial, offer: null, installing: false }, true);
  useToastStore.setState({ toasts: [] });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('check now', () => {
  it("shows this build's refusal as the failure toast and clears the offer", async () => {
    useUpdateStore.setState({ offer: { available: true, version: '9.9.9', current_version: '1.0.0', security: false } });
    answers.set('app_update_check', () => {
      throw new Error('the update endpoint is not configured in this build');
    });
    await useUpdateStore.getState().checkNow(false);
    expect(useUpdateStore.getState().offer).toBeNull();
    expect(toasts()).toEqual([['error', 'Update failed at check: the update endpoint is not configured in this build', 15000]]);
  });

  it('in a build that cannot update, says so without calling the check', async () => {
    unbuilt = true;
    await useUpdateStore.getState().checkNow(false);
    expect(calls).not.toContain('app_update_check');
    expect(toasts()).toEqual([['info', NOT_IN_BUILD, 6000]]);
  });

  it.each([
    [false, [['info', 'QIR Desktop is up to date', 3000]]],
    [true, []],
  ])('up to date, silent %s', async (silent, expected) => {
    answers.set('app_update_check', () => ({ available: false, version: '', current_version: '1.0.0', security: false }));
    await useUpdateStore.getState().checkNow(silent);
    expect(toasts()).toEqual(expected);
  });

  it('downloads and installs an available update, and a second check meanwhile is ignored', async () => {
    let release = () => {};
    answers.set('app_update_check', () => ({ available: true, version: '2.0.0', current_version: '1.0.0', security: false }));
    answers.set('app_update_download', () => new Promise((done) => (release = () => done('2.0.0'))));
    answers.set('flush_chats', () => null);
    answers.set('app_update_install', () => null);
    const first = useUpdateStore.getState().checkNow(true);
    await vi.waitFor(() => expect(useUpdateStore.getState().installing).toBe(true));
    await useUpdateStore.getState().checkNow(false);
    release();
    await first;
    expect(calls.filter((name) => name === 'app_update_check')).toHaveLength(1);
    expect(calls).toContain('app_update_install');
    expect(toasts().map(([, message]) => message)).toEqual(['Update 2.0.0 available — downloading...', 'Update 2.0.0 installed — restarting QIR...']);
  });
});
