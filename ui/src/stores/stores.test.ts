// The stores against a scripted bridge: what they call, what they keep, what they show.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;
const answers = new Map<string, Handler>();
const calls: [string, Record<string, unknown>][] = [];
let desktop = true;
// The listeners the stores registered, by event, for a test to send an event to.
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const emit = (event: string, payload: unknown) => {
  for (const handler of listeners.get(event) ?? []) handler(payload);
};

vi.mock('../platform/bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../platform/bridge')>()),
  isDesktopShell: () => desktop,
  listen: (event: string, handler: (payload: unknown) => void) => {
    const set = listeners.get(event) ?? new Set();
    set.add(handler);
    listeners.set(event, set);
    return () => set.delete(handler);
  },
  logFailure: () => {},
  errorText: (error: unknown) => (error instanceof Error ? error.message : String(error)),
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
const { deriveSiteList, chooseActiveDomain, useSiteStore, siteCapabilities, packSiteNeeds, sitesKnown, sitesPending } = await import('./sites');
const { useCliModelStore, offlineCatalog } = await import('./cliModels');
const { useSyncStore } = await import('./sync');
const { useDocumentStore } = await import('./documents');
const { useLocalEngineStore } = await import('./localEngine');
const { resetOwnerCheck } = await import('../platform/ownerCheck');
const { PREVIEW_TEXT } = await import('../platform/preview');
const { BUILTIN_SERVERS } = await import('../lib/preferencesRecord');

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

  it('sends a typed cloud voice key once, keeps it nowhere in the page, and reads only whether one is stored', async () => {
    answers.set('load_qir_settings', () => JSON.stringify({ talkMode: true, elevenLabsApiKey: '', elevenLabsApiKeyStored: false }));
    const documents: Record<string, unknown>[] = [];
    answers.set('save_qir_settings', (args) => {
      documents.push(JSON.parse(String(args.settingsJson)) as Record<string, unknown>);
      return null;
    });
    await usePreferencesStore.getState().loadAll();
    expect(usePreferencesStore.getState().elevenLabsApiKeyStored).toBe(false);

    const store = usePreferencesStore.getState();
    store.setElevenLabsVoiceId('v');
    const stored = store.storeElevenLabsKey(' sk_live_1234 ');
    store.setElevenLabsVoiceId('voice-1');
    await expect(stored).resolves.toEqual({ ok: true });
    await vi.waitFor(() => expect(documents).toHaveLength(3));
    // The key travels in exactly one save; every other save carries the empty text and no mark.
    expect(documents.map((d) => d.elevenLabsApiKey)).toEqual(['', 'sk_live_1234', '']);
    expect(documents.filter((d) => 'elevenLabsApiKeyStored' in d)).toEqual([]);
    expect(usePreferencesStore.getState()).toMatchObject({ elevenLabsApiKey: '', elevenLabsApiKeyStored: true, elevenLabsVoiceId: 'voice-1' });

    // A blank key sends nothing; removing sends the empty key with the mark false.
    await expect(usePreferencesStore.getState().storeElevenLabsKey('  ')).resolves.toEqual({ ok: true });
    expect(documents).toHaveLength(3);
    await usePreferencesStore.getState().removeElevenLabsKey();
    expect(documents.at(-1)).toMatchObject({ elevenLabsApiKey: '', elevenLabsApiKeyStored: false });
    expect(usePreferencesStore.getState().elevenLabsApiKeyStored).toBe(false);

    // The stored mark comes from the back end's answer, and a key an older one answered is dropped.
    answers.set('load_qir_settings', () => JSON.stringify({ talkMode: true, elevenLabsApiKey: 'sk_old', elevenLabsApiKeyStored: true }));
    await usePreferencesStore.getState().loadAll();
    expect(usePreferencesStore.getState()).toMatchObject({ elevenLabsApiKey: '', elevenLabsApiKeyStored: true });
  });

  it('keeps a refused key save unmarked', async () => {
    usePreferencesStore.setState({ loaded: true });
    answers.set('save_qir_settings', () => {
      throw new Error('The keyring is locked.');
    });
    await expect(usePreferencesStore.getState().storeElevenLabsKey('sk_live_1234')).resolves.toEqual({ ok: false, error: 'The keyring is locked.' });
    expect(usePreferencesStore.getState().elevenLabsApiKeyStored).toBe(false);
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

  it('sends one save at a time: keystrokes during a held save end in one more save of the whole text', async () => {
    usePreferencesStore.setState({ loaded: true });
    const releases: (() => void)[] = [];
    answers.set('save_qir_settings', () => new Promise<null>((done) => releases.push(() => done(null))));
    const typed = 'Lisbon!';
    const store = usePreferencesStore.getState();
    const results = [...typed].map((_, at) => {
      store.updateUserProfile({ location: typed.slice(0, at + 1) });
      return usePreferencesStore.getState().persistAll();
    });
    // The first keystroke's save is in flight and held; the rest wait for one more.
    expect(called('save_qir_settings')).toHaveLength(1);
    releases.shift()?.();
    await vi.waitFor(() => expect(called('save_qir_settings')).toHaveLength(2));
    releases.shift()?.();
    await expect(Promise.all(results)).resolves.toEqual(results.map(() => ({ ok: true })));
    const saves = called('save_qir_settings').map((args) => JSON.parse(String(args.settingsJson)).userProfile.location);
    expect(saves).toEqual(['L', typed]);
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
    expect(await usePreferencesStore.getState().togglePrivacyRule('financial')).toBe(true);
    expect(usePreferencesStore.getState().privacyRules.find((r) => r.id === 'financial')?.enabled).toBe(true);
    expect(called('change_security_setting')).toEqual([]);
    // Refused by the owner: not saved, and the rule stays on.
    expect(await usePreferencesStore.getState().togglePrivacyRule('emails')).toBe(false);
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
    answers.set('mcp_sync_enabled', () => [
      { server_id: 'slack', name: 'Slack', code: 'not_installed', detail: 'npx was not found' },
      { server_id: 'github', name: 'GitHub', code: 'missing_credentials', detail: 'GITHUB_PERSONAL_ACCESS_TOKEN is not set' },
    ]);
    const result = await usePreferencesStore.getState().toggleMcp('github');
    expect(result).toEqual({ ok: false, previous: false, error: 'GITHUB_PERSONAL_ACCESS_TOKEN is not set', code: 'missing_credentials' });
    expect(written).toEqual([true, false]);
    expect(usePreferencesStore.getState().mcpServers.find((s) => s.id === 'github')?.enabled).toBe(false);
  });

  it('reports a server switched on as enabled when only another server failed', async () => {
    usePreferencesStore.setState({ loaded: true });
    answers.set('change_security_setting', () => ({ ok: true }));
    answers.set('mcp_sync_enabled', () => [{ server_id: 'slack', name: 'Slack', code: 'not_installed', detail: 'npx was not found' }]);
    await expect(usePreferencesStore.getState().toggleMcp('github')).resolves.toEqual({ ok: true, previous: false });
    expect(usePreferencesStore.getState().mcpServers.find((s) => s.id === 'github')?.enabled).toBe(true);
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

describe('server addresses and credentials', () => {
  const initial = usePreferencesStore.getState();
  const site = 'wordpress-site@shop.example';
  beforeEach(() => {
    usePreferencesStore.setState({ ...initial, loaded: true }, true);
    answers.set('change_security_setting', () => ({ ok: true }));
    answers.set('mcp_sync_enabled', () => []);
  });

  it('refuses an address for a server that takes none, an unparsable one and plain http to another host', async () => {
    const store = usePreferencesStore.getState();
    await expect(store.setMcpUrl('github', 'https://x.example')).resolves.toEqual({ ok: false, error: 'github does not take a user-set address' });
    await expect(store.setMcpUrl('wordpress-site', 'shop example')).resolves.toEqual({ ok: false, error: 'That is not a web address.' });
    await expect(store.setMcpUrl('wordpress-site', 'http://shop.example/')).resolves.toEqual({
      ok: false,
      error: 'The site must use https:// — the connection token would otherwise travel unencrypted.',
    });
    await expect(store.setMcpUrl('wordpress-site', 'http://localhost:8080/')).resolves.toEqual({ ok: true });
  });

  it('removes the stored token before the address moves to another origin, and keeps the address when it cannot', async () => {
    const id = await usePreferencesStore.getState().ensureSiteServer('Shop.Example');
    expect(id).toBe(site);
    await usePreferencesStore.getState().setMcpUrl(site, 'https://shop.example/wp-json/qir-bridge/v1/mcp');
    answers.set('mcp_delete_credential', () => null);
    answers.set('mcp_check_credentials', () => ['MCP_AUTH_TOKEN']);
    await expect(usePreferencesStore.getState().setMcpUrl(site, 'https://other.example/wp-json/qir-bridge/v1/mcp')).resolves.toEqual({
      ok: false,
      error: expect.stringContaining("Couldn't remove the previous site's connection token"),
    });
    expect(usePreferencesStore.getState().mcpServers.find((s) => s.id === site)?.url).toBe('https://shop.example/wp-json/qir-bridge/v1/mcp');

    answers.set('mcp_check_credentials', () => []);
    await expect(usePreferencesStore.getState().setMcpUrl(site, 'https://other.example/wp-json/qir-bridge/v1/mcp')).resolves.toEqual({ ok: true });
    expect(called('mcp_delete_credential')).toEqual([
      { serverId: site, key: 'MCP_AUTH_TOKEN' },
      { serverId: site, key: 'MCP_AUTH_TOKEN' },
    ]);
    // The same origin on another path needs no token removal.
    await usePreferencesStore.getState().setMcpUrl(site, 'https://other.example/blog/wp-json/qir-bridge/v1/mcp');
    expect(called('mcp_delete_credential')).toHaveLength(2);
  });

  it('stores secure values in the secret store, trimmed, and writes only the plain ones', async () => {
    answers.set('mcp_store_credential', () => null);
    await usePreferencesStore.getState().saveMcpCredentials('slack', { SLACK_BOT_TOKEN: '  xoxb-1 ', SLACK_TEAM_ID: 'T1', OTHER: 'x' });
    expect(called('mcp_store_credential')).toEqual([{ serverId: 'slack', key: 'SLACK_BOT_TOKEN', value: 'xoxb-1' }]);
    const written = JSON.parse(String(called('change_security_setting').at(-1)?.value));
    expect(written.mcpServers.find((s: { id: string }) => s.id === 'slack').envVars).toMatchObject({ SLACK_BOT_TOKEN: '', SLACK_TEAM_ID: 'T1' });
    expect(JSON.stringify(written)).not.toContain('xoxb-1');
  });

  it('gives no site server to an invalid domain', async () => {
    await expect(usePreferencesStore.getState().ensureSiteServer('bad..example')).resolves.toBeNull();
  });
});

describe('the legacy WordPress connection', () => {
  const initial = usePreferencesStore.getState();
  const legacyUrl = 'https://shop.example/wp-json/qir-bridge/v1/mcp';
  beforeEach(() => {
    const servers = initial.mcpServers.map((s) => (s.id === 'wordpress-site' ? { ...s, url: legacyUrl, enabled: true } : s));
    usePreferencesStore.setState({ ...initial, loaded: true, mcpServers: servers, wordpressLegacyUnassigned: false }, true);
    answers.set('mcp_sync_enabled', () => []);
    answers.set('mcp_check_credentials', () => []);
    answers.set('mcp_delete_credential', () => null);
  });

  it('moves to the matching site without an owner prompt, copying and then deleting the token', async () => {
    answers.set('mcp_copy_credential', () => null);
    answers.set('change_security_setting', () => ({ ok: true }));
    await usePreferencesStore.getState().migrateLegacyWordPress(['blog.example', 'shop.example']);
    const servers = usePreferencesStore.getState().mcpServers;
    expect(servers.find((s) => s.id === 'wordpress-site')).toMatchObject({ url: '', enabled: false });
    expect(servers.find((s) => s.id === 'wordpress-site@shop.example')).toMatchObject({ url: legacyUrl, enabled: true, siteDomain: 'shop.example' });
    expect(called('mcp_copy_credential')).toEqual([{ fromServerId: 'wordpress-site', toServerId: 'wordpress-site@shop.example', key: 'MCP_AUTH_TOKEN' }]);
    expect(called('mcp_delete_credential')).toEqual([{ serverId: 'wordpress-site', key: 'MCP_AUTH_TOKEN' }]);
    // Taking over the same connection is no widening: nobody was asked.
    expect(called('local_auth_available')).toEqual([]);
    expect(usePreferencesStore.getState().wordpressLegacyUnassigned).toBe(false);
  });

  it('marks the connection unassigned when no site matches', async () => {
    await usePreferencesStore.getState().migrateLegacyWordPress(['blog.example']);
    expect(usePreferencesStore.getState().wordpressLegacyUnassigned).toBe(true);
    expect(called('change_security_setting')).toEqual([]);
  });

  it('refuses a site that already holds a token, and deletes the copied token when the write is refused', async () => {
    answers.set('mcp_check_credentials', () => ['MCP_AUTH_TOKEN']);
    await expect(usePreferencesStore.getState().moveLegacyWordPress('shop.example')).resolves.toEqual({
      ok: false,
      error: 'shop.example already has a stored WordPress token.',
    });
    answers.set('mcp_check_credentials', () => []);
    answers.set('mcp_copy_credential', () => {
      throw new Error('No saved token for wordpress-site');
    });
    answers.set('change_security_setting', () => {
      throw new Error('Not confirmed.');
    });
    await expect(usePreferencesStore.getState().moveLegacyWordPress('shop.example')).resolves.toEqual({ ok: false, error: 'Not confirmed.' });
    expect(called('mcp_delete_credential')).toEqual([{ serverId: 'wordpress-site@shop.example', key: 'MCP_AUTH_TOKEN' }]);
    expect(usePreferencesStore.getState().mcpServers.find((s) => s.id === 'wordpress-site')?.url).toBe(legacyUrl);
  });

  it('assigns only to a listed site', async () => {
    await expect(usePreferencesStore.getState().assignLegacyWordPress('elsewhere.example', ['shop.example'])).resolves.toEqual({ ok: false, error: 'That is not a site.' });
  });
});

describe('client store', () => {
  it.each([
    ['a build without the client list: no toast, the sentence kept', 'get_clients is not available yet.', []],
    ['a broken read: the toast, the text kept', 'DB lock error: poisoned lock: another task failed inside', ['Could not load client data']],
  ])('%s', async (_, failure, toasts) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    useClientStore.setState({ clientsRead: { status: 'idle', error: null } });
    answers.set('get_clients', () => {
      throw new Error(failure);
    });
    await useClientStore.getState().fetchClients();
    expect(useClientStore.getState()).toMatchObject({ clientsRead: { error: failure }, isLoading: false });
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(toasts);
    answers.set('get_clients', () => []);
    await useClientStore.getState().fetchClients();
    expect(useClientStore.getState()).toMatchObject({ clients: [], clientsRead: { status: 'ready', error: null } });
    errors.mockRestore();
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

  it("a pack needs the site's WordPress when it requires or optionally uses the site server", () => {
    expect(packSiteNeeds({ required_mcp_servers: ['wordpress-site'] })).toEqual(['wordpress']);
    expect(packSiteNeeds({ required_mcp_servers: ['git'], optional_mcp_servers: ['wordpress-site'] })).toEqual(['wordpress']);
    expect(packSiteNeeds({ required_mcp_servers: ['wordpress-site@a.example'] })).toEqual([]);
    expect(packSiteNeeds({})).toEqual([]);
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

  it('reports an invalid domain once, and clears the back end instead of switching', async () => {
    useSiteStore.getState().clearSites();
    answers.set('site_set_active', () => null);
    await expect(useSiteStore.getState().announceSite('Bad..Example')).resolves.toBe(false);
    await expect(useSiteStore.getState().announceSite('Bad..Example')).resolves.toBe(false);
    const messages = useToastStore.getState().toasts.map((t) => t.message);
    expect(messages).toEqual(['"Bad..Example" isn\'t a valid site domain, so site tools can\'t be scoped to it. Fix the domain on the client.']);
    expect(called('site_set_active').slice(-2)).toEqual([{ domain: null }, { domain: null }]);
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

describe('whether the sites are known yet', () => {
  const client = { id: 'c1', name: 'Acme', sites_by_product: { seo: [{ domain: 'shop.example' }, { domain: 'blog.example' }] } };
  const signedIn = { authenticated: true, user: { id: 7, email: 'a@b.example', first_name: '', last_name: '', client_id: null, client_name: null }, base_url: '' };

  beforeEach(() => {
    answers.set('site_set_active', () => null);
    useSiteStore.getState().clearSites();
    useClientStore.getState().reset();
    useAccountStore.setState({ authState: { authenticated: false, user: null, base_url: '' }, checked: false });
  });

  it("stays pending through the sign-in check, the client list and the active client's record, until its sites are listed", async () => {
    const pending = sitesPending();
    let settled = false;
    void pending?.then(() => (settled = true));
    expect(pending).not.toBeNull();
    useAccountStore.setState({ authState: signedIn, checked: true });
    answers.set('get_clients', () => [client]);
    await useClientStore.getState().fetchClients();
    expect(sitesKnown()).toBe(false);
    answers.set('set_active_client', () => null);
    answers.set('get_client_summary', () => ({ client }));
    answers.set('get_activity_feed', () => []);
    await useClientStore.getState().setActiveClient('c1');
    expect(sitesKnown()).toBe(false);
    answers.set('site_saved_active', () => 'blog.example');
    answers.set('site_connected_list', () => []);
    const deriving = useSiteStore.getState().deriveSites(useClientStore.getState().activeClientSummary?.client ?? null);
    expect(sitesKnown()).toBe(false);
    await deriving;
    expect(settled).toBe(true);
    expect(sitesPending()).toBeNull();
    expect(useSiteStore.getState().sites.map((site) => site.domain)).toEqual(['blog.example', 'shop.example']);
  });

  it.each([
    ['signed out', () => useAccountStore.setState({ checked: true })],
    ['an account without clients', async () => {
      useAccountStore.setState({ authState: signedIn, checked: true });
      answers.set('get_clients', () => []);
      await useClientStore.getState().fetchClients();
    }],
    ['a client list that could not be read', async () => {
      useAccountStore.setState({ authState: signedIn, checked: true });
      answers.set('get_clients', () => {
        throw new Error('file is not a database');
      });
      await useClientStore.getState().fetchClients();
    }],
    ["an active client whose record could not be read", async () => {
      useAccountStore.setState({ authState: signedIn, checked: true });
      answers.set('get_clients', () => [client]);
      answers.set('set_active_client', () => null);
      answers.set('get_client_summary', () => {
        throw new Error('no such client');
      });
      answers.set('get_activity_feed', () => []);
      await useClientStore.getState().fetchClients();
      await useClientStore.getState().setActiveClient('c1');
    }],
  ])('%s: known, with no sites', async (_, reach) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const pending = sitesPending();
    expect(pending).not.toBeNull();
    await reach();
    await pending;
    expect(sitesPending()).toBeNull();
    expect(useSiteStore.getState().sites).toEqual([]);
    errors.mockRestore();
  });
});

describe('the local engine', () => {
  it('reads its status again when the back end says it started the server, and stops once unlistened', async () => {
    const status = { installed: true, running: false, models: [] as { name: string }[], selected_model: 'qwen3.5:9b' };
    answers.set('get_ollama_status', () => ({ ...status }));
    await useLocalEngineStore.getState().fetchStatus();
    expect(useLocalEngineStore.getState().status?.running).toBe(false);

    const stop = useLocalEngineStore.getState().followStatus();
    Object.assign(status, { running: true, models: [{ name: 'qwen3.5:9b' }] });
    emit('ollama-status', { running: true, installed: true });
    await vi.waitFor(() => expect(useLocalEngineStore.getState().status).toMatchObject({ running: true, models: [{ name: 'qwen3.5:9b' }] }));

    stop();
    const reads = called('get_ollama_status').length;
    emit('ollama-status', { running: false, installed: true });
    expect(called('get_ollama_status')).toHaveLength(reads);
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

  it('says where usage appears in the browser preview, and keeps a failed read as the message', async () => {
    desktop = false;
    await useCliModelStore.getState().refreshUsage('codex');
    expect(useCliModelStore.getState().usage.codex).toEqual({ available: false, source: 'installed desktop app', message: 'Live provider usage appears in the installed desktop app.' });
    expect(called('cli_usage')).toEqual([]);
    desktop = true;
    answers.set('cli_usage', () => {
      throw new Error('Codex CLI is not installed.');
    });
    await useCliModelStore.getState().refreshUsage('codex');
    expect(useCliModelStore.getState().usage.codex).toEqual({ available: false, source: 'provider CLI', message: 'Codex CLI is not installed.' });
    expect(useCliModelStore.getState().usageLoading.codex).toBe(false);
  });
});

describe('client store reads', () => {
  beforeEach(() => useClientStore.getState().reset());

  it('an answer is ready; a failure keeps its sentence and toasts; "not available yet" is a state without a toast', async () => {
    answers.set('get_clients', () => []);
    await useClientStore.getState().fetchClients();
    expect(useClientStore.getState().clientsRead).toEqual({ status: 'ready', error: null });

    answers.set('get_clients', () => {
      throw new Error('file is not a database');
    });
    await useClientStore.getState().fetchClients();
    expect(useClientStore.getState().clientsRead).toEqual({ status: 'failed', error: 'file is not a database' });
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['Could not load client data']);

    useToastStore.setState({ toasts: [] });
    answers.delete('get_clients');
    await useClientStore.getState().fetchClients();
    expect(useClientStore.getState().clientsRead).toEqual({ status: 'unavailable', error: 'get_clients is not available yet.' });
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('the summary and feed reads of a newly active client', async () => {
    answers.set('set_active_client', () => null);
    answers.set('get_client_summary', () => ({ client: { id: 'c1', name: 'C' }, metrics: [] }));
    answers.set('get_activity_feed', () => {
      throw new Error('no such table: activity_feed');
    });
    await useClientStore.getState().setActiveClient('c1');
    expect(useClientStore.getState()).toMatchObject({
      summaryRead: { status: 'ready' },
      feedRead: { status: 'failed', error: 'no such table: activity_feed' },
      activityFeed: [],
    });
  });
});

describe('the detected applications', () => {
  it('a failed detection is kept as a failure, not as a computer without applications', async () => {
    answers.set('detect_apps', () => {
      throw new Error('The application folders could not be read.');
    });
    await useDocumentStore.getState().detectApps();
    expect(useDocumentStore.getState()).toMatchObject({ apps: [], isLoading: false, detectError: 'The application folders could not be read.' });
    answers.set('detect_apps', () => [{ id: 'gimp', name: 'GIMP', category: 'other', path: '/usr/share/applications/gimp.desktop' }]);
    await useDocumentStore.getState().detectApps();
    expect(useDocumentStore.getState()).toMatchObject({ detectError: null, apps: [expect.objectContaining({ id: 'gimp' })] });
  });

  it('two scans on their way at once: loading lasts until both have answered, in either order, and the last answer is the list', async () => {
    const GIMP = { id: 'gimp', name: 'GIMP', category: 'other', path: '/usr/share/applications/gimp.desktop' };
    const held: ((apps: unknown[]) => void)[] = [];
    answers.set('detect_apps', () => new Promise((done) => held.push(done)));
    for (const order of [[0, 1], [1, 0]]) {
      held.length = 0;
      const scans = [useDocumentStore.getState().detectApps(), useDocumentStore.getState().detectApps()];
      await vi.waitFor(() => expect(held).toHaveLength(2));
      const [first, last] = order as [number, number];
      held[first]!([]);
      await scans[first];
      expect(useDocumentStore.getState()).toMatchObject({ isLoading: true, apps: [] });
      held[last]!([GIMP]);
      await scans[last];
      expect(useDocumentStore.getState()).toMatchObject({ isLoading: false, apps: [GIMP] });
    }
  });
});

describe('a redaction rule turned on whose save fails', () => {
  it('answers that it was not saved', async () => {
    usePreferencesStore.setState({ loaded: true });
    answers.set('save_qir_settings', () => {
      throw new Error('disk full');
    });
    expect(await usePreferencesStore.getState().setPrivacyRulesEnabled(['api_keys', 'financial'])).toBe(false);
  });
});
