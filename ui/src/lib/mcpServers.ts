// The rules of the MCP Servers tab: which servers it lists, what each one's live state means,
// the summary and the readiness banner over the whole list, and the entry the external-server
// form adds. Pure functions; the view does the calling.
import { classifyFailure, healthText, healthWords, type HealthState, type HealthTone } from './connectionHealth';
import type { McpServerEntry } from './preferencesRecord';

/** A server's live state as the back end reports it (mcp_get_status, "mcp-server-status"). */
export interface LiveServer {
  status: string;
  toolCount: number;
  error: string | null;
  code: string | null;
}

const CODE_STATES: Readonly<Record<string, HealthState>> = {
  not_installed: 'not-installed',
  node_missing: 'node-missing',
  blocked: 'blocked',
  missing_credentials: 'missing-credentials',
  package_missing: 'package-missing',
  needs_setup: 'needs-setup',
  broken_install: 'broken-install',
  timeout: 'timeout',
  init_failed: 'service-error',
  unavailable: 'unavailable',
};

/** The health state of a failure: its code when the back end gave a known one, else its text. */
export function failureState(code: string | null | undefined, error: string | null | undefined): HealthState {
  const known = code ? CODE_STATES[code] : undefined;
  return known ?? classifyFailure(error ?? '');
}

const NOT_RETRYABLE: ReadonlySet<HealthState> = new Set(['package-missing', 'blocked', 'needs-setup', 'missing-credentials', 'broken-install', 'unavailable']);

/** States that a retry cannot fix: the user has to change something first. */
export function retryable(state: HealthState): boolean {
  return !NOT_RETRYABLE.has(state);
}

/** The servers this tab lists: per-site WordPress connections (a user-set address) live elsewhere. */
export function listedServers(servers: readonly McpServerEntry[]): McpServerEntry[] {
  return servers.filter((server) => !server.userUrl);
}

export type ServerPhase = 'running' | 'failed' | 'starting';

/** Where an enabled server stands: running, failed, or neither yet. */
export function phaseOf(live: LiveServer | undefined): ServerPhase {
  // A connector the back end started by itself is announced as "connected".
  if (live?.status === 'running' || live?.status === 'connected') return 'running';
  if (live?.status === 'error') return 'failed';
  return 'starting';
}

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

/** "1 tool", "3 tools". */
export function toolsText(count: number): string {
  return `${count} ${plural(count, 'tool', 'tools')}`;
}

/** A health label inside a sentence: its first word lower-cased, except a product name. */
function inlineLabel(label: string): string {
  if (label.startsWith('Node.js')) return label;
  return label.charAt(0).toLowerCase() + label.slice(1);
}

export interface FailingServer {
  server: McpServerEntry;
  state: HealthState;
}

/** The enabled listed servers that failed, with their health state. */
export function failingServers(servers: readonly McpServerEntry[], live: Readonly<Record<string, LiveServer>>): FailingServer[] {
  return listedServers(servers)
    .filter((server) => server.enabled && phaseOf(live[server.id]) === 'failed')
    .map((server) => {
      const status = live[server.id];
      return { server, state: failureState(status?.code, status?.error) };
    });
}

export interface ServerSummary {
  /** The first sentence ("2 of 3 enabled servers connected", or the preview's count). */
  headline: string;
  /** One text per health label of the failing servers. */
  groups: string[];
  /** "{k} still starting — not yet confirmed", or empty. */
  starting: string;
  /** The retry button's label, or empty when no failing server can be retried. */
  retryLabel: string;
  retryIds: string[];
  /** The preview's second sentence. */
  note: string;
}

