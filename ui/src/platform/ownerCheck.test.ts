import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('./bridge', () => ({ invoke: (...args: unknown[]) => invoke(...args), isDesktopShell: () => true }));

const { bannerText, changeSecuritySetting, methodWords, ownerCheck, resetOwnerCheck, subscribeOwnerCheck } = await import('./ownerCheck');

describe('methodWords', () => {
  it.each([
    ['touch_id', 'mac', 'Touch ID or your Mac password'],
    ['password', 'mac', 'your Mac password'],
    ['password', 'linux', 'your password'],
    ['windows_credentials', 'win', 'Windows\u00a0sign\u2011in'],
    ['face_id', 'mac', 'your device password'],
    [null, 'linux', 'your device password'],
  ] as const)('%s on %s', (method, platform, words) => {
    expect(methodWords(method, platform)).toBe(words);
  });

  it('writes the banner sentence', () => {
    expect(bannerText({ action: 'turn on GitHub', method: 'touch_id' }, 'mac')).toBe('Waiting for Touch ID or your Mac password to turn on GitHub.');
    expect(bannerText({ action: 'turn on GitHub', method: 'password' }, 'linux')).toBe('Waiting for your password to turn on GitHub.');
  });
});

describe('ownerCheck', () => {
  let seen: unknown[];
  beforeEach(() => {
    resetOwnerCheck();
    invoke.mockReset();
    seen = [];
    subscribeOwnerCheck((state) => seen.push(state));
  });
  afterEach(() => resetOwnerCheck());

  it('announces the action with the method while the call runs, and clears it after a failure', async () => {
    invoke.mockResolvedValueOnce({ available: true, method: 'password' });
    let during: unknown;
    await expect(
      ownerCheck('turn on GitHub', async () => {
        during = seen.at(-1);
        throw new Error('The owner did not confirm.');
      }),
    ).rejects.toThrow('The owner did not confirm.');
    expect(during).toEqual({ action: 'turn on GitHub', method: 'password' });
    expect(seen).toEqual([null, { action: 'turn on GitHub', method: 'password' }, null]);
  });

  it('runs silently without an action text', async () => {
    await expect(ownerCheck(null, async () => 5)).resolves.toBe(5);
    expect(seen).toEqual([null]);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('asks for the method once it is known, and again after a failed answer', async () => {
    invoke.mockRejectedValueOnce(new Error('no shim'));
    await ownerCheck('a', async () => null);
    expect(seen[1]).toEqual({ action: 'a', method: null });
    invoke.mockResolvedValueOnce({ method: 'touch_id' });
    await ownerCheck('b', async () => null);
    await ownerCheck('c', async () => null);
    expect(invoke.mock.calls.filter(([name]) => name === 'local_auth_available')).toHaveLength(2);
    expect(seen.at(-2)).toEqual({ action: 'c', method: 'touch_id' });
  });

  it('a new subscriber hears the current state at once, and a second call replaces the first', async () => {
    invoke.mockResolvedValue({ method: 'password' });
    let releaseFirst = () => {};
    const first = ownerCheck('first', () => new Promise<void>((done) => (releaseFirst = done)));
    await vi.waitFor(() => expect(seen.at(-1)).toEqual({ action: 'first', method: 'password' }));
    const late: unknown[] = [];
    subscribeOwnerCheck((state) => late.push(state));
    expect(late).toEqual([{ action: 'first', method: 'password' }]);
    let releaseSecond = () => {};
    const second = ownerCheck('second', () => new Promise<void>((done) => (releaseSecond = done)));
    await vi.waitFor(() => expect(seen.at(-1)).toEqual({ action: 'second', method: 'password' }));
    releaseFirst();
    await first;
    // The end of either call clears the banner.
    expect(seen.at(-1)).toBeNull();
    releaseSecond();
    await second;
  });
});

describe('changeSecuritySetting', () => {
  beforeEach(() => {
    resetOwnerCheck();
    invoke.mockReset();
  });

  it('answers the back end change, or the refusal text', async () => {
    invoke.mockImplementation(async (name: string) => (name === 'change_security_setting' ? { changed: 'api_base_url' } : { method: 'password' }));
    await expect(changeSecuritySetting('api_base_url', 'https://a.example', 'use it')).resolves.toEqual({ ok: true, change: { changed: 'api_base_url' } });
    expect(invoke).toHaveBeenCalledWith('change_security_setting', { key: 'api_base_url', value: 'https://a.example' });

    invoke.mockRejectedValueOnce(new Error('Not confirmed.'));
    await expect(changeSecuritySetting('qir_settings', '{}')).resolves.toEqual({ ok: false, error: 'Not confirmed.' });
    invoke.mockRejectedValueOnce({ weird: true });
    await expect(changeSecuritySetting('qir_settings', '{}')).resolves.toEqual({ ok: false, error: 'The change was refused.' });
  });
});
