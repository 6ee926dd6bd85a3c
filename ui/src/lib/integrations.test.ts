import { describe, expect, it } from 'vitest';
import { abletonCard, installedMessage, NO_LIVE_ON_LINUX, readAbletonStatus } from './ableton';
import { connectionTab } from './connectionTabs';
import {
  capabilityRows,
  CONNECTION_DEFINITIONS,
  definitionOf,
  googleHealthBadge,
  integrationBanner,
  serviceChips,
  setUpServers,
  signInValues,
  type SetupOperations,
} from './integrations';
import { BUILTIN_SERVERS, DEFAULT_INTEGRATIONS, type Integration, type McpServerEntry } from './preferencesRecord';

const integrations = (connected: string[]): Integration[] => DEFAULT_INTEGRATIONS.map((item) => ({ ...item, connected: connected.includes(item.id) }));

describe('the Integrations banner', () => {
  it.each([
    { connected: [], health: null, tone: 'neutral', title: 'No cloud integrations are connected', description: '0 of 3 saved integrations are connected.' },
    { connected: ['slack'], health: null, tone: 'ready', title: 'Cloud access is configured', description: '1 of 3 saved integrations are connected.' },
    { connected: ['google'], health: { state: 'connected', detail: '' }, tone: 'ready', title: 'Cloud access is configured', description: '1 of 3 saved integrations are connected.' },
    // Connected, but Google says the sign-in must be renewed: attention wins.
    { connected: ['google'], health: { state: 'reconnect_required', detail: 'revoked' }, tone: 'attention', title: 'A connected account needs review', description: '1 of 3 saved integrations are connected.' },
  ])('$title with $connected connected', ({ connected, health, tone, title, description }) => {
    expect(integrationBanner(integrations(connected), health)).toMatchObject({ tone, title, description });
  });

  it('names one saved integration in the singular', () => {
    expect(integrationBanner([{ ...DEFAULT_INTEGRATIONS[0]!, connected: true }], null).description).toBe('1 of 1 saved integration are connected.');
  });
});

describe("a connected Google card's badge and chips", () => {
  it.each([
    [null, null],
    [{ state: 'connected', detail: 'fine' }, null],
    [{ state: 'unknown', detail: "Couldn't reach Google" }, { label: 'Unverified', title: "Couldn't reach Google" }],
    [{ state: 'reconnect_required', detail: 'revoked' }, { label: 'Reconnect needed', title: 'revoked' }],
  ])('health %j gives %j', (health, badge) => {
    expect(googleHealthBadge(health)).toEqual(badge);
  });

  it('shows the granted services of a connected Google sign-in, else the saved ones', () => {
    const google = { ...DEFAULT_INTEGRATIONS[0]!, connected: true };
    expect(serviceChips(google, ['Gmail', 'Search Console'])).toEqual(['Gmail', 'Search Console']);
    expect(serviceChips(google, [])).toEqual(google.services);
    expect(serviceChips({ ...google, connected: false }, ['Gmail'])).toEqual(google.services);
  });
});

describe("Google's optional capabilities", () => {
  it('locks a granted one ticked, and Business Profile until Google approves it', () => {
    const rows = capabilityRows([
      { key: 'analytics', label: 'Google Analytics', granted: true },
      { key: 'business_profile', label: 'Business Profile', granted: false },
      { key: 'ads', label: 'Google Ads', granted: false },
    ]);
    expect(rows.map((row) => [row.key, row.locked])).toEqual([
      ['analytics', true],
      ['business_profile', true],
      ['ads', false],
    ]);
    expect(rows[1]?.note).toBe('needs Google’s approval first');
  });
});

describe('what a sign-in passes to its servers', () => {
  it('takes only paths and ids from an answer, never a secret', () => {
    const answer = { success: true, creds_path: '/home/u/.gmail-mcp/credentials.json', client_id: 'id.apps', client_secret: 'GOCSPX-x', refresh_token: '1//r', bot_token: 'xoxb-1', team_id: 'T1' };
    expect(signInValues(answer)).toEqual({ creds_path: '/home/u/.gmail-mcp/credentials.json', client_id: 'id.apps', team_id: 'T1' });
  });

  it('knows no custom kind, and names only published packages at exact versions', () => {
    expect(definitionOf({ type: 'custom' })).toBeNull();
    for (const definition of Object.values(CONNECTION_DEFINITIONS)) {
      for (const server of definition.servers) expect(server.args[1]).toMatch(/^(@[a-z0-9-]+\/)?[a-z0-9.-]+@\d+\.\d+\.\d+$/);
    }
    expect(CONNECTION_DEFINITIONS.google.servers.map((server) => server.id)).toEqual(['google-gmail']);
    expect(CONNECTION_DEFINITIONS.google.access.map((item) => item.name)).toEqual(['Gmail']);
  });
});

function operations(servers: McpServerEntry[], answers: { toggle?: string; add?: string; save?: string; sync?: unknown } = {}) {
  const list = [...servers];
  const log: string[] = [];
  const ops: SetupOperations = {
    servers: () => list,
    saveCredentials: async (id, values) => {
      log.push(`save ${id} ${JSON.stringify(values)}`);
      return answers.save ? { ok: false, error: answers.save } : { ok: true };
    },
    toggle: async (id) => {
      log.push(`toggle ${id}`);
      if (answers.toggle) return { ok: false, error: answers.toggle };
      const at = list.findIndex((entry) => entry.id === id);
      list[at] = { ...list[at]!, enabled: !list[at]!.enabled };
      return { ok: true };
    },
    add: async (entry) => {
      log.push(`add ${entry.id} ${JSON.stringify(entry.envVars)}`);
      if (answers.add) return { ok: false, error: answers.add };
      list.push(entry);
      return { ok: true };
    },
    sync: async () => answers.sync ?? [],
  };
  return { ops, log, list };
}