/** The summary line over the listed servers; null when none is on. */
export function serverSummary(servers: readonly McpServerEntry[], live: Readonly<Record<string, LiveServer>>, inShell: boolean): ServerSummary | null {
  const enabled = listedServers(servers).filter((server) => server.enabled);
  if (enabled.length === 0) return null;
  if (!inShell) {
    return {
      headline: `${enabled.length} enabled ${plural(enabled.length, 'server', 'servers')} configured`,
      groups: [],
      starting: '',
      retryLabel: '',
      retryIds: [],
      note: 'Live MCP health is verified by the installed desktop app.',
    };
  }
  const running = enabled.filter((server) => phaseOf(live[server.id]) === 'running').length;
  const failing = failingServers(servers, live);
  const byLabel = new Map<string, string[]>();
  for (const { server, state } of failing) {
    const label = healthWords(state).label;
    byLabel.set(label, [...(byLabel.get(label) ?? []), server.name]);
  }
  const groups = [...byLabel].map(([label, names]) => `${names.join(', ')} — ${inlineLabel(label)}`);
  const startingCount = enabled.length - running - failing.length;
  const retryIds = failing.filter(({ state }) => retryable(state)).map(({ server }) => server.id);
  return {
    headline: `${running} of ${enabled.length} enabled ${plural(enabled.length, 'server', 'servers')} connected`,
    groups,
    starting: startingCount > 0 ? `${startingCount} still starting — not yet confirmed` : '',
    retryLabel: retryIds.length === 0 ? '' : retryIds.length === 1 ? 'Retry it' : `Retry ${retryIds.length}`,
    retryIds,
    note: '',
  };
}

export const SERVER_FILTERS = ['active', 'attention', 'disabled', 'all'] as const;
export type ServerFilter = (typeof SERVER_FILTERS)[number];

export const FILTER_LABELS: Readonly<Record<ServerFilter, string>> = {
  active: 'Active',
  attention: 'Needs attention',
  disabled: 'Disabled',
  all: 'All',
};

export const FILTER_HEADINGS: Readonly<Record<ServerFilter, string>> = {
  active: 'Active servers',
  attention: 'Needs attention',
  disabled: 'Disabled servers',
  all: 'All servers',
};

export function matchesFilter(server: McpServerEntry, filter: ServerFilter, live: LiveServer | undefined): boolean {
  switch (filter) {
    case 'active':
      return server.enabled;
    case 'attention':
      return server.enabled && live !== undefined && live.status !== '' && live.status !== 'running';
    case 'disabled':
      return !server.enabled;
    case 'all':
      return true;
  }
}

export function matchesSearch(server: McpServerEntry, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  return server.name.toLowerCase().includes(needle) || server.description.toLowerCase().includes(needle);
}

export interface Badge {
  label: string;
  title: string;
  tone: HealthTone;
}

export interface AdobeBadgeInput {
  status: 'idle' | 'checking' | 'done' | 'failed';
  label: string;
  tone: HealthTone;
  summary: string;
}

/** The health badge of an enabled server's row. */
export function serverBadge(input: { id: string; inShell: boolean; retrying: boolean; live: LiveServer | undefined; adobe?: AdobeBadgeInput }): Badge {
  const { id, inShell, retrying, live, adobe } = input;
  if (retrying) return { label: 'Retrying…', title: '', tone: 'neutral' };
  if (!inShell) return { label: 'Configured', title: 'Live health is verified by the installed desktop app', tone: 'neutral' };
  const phase = phaseOf(live);
  if (id === 'adobe-cc' && phase === 'running' && adobe) {
    if (adobe.status === 'done') return { label: adobe.label, title: adobe.summary, tone: adobe.tone };
    if (adobe.status === 'failed') return { label: 'App check failed', title: '', tone: 'bad' };
    return { label: 'Checking Adobe apps…', title: '', tone: 'neutral' };
  }
  if (phase === 'running') return { label: `Connected · ${toolsText(live?.toolCount ?? 0)}`, title: '', tone: 'good' };
  if (phase === 'failed') {
    const state = failureState(live?.code, live?.error);
    const words = healthWords(state);
    return { label: words.label, title: healthText(state, live?.error ?? undefined), tone: words.tone };
  }
  return { label: 'Starting…', title: '', tone: 'neutral' };
}

