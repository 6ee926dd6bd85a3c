// The stores against a scripted bridge: what they call, what they keep, what they show.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;
const answers = new Map<string, Handler>();
const calls: [string, Record<string, unknown>][] = [];
let desktop = true;

vi.mock('../shell/bridge', () => ({
  isDesktopShell: () => desktop,
  listen: () => () => {},
  invoke: async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    const handler = answers.get(name);
    if (!handler) throw new Error(`${name} is not available yet.`);
    return handler(args);
  },
}));

const { useToastStore, DEFAULT_TOAST_MS, makeId } = await import('./toasts');
const { useAccountStore } = await import('./account');
const { useClientStore } = await import('./clients');
const { usePreferencesStore, STILL_LOADING } = await import('./preferences');
const { deriveSiteList, chooseActiveDomain, useSiteStore, siteCapabilities } = await import('./sites');
const { useCliModelStore, offlineCatalog } = await import('./cliModels');
const { useSyncStore } = await import('./sync');
const { resetOwnerCheck } = await import('../shell/ownerCheck');
const { PREVIEW_TEXT } = await import('../shell/preview');
const { BUILTIN_SERVERS } = await import('./preferencesRecord');

const called = (name: string) => calls.filter(([n]) => n === name).map(([, args]) => args);

beforeEach(() => {
  answers.clear();
  calls.length = 0;
  desktop = true;
  resetOwnerCheck();
  answers.set('local_auth_available', () => ({ method: 'password' }));
  answers.set('log_client_event', () => null);
  useToastStore.setState({ toasts: [] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('toasts', () => {
  it('removes a toast after three seconds by default, and an action removes it at once', () => {
    vi.useFakeTimers();
    const { addToast, removeToast } = useToastStore.getState();
    addToast({ message: 'Saved.', type: 'success' });
    const clicked = vi.fn();
    const id = addToast({ message: 'Undo?', type: 'info', duration: 60_000, action: { label: 'Undo', onClick: clicked } });
    expect(useToastStore.getState().toasts.map((t) => t.duration)).toEqual([DEFAULT_TOAST_MS, 60_000]);
    vi.advanceTimersByTime(DEFAULT_TOAST_MS - 1);
    expect(useToastStore.getState().toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['Undo?']);
    removeToast(id);
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('shows a missing-bridge failure in the preview as the preview text', () => {
    desktop = false;
    useToastStore.getState().addToast({ message: "Cannot read properties of undefined (reading 'invoke')", type: 'error' });
    expect(useToastStore.getState().toasts[0]?.message).toBe(PREVIEW_TEXT);
  });

  it('makes ids of the time, a hyphen and four base-36 characters', () => {
    expect(makeId(1700000000000)).toMatch(/^1700000000000-[0-9a-z]{4}$/);
  });
});

describe('account store', () => {
  beforeEach(() => useAccountStore.setState({ authState: { authenticated: false, user: null, base_url: '' }, isLoading: true, checked: false, error: null, otpRequired: false }));

  it('reads a failed check as signed out and ends loading', async () => {
    await useAccountStore.getState().checkAuth();
    expect(useAccountStore.getState()).toMatchObject({ isLoading: false, checked: true, authState: { authenticated: false, base_url: '' } });
  });

  it.each([
    ['a code is required', () => ({ otp_required: true }), 'otp', { otpRequired: true, error: null }],
    ['signed in', () => ({ authenticated: true, user: { id: 1, email: 'a@b.c' }, base_url: 'x' }), 'success', { otpRequired: false, authState: { authenticated: true } }],
    ['refused', () => { throw new Error('Wrong e-mail or password.'); }, 'error', { error: 'Wrong e-mail or password.' }],
  ] as const)('login: %s', async (_name, reply, outcome, state) => {
    answers.set('auth_login', reply);
    await expect(useAccountStore.getState().login('a@b.c', 'pw')).resolves.toBe(outcome);
    expect(called('auth_login')).toEqual([{ email: 'a@b.c', password: 'pw' }]);
    expect(useAccountStore.getState()).toMatchObject({ ...state, isLoading: false });
  });

  it('verifies a code and keeps a refusal as its error', async () => {
    useAccountStore.setState({ otpRequired: true });
    answers.set('auth_verify_otp', ({ otp }) => {
      if (otp !== '123456') throw new Error('That code is not right.');
      return { authenticated: true, user: { id: 1, email: 'a@b.c' } };
    });
    await expect(useAccountStore.getState().verifyOtp('000000')).resolves.toBe(false);
    expect(useAccountStore.getState()).toMatchObject({ otpRequired: true, error: 'That code is not right.' });
    await expect(useAccountStore.getState().verifyOtp('123456')).resolves.toBe(true);
    expect(useAccountStore.getState()).toMatchObject({ otpRequired: false, error: null, authState: { authenticated: true } });
  });

  it('changes the platform address through the owner check, and answers a refusal', async () => {
    answers.set('change_security_setting', ({ value }) => {
      if (value === 'https://bad.example') throw new Error('Not confirmed.');
      return { changed: true };
    });
    await expect(useAccountStore.getState().setBaseUrl('https://bad.example')).resolves.toBe('Not confirmed.');
    await expect(useAccountStore.getState().setBaseUrl('https://good.example')).resolves.toBeNull();
    expect(useAccountStore.getState().authState.base_url).toBe('https://good.example');
    expect(called('change_security_setting')).toEqual([
      { key: 'api_base_url', value: 'https://bad.example' },
      { key: 'api_base_url', value: 'https://good.example' },
    ]);
  });

  it('signs out locally even when the platform does not answer, and empties the clients', async () => {
    useAccountStore.setState({ authState: { authenticated: true, user: { id: 1, email: 'a' }, base_url: '' } });
    useClientStore.setState({ clients: [{ id: 'c1', name: 'C' }], activeClientId: 'c1' });
    await useAccountStore.getState().logout();
    expect(useAccountStore.getState().authState.authenticated).toBe(false);
    expect(useClientStore.getState()).toMatchObject({ clients: [], activeClientId: null });
  });

  it('a sync failure naming an expired session signs the user out', async () => {
    useAccountStore.setState({ authState: { authenticated: true, user: { id: 1, email: 'a' }, base_url: '' } });
    answers.set('sync_now', () => {
      throw new Error('Session expired, please log in again');
    });
    await useSyncStore.getState().syncNow();
    expect(useAccountStore.getState().authState.authenticated).toBe(false);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['Sync failed: Session expired, please log in again']);
  });
});

describe('preferences store', () => {
  const initial = usePreferencesStore.getState();
  beforeEach(() => usePreferencesStore.setState({ ...initial, loaded: false }, true));

  it('refuses to save before the record is loaded', async () => {
    await expect(usePreferencesStore.getState().persistAll()).resolves.toEqual({ ok: false, error: STILL_LOADING });
    await expect(usePreferencesStore.getState().writeServers([])).resolves.toEqual({ ok: false, error: STILL_LOADING });
    expect(called('save_qir_settings')).toEqual([]);
  });

  it('loads, moves an old secret into the secret store, and saves without it', async () => {
    answers.set('load_qir_settings', () =>
      JSON.stringify({ modelDefaults: 0, engineModels: { claude: 'claude-sonnet-5' }, mcpServers: [{ id: 'github', enabled: true, secureKeys: [], envVars: { GITHUB_PERSONAL_ACCESS_TOKEN: 'ghp_x' } }] }),
    );
    answers.set('mcp_store_credential', () => null);
    answers.set('save_qir_settings', () => null);
    await usePreferencesStore.getState().loadAll();
    expect(called('mcp_store_credential')).toEqual([{ serverId: 'github', key: 'GITHUB_PERSONAL_ACCESS_TOKEN', value: 'ghp_x' }]);
    expect(usePreferencesStore.getState()).toMatchObject({ loaded: true, engineModels: { claude: 'sonnet' } });
    await expect(usePreferencesStore.getState().persistAll()).resolves.toEqual({ ok: true });
    const saved = String(called('save_qir_settings')[0]?.settingsJson);
    expect(saved).not.toContain('ghp_x');
    expect(JSON.parse(saved).engineModels.claude).toBe('sonnet');
  });

  it('keeps the secure-key list empty for a server whose secret could not be moved', async () => {
    answers.set('load_qir_settings', () => JSON.stringify({ mcpServers: [{ id: 'github', secureKeys: [], envVars: { GITHUB_PERSONAL_ACCESS_TOKEN: 'ghp_x' } }] }));
    answers.set('mcp_store_credential', () => {
      throw new Error('keyring locked');
    });
    await usePreferencesStore.getState().loadAll();
    const github = usePreferencesStore.getState().mcpServers.find((s) => s.id === 'github');
    expect(github?.secureKeys).toEqual([]);
    expect(github?.envVars.GITHUB_PERSONAL_ACCESS_TOKEN).toBe('ghp_x');
  });

  it('reports a failed save of a plain setting as a toast', async () => {
    usePreferencesStore.setState({ loaded: true });
    answers.set('save_qir_settings', () => {
      throw new Error('disk full');
    });
    usePreferencesStore.getState().setMaxLiveAgents(100);
    expect(usePreferencesStore.getState().maxLiveAgents).toBe(64);
    await vi.waitFor(() => expect(useToastStore.getState().toasts.map((t) => t.message)).toContain("That change couldn't be saved — it may not survive a restart."));
  });

  it('keeps council and background modes exclusive', () => {
    usePreferencesStore.setState({ loaded: true });
    answers.set('save_qir_settings', () => null);
    const store = usePreferencesStore.getState();
    store.setBackgroundMode(true);
    store.setCouncilMode(true);
    expect(usePreferencesStore.getState()).toMatchObject({ councilMode: true, backgroundMode: false });
    usePreferencesStore.getState().setBackgroundMode(true);
    expect(usePreferencesStore.getState()).toMatchObject({ councilMode: false, backgroundMode: true });
  });

  it('turns a redaction rule on with a plain save, and off only through the owner check', async () => {
    usePreferencesStore.setState({ loaded: true });
    answers.set('save_qir_settings', () => null);
    answers.set('change_security_setting', () => {
      throw new Error('Not confirmed.');
    });
    await usePreferencesStore.getState().togglePrivacyRule('financial');
    expect(usePreferencesStore.getState().privacyRules.find((r) => r.id === 'financial')?.enabled).toBe(true);
    expect(called('change_security_setting')).toEqual([]);
    await usePreferencesStore.getState().togglePrivacyRule('emails');
    expect(usePreferencesStore.getState().privacyRules.find((r) => r.id === 'emails')?.enabled).toBe(true);
    expect(called('change_security_setting').map((a) => a.key)).toEqual(['qir_settings']);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toContain('Redaction rules were not changed. Not confirmed.');
  });

  it('switches a server on through the owner check, and back off when it fails to start', async () => {
    usePreferencesStore.setState({ loaded: true });
    const written: boolean[] = [];
    answers.set('change_security_setting', ({ value }) => {
      written.push(JSON.parse(String(value)).mcpServers.find((s: { id: string }) => s.id === 'github').enabled);
      return { ok: true };
    });
    answers.set('mcp_sync_enabled', () => [{ id: 'github', code: 'missing-credentials', detail: 'GITHUB_PERSONAL_ACCESS_TOKEN is not set' }]);
    const result = await usePreferencesStore.getState().toggleMcp('github');
    expect(result).toEqual({ ok: false, previous: false, error: 'missing-credentials: GITHUB_PERSONAL_ACCESS_TOKEN is not set' });
    expect(written).toEqual([true, false]);
    expect(usePreferencesStore.getState().mcpServers.find((s) => s.id === 'github')?.enabled).toBe(false);
  });

  it('reports a refused server write as not saved, and leaves the list as it was', async () => {
    usePreferencesStore.setState({ loaded: true });
    answers.set('change_security_setting', () => {
      throw new Error('The owner did not confirm.');
    });
    const result = await usePreferencesStore.getState().toggleMcp('github');
    expect(result).toEqual({ ok: false, previous: false, error: 'The owner did not confirm.', notSaved: true });
    expect(called('mcp_sync_enabled')).toEqual([]);
    expect(usePreferencesStore.getState().mcpServers.find((s) => s.id === 'github')?.enabled).toBe(false);
  });
});

describe('sites', () => {
  const client = {
    id: 'c1',
    name: 'Acme',
    domain: 'acme.example',
    sites_by_product: {
      seo: [
        { domain: 'WWW.Shop.Example', name: '' },
        { domain: 'blog.example', name: 'Blog' },
      ],
      ads: [{ domain: 'shop.example', name: 'Shop' }],
      broken: [{ domain: 'bad..example', name: 'Bad' }],
    },
  };
  const wordpress = (domain: string, url: string, enabled = true) => ({ ...BUILTIN_SERVERS.find((s) => s.id === 'wordpress-site')!, id: `wordpress-site@${domain}`, url, enabled });

  it('groups the account sites by normalised domain, then adds the hand-added ones', () => {
    const sites = deriveSiteList(client, [{ domain: 'extra.example', name: 'Extra', client_id: 'c1', added_at: '' }, { domain: 'other.example', name: '', client_id: 'c2', added_at: '' }], [
      wordpress('extra.example', 'https://extra.example/wp-json/qir-bridge/v1/mcp'),
    ]);
    expect(sites).toEqual([
      { domain: 'blog.example', name: 'Blog', products: ['seo'], source: 'account', connected: false },
      { domain: 'extra.example', name: 'Extra', products: [], source: 'connected', connected: true },
      { domain: 'shop.example', name: 'Shop', products: ['seo', 'ads'], source: 'account', connected: false },
    ]);
  });

  it('gives a client without sites by service one site from its own domain', () => {
    expect(deriveSiteList({ id: 'c', name: 'Solo', domain: 'Solo.Example' }, [], [])).toEqual([
      { domain: 'solo.example', name: 'Solo', products: [], source: 'account', connected: false },
    ]);
  });

  it('counts a WordPress connection only when enabled at an acceptable address', () => {
    const site = { domain: 'a.example', products: ['seo'] };
    expect(siteCapabilities(site, [wordpress('a.example', 'https://a.example/x')], ['seo', 'ads'])).toEqual({ wordpress: true, products: ['seo'], missing: ['ads'] });
    expect(siteCapabilities(site, [wordpress('a.example', 'http://a.example/x')]).wordpress).toBe(false);
    expect(siteCapabilities(site, [wordpress('a.example', 'https://a.example/x', false)]).missing).toEqual(['wordpress']);
  });

  it('keeps the active site while listed, else takes the first usable one', () => {
    const sites = deriveSiteList(client, [{ domain: 'zz.example', name: '', client_id: 'c1', added_at: '' }], []);
    expect(chooseActiveDomain(sites, 'zz.example')).toEqual({ domain: 'zz.example', automatic: false });
    expect(chooseActiveDomain(sites, 'gone.example')).toEqual({ domain: 'blog.example', automatic: true });
    expect(chooseActiveDomain([], null)).toEqual({ domain: null, automatic: false });
  });

  it('confirms only the later of two quick switches, and says which site stayed after a failure', async () => {
    useSiteStore.getState().clearSites();
    useSiteStore.setState({ sites: deriveSiteList(client, [], []), lastClient: client });
    let releaseFirst = () => {};
    answers.set('site_set_active', ({ domain }) => {
      if (domain === 'blog.example') return new Promise((done) => (releaseFirst = () => done(null)));
      if (domain === 'shop.example') return null;
      if (domain === null) return null;
      throw new Error('no bridge');
    });
    const first = useSiteStore.getState().activateSite('blog.example');
    await vi.waitFor(() => expect(called('site_set_active')).toHaveLength(2));
    const second = useSiteStore.getState().activateSite('shop.example');
    await second;
    releaseFirst();
    await first;
    expect(useSiteStore.getState().activeSiteDomain).toBe('shop.example');

    answers.set('site_set_active', ({ domain }) => {
      if (domain === 'blog.example') throw new Error('bridge offline');
      return null;
    });
    await expect(useSiteStore.getState().activateSite('blog.example')).resolves.toBe(false);
    expect(useSiteStore.getState().activeSiteDomain).toBe('shop.example');
    expect(useToastStore.getState().toasts.map((t) => t.message)).toContain("Couldn't switch to blog.example: bridge offline QIR stayed on shop.example.");
  });

  it('refuses to remove a site that came from the account, and one that is not listed', async () => {
    useSiteStore.setState({ sites: deriveSiteList(client, [], []), lastClient: client });
    await expect(useSiteStore.getState().removeSite('shop.example')).resolves.toEqual({
      ok: false,
      domain: 'shop.example',
      error: "This site comes from your Torvan account and can't be removed here.",
    });
    await expect(useSiteStore.getState().removeSite('nowhere.example')).resolves.toMatchObject({ ok: false, error: 'That site is not in your list.' });
    expect(called('site_connected_remove')).toEqual([]);
  });

  it('refuses to add an address that names no site, or a site without a client', async () => {
    useSiteStore.getState().clearSites();
    await expect(useSiteStore.getState().addSite('x', 'not a site')).resolves.toMatchObject({ ok: false, error: "That doesn't look like a website address, e.g. example.com" });
    await expect(useSiteStore.getState().addSite('x', 'shop.example')).resolves.toMatchObject({ ok: false, error: 'Choose a client before adding a site.' });
  });
});

describe('command-line model catalogues', () => {
  it('offers only "auto" in the browser preview', async () => {
    desktop = false;
    await useCliModelStore.getState().refresh('claude');
    expect(useCliModelStore.getState().catalogs.claude).toMatchObject({ source: 'browser preview', models: [{ id: 'auto', availability: 'runtime' }] });
    expect(called('cli_models')).toEqual([]);
  });

  it('keeps a failure as text, and builds an offline catalogue from the model list', async () => {
    answers.set('cli_models', () => {
      throw new Error('claude is not installed');
    });
    await useCliModelStore.getState().refresh('gemini');
    expect(useCliModelStore.getState().errors.gemini).toBe('claude is not installed');
    const offline = offlineCatalog('claude', 'linux');
    const pinned = offline.models.find((m) => m.id === 'claude-opus-4-8');
    expect(pinned).toMatchObject({ advanced: true, availability: 'official', minCliVersion: '2.1.154', defaultEffort: 'high' });
    expect(offline.models.find((m) => m.id === 'haiku')?.supportedEfforts).toEqual([]);
  });
});
