import { describe, expect, it } from 'vitest';
import {
  externalFormProblem,
  externalServer,
  failureState,
  listedServers,
  readinessBanner,
  retryable,
  serverBadge,
  serverSummary,
  type ExternalForm,
  type LiveServer,
} from './mcpServers';
import { BUILTIN_SERVERS, siteServerEntry, type McpServerEntry } from './preferencesRecord';

const server = (id: string, enabled: boolean, extra: Partial<McpServerEntry> = {}): McpServerEntry => ({
  id,
  name: extra.name ?? id.toUpperCase(),
  description: '',
  transport: 'stdio',
  command: 'npx',
  args: [],
  url: '',
  userUrl: false,
  envVars: {},
  secureKeys: [],
  optionalKeys: [],
  enabled,
  builtin: false,
  category: '',
  ...extra,
});
const running = (toolCount: number): LiveServer => ({ status: 'running', toolCount, error: null, code: null });
const failed = (code: string | null, error = 'it failed'): LiveServer => ({ status: 'error', toolCount: 0, error, code });

describe('a failure code as a health state', () => {
  it.each([
    ['not_installed', '', 'not-installed', true],
    ['node_missing', '', 'node-missing', true],
    ['blocked', '', 'blocked', false],
    ['missing_credentials', '', 'missing-credentials', false],
    ['package_missing', '', 'package-missing', false],
    ['needs_setup', '', 'needs-setup', false],
    ['broken_install', '', 'broken-install', false],
    ['timeout', '', 'timeout', true],
    ['init_failed', '', 'service-error', true],
    ['unavailable', '', 'unavailable', false],
    // Without a known code the text decides.
    [null, 'connect ECONNREFUSED 127.0.0.1:9', 'offline', true],
    ['something_new', 'HTTP 401 Unauthorized', 'unauthorized', true],
  ] as const)('%j %j -> %s (retryable %j)', (code, error, state, canRetry) => {
    expect(failureState(code, error)).toBe(state);
    expect(retryable(failureState(code, error))).toBe(canRetry);
  });
});

describe('the summary line', () => {
  const servers = [
    server('a', true, { name: 'Alpha' }),
    server('b', true, { name: 'Beta' }),
    server('c', true, { name: 'Gamma' }),
    server('d', true, { name: 'Delta' }),
    server('e', true, { name: 'Eps' }),
    server('f', true, { name: 'Phi' }),
    server('off', false),
  ];
  const live = { a: running(3), b: failed('not_installed'), c: failed('not_installed'), d: failed('node_missing'), e: failed('blocked') };

  it('groups failing servers by their label and retries only those a retry can fix', () => {
    const summary = serverSummary(servers, live, true);
    expect(summary).toMatchObject({
      headline: '1 of 6 enabled servers connected',
      groups: ['Beta, Gamma — not installed', 'Delta — Node.js is required', 'Eps — blocked'],
      starting: '1 still starting — not yet confirmed',
      retryLabel: 'Retry 3',
      retryIds: ['b', 'c', 'd'],
    });
  });

  it.each([
    [{ a: running(1), b: failed('timeout') }, 'Retry it'],
    [{ a: running(1), b: failed('blocked') }, ''],
    [{ a: running(1), b: running(2) }, ''],
  ])('retry label for %j: %j', (state, label) => {
    expect(serverSummary([server('a', true), server('b', true)], state, true)?.retryLabel).toBe(label);
  });

  it('counts one enabled server in the singular, and says nothing with none on', () => {
    expect(serverSummary([server('a', true)], { a: running(1) }, true)?.headline).toBe('1 of 1 enabled server connected');
    expect(serverSummary([server('a', false)], {}, true)).toBeNull();
  });

  it('outside the desktop shell only counts what is configured', () => {
    expect(serverSummary(servers, live, false)).toMatchObject({
      headline: '6 enabled servers configured',
      groups: [],
      retryLabel: '',
      note: 'Live MCP health is verified by the installed desktop app.',
    });
  });
});

describe('the health badge', () => {
  it.each([
    [{ inShell: false, retrying: false, live: failed('blocked') }, 'Configured'],
    [{ inShell: true, retrying: true, live: failed('timeout') }, 'Retrying…'],
    [{ inShell: true, retrying: false, live: running(1) }, 'Connected · 1 tool'],
    [{ inShell: true, retrying: false, live: running(12) }, 'Connected · 12 tools'],
    [{ inShell: true, retrying: false, live: failed('not_installed') }, 'Not installed'],
    [{ inShell: true, retrying: false, live: undefined }, 'Starting…'],
    [{ inShell: true, retrying: false, live: { status: 'restarting', toolCount: 0, error: null, code: null } }, 'Starting…'],
  ])('%j -> %s', (input, label) => {
    expect(serverBadge({ id: 'x', ...input }).label).toBe(label);
  });

  it('shows the Adobe check for a running adobe-cc', () => {
    const base = { id: 'adobe-cc', inShell: true, retrying: false, live: running(4) };
    expect(serverBadge({ ...base, adobe: { status: 'checking', label: '', tone: 'neutral', summary: '' } }).label).toBe('Checking Adobe apps…');
    expect(serverBadge({ ...base, adobe: { status: 'failed', label: '', tone: 'neutral', summary: '' } }).label).toBe('App check failed');
    expect(serverBadge({ ...base, adobe: { status: 'done', label: '2 apps ready', tone: 'good', summary: 'Photoshop and InDesign are ready' } })).toEqual({
      label: '2 apps ready',
      title: 'Photoshop and InDesign are ready',
      tone: 'good',
    });
  });
});