export interface ReadinessBanner {
  tone: 'ready' | 'attention' | 'neutral';
  title: string;
  description: string;
  detail: string;
  /** The retry action's label, or empty. */
  retryLabel: string;
  retryIds: string[];
}

const NONE_ENABLED = 'No MCP servers are enabled';
const ADD_OR_ENABLE = 'Add or enable a server when QIR needs another capability.';

/** The closing banner over every entry: e on, r running, f failed, s the rest, d off. */
export function readinessBanner(servers: readonly McpServerEntry[], live: Readonly<Record<string, LiveServer>>, inShell: boolean): ReadinessBanner {
  const enabled = servers.filter((server) => server.enabled);
  const e = enabled.length;
  const d = servers.length - e;
  if (!inShell) {
    return {
      tone: 'neutral',
      title: e === 0 ? NONE_ENABLED : 'Configuration is ready for desktop verification',
      description:
        e === 0
          ? ADD_OR_ENABLE
          : `${e} enabled ${plural(e, 'server is', 'servers are')} configured. Launch the installed app to verify processes and tool counts.`,
      detail: `${d} disabled`,
      retryLabel: '',
      retryIds: [],
    };
  }
  const r = enabled.filter((server) => phaseOf(live[server.id]) === 'running').length;
  const failed = enabled.filter((server) => phaseOf(live[server.id]) === 'failed');
  const f = failed.length;
  const s = e - r - f;
  const retryables = failed.filter((server) => retryable(failureState(live[server.id]?.code, live[server.id]?.error)));
  const tone = f > 0 ? 'attention' : e > 0 && r === e ? 'ready' : 'neutral';
  const title = e === 0 ? NONE_ENABLED : tone === 'attention' ? 'Some servers need attention' : tone === 'ready' ? 'Enabled servers are operational' : 'Server checks are still settling';
  return {
    tone,
    title,
    description:
      e === 0
        ? `${NONE_ENABLED}. ${ADD_OR_ENABLE}`
        : `${r} of ${e} enabled ${plural(e, 'server', 'servers')} ${plural(r, 'is', 'are')} reporting a live runtime.`,
    detail: `${f} failed · ${s} starting or unverified · ${d} disabled`,
    retryLabel: retryables.length === 0 ? '' : retryables.length === 1 ? `Retry ${retryables[0]?.name ?? ''}` : `Retry ${retryables.length} servers`,
    retryIds: retryables.map((server) => server.id),
  };
}

export interface ServerCategory {
  label: string;
  ids: readonly string[];
}

export const SERVER_CATEGORIES: readonly ServerCategory[] = [
  { label: 'System & Apps', ids: ['system-automation', 'adobe-cc'] },
  { label: 'File & Storage', ids: ['filesystem'] },
  { label: 'Development', ids: ['github'] },
  { label: 'Communication', ids: ['slack'] },
  { label: 'Databases', ids: ['postgres'] },
  { label: 'Web & Search', ids: ['web'] },
  { label: 'Productivity', ids: ['msgraph', 'adobe'] },
];

export function serverCategory(id: string): string | null {
  return SERVER_CATEGORIES.find((category) => category.ids.includes(id))?.label ?? null;
}

export interface CredentialField {
  label: string;
  placeholder: string;
  help?: { label: string; url: string };
}