describe('setting up the servers of a sign-in', () => {
  const slack = BUILTIN_SERVERS.find((server) => server.id === 'slack')!;

  it("saves the team id on Slack's entry, switches it on, and reports nothing when all run", async () => {
    const { ops, log } = operations([slack]);
    expect(await setUpServers(CONNECTION_DEFINITIONS.slack, 'Slack', { team_id: 'T1' }, ops)).toEqual([]);
    expect(log).toEqual(['save slack {"SLACK_TEAM_ID":"T1"}', 'toggle slack']);
  });

  it('adds a missing server switched on, from the marketplace, with the sign-in values only', async () => {
    const { ops, list } = operations([]);
    expect(await setUpServers(CONNECTION_DEFINITIONS.google, 'Google Workspace', { creds_path: '/c.json', client_id: 'id' }, ops)).toEqual([]);
    expect(list[0]).toMatchObject({ id: 'google-gmail', enabled: true, source: 'marketplace', category: 'Google Workspace', command: 'npx', envVars: { GMAIL_CREDENTIALS_PATH: '/c.json' } });
  });

  it.each([
    { name: 'a server that did not start, named by its server_id', servers: [], answers: { sync: [{ server_id: 'google-gmail', code: 'package_missing', detail: 'npm error 404' }, { server_id: 'memory', detail: 'other' }] }, failures: ['Gmail did not start. npm error 404'] },
    { name: 'a server that could not be added', servers: [], answers: { add: 'The owner did not confirm.' }, failures: ['Gmail was not added. The owner did not confirm.'] },
    { name: 'a refused switch, listed once', servers: ['slack'], answers: { toggle: 'npx was not found', sync: [{ server_id: 'slack', detail: 'again' }] }, failures: ['Slack was not turned on. npx was not found'] },
    { name: 'credentials that were not saved', servers: ['slack'], answers: { save: 'locked' }, failures: ['Slack was not set up.'] },
  ] as { name: string; servers: string[]; answers: Parameters<typeof operations>[1]; failures: string[] }[])('lists $name', async ({ servers, answers, failures }) => {
    const definition = servers.includes('slack') ? CONNECTION_DEFINITIONS.slack : CONNECTION_DEFINITIONS.google;
    const { ops } = operations(servers.includes('slack') ? [slack] : [], answers);
    expect(await setUpServers(definition, 'Name', { team_id: 'T1', creds_path: '/c.json' }, ops)).toEqual(failures);
  });
});

describe('the Ableton Live card', () => {
  const status = (extra: Record<string, unknown>) =>
    readAbletonStatus({ live_installed: false, live_version: null, live_version_ok: false, min_live_version: '12.3', blocker: null, device_installed: false, user_library_found: false, ...extra })!;

  it.each([
    { name: 'no Live on Linux', extra: {}, on: false, platform: 'linux', card: { liveBadge: null, text: NO_LIVE_ON_LINUX, action: null } },
    { name: 'no Live on a Mac', extra: {}, on: false, platform: 'mac', card: { liveBadge: null, action: 'setup' } },
    {
      name: 'Live 11',
      extra: { live_installed: true, live_version: 11, blocker: 'QIR needs Live 12 or newer; found Live 11.' },
      on: false,
      platform: 'linux',
      card: { liveBadge: 'Live 11 — unsupported', unsupported: true, action: null, blocker: 'QIR needs Live 12 or newer; found Live 11.' },
    },
    { name: 'Live 12 with the device, server off', extra: { live_installed: true, live_version: 12, live_version_ok: true, device_installed: true }, on: false, platform: 'mac', card: { liveBadge: 'Live 12', ready: false, action: 'enable' } },
    { name: 'Live 12 ready', extra: { live_installed: true, live_version_ok: true, device_installed: true }, on: true, platform: 'mac', card: { liveBadge: 'Detected', ready: true, action: null } },
  ] as const)('$name', ({ extra, on, platform, card }) => {
    expect(abletonCard(status(extra), on, platform)).toMatchObject(card);
  });

  it('says where the device went', () => {
    expect(installedMessage({ version: 'v1.2', in_user_library: true })).toBe('Device v1.2 installed — in Live, search the browser for "Producer_Pal" and drop it on a MIDI track.');
    expect(installedMessage({ version: 'v1.2', path: '/d/Producer_Pal.amxd', in_user_library: false })).toBe('Device v1.2 saved to /d/Producer_Pal.amxd — drag it onto a MIDI track in Live.');
  });
});

describe('the tab an address opens', () => {
  it.each([
    [null, false, 'servers'],
    [null, true, 'integrations'],
    ['mcp', true, 'servers'],
    ['webhooks', true, 'webhooks'],
    ['permissions', false, 'permissions'],
    ['nonsense', true, 'servers'],
  ] as const)('tab %s with a pending connect %s opens %s', (param, pending, tab) => {
    expect(connectionTab(param, pending)).toBe(tab);
  });
});