describe('the readiness banner', () => {
  it.each([
    // [servers, live, tone, title, description, detail, retry]
    [[server('a', false)], {}, 'neutral', 'No MCP servers are enabled', 'No MCP servers are enabled. Add or enable a server when QIR needs another capability.', '0 failed · 0 starting or unverified · 1 disabled', ''],
    [[server('a', true), server('b', false)], { a: running(2) }, 'ready', 'Enabled servers are operational', '1 of 1 enabled server is reporting a live runtime.', '0 failed · 0 starting or unverified · 1 disabled', ''],
    [[server('a', true), server('b', true)], { a: running(2) }, 'neutral', 'Server checks are still settling', '1 of 2 enabled servers is reporting a live runtime.', '0 failed · 1 starting or unverified · 0 disabled', ''],
    [
      [server('a', true, { name: 'Alpha' }), server('b', true), server('c', true)],
      { a: failed('timeout'), b: failed('blocked'), c: running(1) },
      'attention',
      'Some servers need attention',
      '1 of 3 enabled servers is reporting a live runtime.',
      '2 failed · 0 starting or unverified · 0 disabled',
      'Retry Alpha',
    ],
    [
      [server('a', true), server('b', true), server('c', true)],
      { a: failed('timeout'), b: failed('not_installed'), c: failed('init_failed') },
      'attention',
      'Some servers need attention',
      '0 of 3 enabled servers are reporting a live runtime.',
      '3 failed · 0 starting or unverified · 0 disabled',
      'Retry 3 servers',
    ],
  ] as const)('%#', (servers, live, tone, title, description, detail, retry) => {
    expect(readinessBanner(servers, live, true)).toMatchObject({ tone, title, description, detail, retryLabel: retry });
  });

  it('outside the desktop shell is neutral and asks for the installed app', () => {
    expect(readinessBanner([server('a', true), server('b', false)], {}, false)).toMatchObject({
      tone: 'neutral',
      title: 'Configuration is ready for desktop verification',
      description: '1 enabled server is configured. Launch the installed app to verify processes and tool counts.',
      detail: '1 disabled',
    });
    expect(readinessBanner([server('a', false)], {}, false)).toMatchObject({ title: 'No MCP servers are enabled', description: 'Add or enable a server when QIR needs another capability.' });
  });
});

describe('the listed servers', () => {
  it('never lists a per-site WordPress connection', () => {
    const ids = listedServers([...BUILTIN_SERVERS, siteServerEntry('shop.example')]).map((entry) => entry.id);
    expect(ids).toContain('github');
    expect(ids.some((id) => id.startsWith('wordpress-site'))).toBe(false);
  });
});

describe('an external server', () => {
  const form: ExternalForm = { transport: 'sse', name: 'My Tools!', description: '', command: '', args: '', url: ' https://tools.example/sse ', variables: [] };
  const t = 1_766_000_000_123;

  it('takes "ext-", the name as a slug and the time in base 36 as its id', () => {
    const { entry } = externalServer(form, t);
    expect(entry.id).toBe(`ext-my-tools-${t.toString(36)}`);
    expect(entry).toMatchObject({ transport: 'sse', url: 'https://tools.example/sse', command: '', args: [], description: 'External SSE server', enabled: false, source: 'custom' });
  });

  it('ignores a blank key, makes every key secure and keeps typed values out of the entry', () => {
    const { entry, secrets } = externalServer(
      {
        ...form,
        transport: 'stdio',
        command: ' npx ',
        args: ' -y  some-server@1.0.0 ',
        variables: [
          { key: '  ', value: 'ignored' },
          { key: ' API_KEY ', value: 's3cret' },
          { key: 'REGION', value: '' },
        ],
      },
      t,
    );
    expect(entry).toMatchObject({ command: 'npx', args: ['-y', 'some-server@1.0.0'], url: '', description: 'External STDIO server' });
    expect(entry.envVars).toEqual({ API_KEY: '', REGION: '' });
    expect(entry.secureKeys).toEqual(['API_KEY', 'REGION']);
    expect(secrets).toEqual([{ key: 'API_KEY', value: 's3cret' }]);
    expect(JSON.stringify(entry)).not.toContain('s3cret');
  });

  it.each([
    [{ name: ' ' }, 'Enter a name.'],
    [{ transport: 'stdio' as const, command: '' }, 'Enter the command that starts the server.'],
    [{ url: '' }, 'Enter the server URL.'],
    [{ variables: [{ key: 'b.c', value: '1' }] }, '"b.c" is not a variable name: use letters, digits and "_", not starting with a digit.'],
    [{ variables: [{ key: '9LIVES', value: '' }] }, '"9LIVES" is not a variable name: use letters, digits and "_", not starting with a digit.'],
    [{ variables: [{ key: '_OK_1', value: '' }] }, null],
  ])('%j -> %j', (patch, problem) => {
    expect(externalFormProblem({ ...form, ...patch })).toBe(problem);
  });
});