const CREDENTIAL_FIELDS: Readonly<Record<string, CredentialField>> = {
  GITHUB_PERSONAL_ACCESS_TOKEN: {
    label: 'Personal Access Token',
    placeholder: 'ghp_xxxxxxxxxxxxxxxxxxxx',
    help: { label: 'Create token on GitHub', url: 'https://github.com/settings/tokens' },
  },
  SLACK_BOT_TOKEN: { label: 'Bot Token', placeholder: 'xoxb-xxxxxxxxxxxx', help: { label: 'Create app on Slack', url: 'https://api.slack.com/apps' } },
  SLACK_TEAM_ID: { label: 'Team / Workspace ID', placeholder: 'T0123456789' },
  BRAVE_API_KEY: { label: 'API Key', placeholder: 'BSAxxxxxxxxxxxxxxxx', help: { label: 'Get API key', url: 'https://brave.com/search/api/' } },
  NOTION_API_KEY: { label: 'Integration Token', placeholder: 'ntn_xxxxxxxxxxxxxxxx' },
  STRIPE_API_KEY: { label: 'Secret Key', placeholder: 'sk_live_xxxxxxxxxxxx' },
  OPENAI_API_KEY: { label: 'API Key', placeholder: 'sk-xxxxxxxxxxxxxxxx' },
  ANTHROPIC_API_KEY: { label: 'API Key', placeholder: 'sk-ant-xxxxxxxxxxxx' },
};

/** The label, placeholder and help link of a credential key; unknown keys read as words. */
export function credentialField(key: string): CredentialField {
  const known = CREDENTIAL_FIELDS[key];
  if (known) return known;
  const label = key
    .split('_')
    .filter((word) => word !== '')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1).toLowerCase())
    .join(' ');
  return { label, placeholder: 'Enter value...' };
}

/** The secure keys of a server that are neither stored nor optional. */
export function missingKeys(server: McpServerEntry, stored: readonly string[]): string[] {
  return server.secureKeys.filter((key) => !stored.includes(key) && !server.optionalKeys.includes(key));
}

/** The words of an argument line: split at white space, blanks dropped. */
export function splitArguments(text: string): string[] {
  return text.split(/\s+/).filter((part) => part !== '');
}

/** What a variable name must look like: it becomes an environment variable of the server. */
export const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** "ext-" + the name as a slug + "-" + the time in base 36. */
export function externalServerId(name: string, now: number): string {
  const slug = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return `ext-${slug}-${now.toString(36)}`;
}

export interface ExternalForm {
  transport: 'stdio' | 'sse';
  name: string;
  description: string;
  command: string;
  args: string;
  url: string;
  variables: readonly { key: string; value: string }[];
}

/** The first problem of the form, or null; Add Server is off while there is one. */
export function externalFormProblem(form: ExternalForm): string | null {
  if (form.name.trim() === '') return 'Enter a name.';
  if (form.transport === 'stdio' && form.command.trim() === '') return 'Enter the command that starts the server.';
  if (form.transport === 'sse' && form.url.trim() === '') return 'Enter the server URL.';
  const bad = form.variables.map((row) => row.key.trim()).find((key) => key !== '' && !VARIABLE_NAME.test(key));
  if (bad !== undefined) return `"${bad}" is not a variable name: use letters, digits and "_", not starting with a digit.`;
  return null;
}

export interface ExternalServer {
  entry: McpServerEntry;
  /** The typed values, to be stored in the secret store under the entry's id. */
  secrets: { key: string; value: string }[];
}

/** The entry the external form adds: every variable a secure key with its value kept out of the record. */
export function externalServer(form: ExternalForm, now: number): ExternalServer {
  const id = externalServerId(form.name, now);
  const stdio = form.transport === 'stdio';
  const keys: string[] = [];
  const secrets: { key: string; value: string }[] = [];
  for (const row of form.variables) {
    const key = row.key.trim();
    if (key === '' || keys.includes(key)) continue;
    keys.push(key);
    if (row.value !== '') secrets.push({ key, value: row.value });
  }
  const entry: McpServerEntry = {
    id,
    name: form.name.trim(),
    description: form.description.trim() || (stdio ? 'External STDIO server' : 'External SSE server'),
    transport: form.transport,
    command: stdio ? form.command.trim() : '',
    args: stdio ? splitArguments(form.args) : [],
    url: stdio ? '' : form.url.trim(),
    userUrl: false,
    envVars: Object.fromEntries(keys.map((key) => [key, ''])),
    secureKeys: keys,
    optionalKeys: [],
    enabled: false,
    builtin: false,
    source: 'custom',
    category: '',
  };
  return { entry, secrets };
}
