// The cloud accounts of the Integrations tab: what each kind connects, which servers its
// sign-in sets up and with which values, and the texts of its cards, dialog and banner.
// The sign-ins keep every secret in the back end: a server gets only the paths and ids a
// sign-in answers, and its secret keys are filled from the secret store when it starts.
import type { Integration, McpServerEntry } from './preferencesRecord';
import type { Banner, ClosureTone } from './closure';

export type IntegrationKind = 'google' | 'microsoft' | 'slack';

export interface AccessItem {
  name: string;
  description: string;
}

/** One server a sign-in sets up: its launch, and which answer value fills which variable. */
export interface IntegrationServer {
  id: string;
  name: string;
  description: string;
  args: string[];
  /** Environment variable name -> the sign-in value it takes. */
  keys: Readonly<Record<string, SignInValue>>;
}

/** The values of a sign-in's answer that may travel into a server's settings: none is a secret. */
export type SignInValue = 'creds_path' | 'client_id' | 'tenant' | 'team_id';

export interface ConnectionDefinition {
  kind: IntegrationKind;
  provider: string;
  title: string;
  description: string;
  access: readonly AccessItem[];
  servers: readonly IntegrationServer[];
}

export const GMAIL_PACKAGE = '@gongrzhe/server-gmail-autoauth-mcp@1.1.11';
export const MICROSOFT_PACKAGE = '@softeria/ms-365-mcp-server@0.155.0';
export const SLACK_PACKAGE = '@modelcontextprotocol/server-slack@2025.4.25';

// Calendar and Drive had no published server that reads this sign-in, so Google connects Gmail
// alone and says only that; a package name nobody publishes would run whatever someone later
// registers under it, with the user's Google sign-in.
export const CONNECTION_DEFINITIONS: Readonly<Record<IntegrationKind, ConnectionDefinition>> = {
  google: {
    kind: 'google',
    provider: 'Google',
    title: 'Connect Google Workspace',
    description: 'Sign in with your Google account to give QIR access to Gmail, Calendar, Drive, Docs, Sheets, and Slides.',
    access: [{ name: 'Gmail', description: 'Read, send, and manage email' }],
    servers: [
      {
        id: 'google-gmail',
        name: 'Gmail',
        description: 'Read, send, search, and organize email',
        args: ['-y', GMAIL_PACKAGE],
        // The Gmail server's own name for the token file the sign-in wrote.
        keys: { GMAIL_CREDENTIALS_PATH: 'creds_path' },
      },
    ],
  },
  microsoft: {
    kind: 'microsoft',
    provider: 'Microsoft',
    title: 'Connect Microsoft 365',
    description: 'Sign in with your Microsoft account to give QIR access to Outlook, Calendar, OneDrive, Word, Excel, and Teams.',
    access: [
      { name: 'Outlook', description: 'Read and send email' },
      { name: 'Calendar', description: 'View and manage events' },
      { name: 'OneDrive', description: 'Access and manage files' },
      { name: 'Word', description: 'Read and create documents' },
      { name: 'Excel', description: 'Read and create spreadsheets' },
      { name: 'Teams', description: 'Access messages and channels' },
    ],
    servers: [
      {
        id: 'microsoft-graph',
        name: 'Microsoft 365',
        description:
          'Outlook, Calendar, OneDrive, Word, Excel, and Teams. After connecting, ask QIR to “sign in to Microsoft 365” to finish sign-in with a device code.',
        args: ['-y', MICROSOFT_PACKAGE],
        keys: {},
      },
    ],
  },
  slack: {
    kind: 'slack',
    provider: 'Slack',
    title: 'Connect Slack',
    description: 'Add QIR to your Slack workspace to read messages, send updates, and manage files.',
    access: [
      { name: 'Messages', description: 'Read and send messages' },
      { name: 'Channels', description: 'Browse and monitor channels' },
      { name: 'Files', description: 'Upload and access files' },
      { name: 'DMs', description: 'Read direct messages' },
      { name: 'Users', description: 'View team directory' },
      { name: 'Threads', description: 'Follow conversations' },
    ],
    // SLACK_BOT_TOKEN is the entry's secret key: the sign-in stored it, the start fills it in.
    servers: [{ id: 'slack', name: 'Slack', description: 'Send messages, read channels, manage workflows in Slack', args: ['-y', SLACK_PACKAGE], keys: { SLACK_TEAM_ID: 'team_id' } }],
  },
};

export const GOOGLE_SERVERS = ['google-gmail', 'google-calendar', 'google-drive', 'google-insights', 'google-ads'] as const;
export const ADS_SERVER = 'google-ads';
export const ADS_REFRESH_KEY = 'GOOGLE_ADS_REFRESH_TOKEN';
export const INSIGHTS_SERVER = 'google-insights';

export function definitionOf(integration: Pick<Integration, 'type'>): ConnectionDefinition | null {
  return (CONNECTION_DEFINITIONS as Record<string, ConnectionDefinition | undefined>)[integration.type] ?? null;
}

/** The values of a sign-in's answer that servers may take; anything else in it is ignored. */
export function signInValues(answer: unknown): Partial<Record<SignInValue, string>> {
  const record = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  const values: Partial<Record<SignInValue, string>> = {};
  for (const key of ['creds_path', 'client_id', 'tenant', 'team_id'] as const) {
    if (typeof record[key] === 'string' && record[key] !== '') values[key] = record[key];
  }
  return values;
}

/** A server's environment values from a sign-in: each key that the answer gave a value. */
export function serverValues(server: IntegrationServer, values: Partial<Record<SignInValue, string>>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, from] of Object.entries(server.keys)) {
    const value = values[from];
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/** The entry a sign-in adds for a server the list does not have yet. */
export function integrationServerEntry(server: IntegrationServer, env: Record<string, string>, category: string): McpServerEntry {
  return {
    id: server.id,
    name: server.name,
    description: server.description,
    transport: 'stdio',
    command: 'npx',
    args: [...server.args],
    url: '',
    userUrl: false,
    envVars: { ...env },
    secureKeys: [],
    optionalKeys: [],
    enabled: true,
    builtin: false,
    source: 'marketplace',
    category,
  };
}

/** What the store offers a set-up: the server list and the operations of the preferences store. */
export interface SetupOperations {
  servers: () => readonly McpServerEntry[];
  saveCredentials: (id: string, values: Record<string, string>) => Promise<{ ok: boolean; error?: string }>;
  toggle: (id: string) => Promise<{ ok: boolean; error?: string }>;
  add: (entry: McpServerEntry) => Promise<{ ok: boolean; error?: string }>;
  /** mcp_sync_enabled's answer: the servers that failed to start. */
  sync: () => Promise<unknown>;
}

const joined = (...parts: (string | undefined)[]) => parts.filter((part) => part !== undefined && part !== '').join(' ');

/**
 * Sets up a definition's servers in order and applies the change. Answers one sentence per
 * server that was not set up or did not start (at most one each), empty when all are running.
 */
export async function setUpServers(definition: ConnectionDefinition, category: string, values: Partial<Record<SignInValue, string>>, ops: SetupOperations): Promise<string[]> {
  const failures = new Map<string, string>();
  for (const server of definition.servers) {
    const env = serverValues(server, values);
    const existing = ops.servers().find((entry) => entry.id === server.id);
    if (existing) {
      if (Object.keys(env).length > 0) {
        const saved = await ops.saveCredentials(server.id, env);
        if (!saved.ok) {
          failures.set(server.id, `${server.name} was not set up.`);
          continue;
        }
      }
      const now = ops.servers().find((entry) => entry.id === server.id);
      if (now && !now.enabled) {
        const on = await ops.toggle(server.id);
        if (!on.ok) failures.set(server.id, joined(`${server.name} was not turned on.`, on.error));
      }
    } else {
      const added = await ops.add(integrationServerEntry(server, env, category));
      if (!added.ok) failures.set(server.id, joined(`${server.name} was not added.`, added.error));
    }
  }
  let started: unknown = [];
  try {
    started = await ops.sync();
  } catch {
    // The servers start with the next sync all the same; only what it reports is listed.
  }
  for (const entry of Array.isArray(started) ? (started as { server_id?: unknown; detail?: unknown; code?: unknown }[]) : []) {
    const id = typeof entry?.server_id === 'string' ? entry.server_id : '';
    const server = definition.servers.find((item) => item.id === id);
    if (!server || failures.has(id)) continue;
    const detail = typeof entry.detail === 'string' && entry.detail !== '' ? entry.detail : typeof entry.code === 'string' ? entry.code : '';
    failures.set(id, joined(`${server.name} did not start.`, detail));
  }
  return [...failures.values()];
}

/** The line under an integration card's name. */
export function integrationLine(type: string): string {
  if (type === 'google') return 'Access Gmail, Calendar, Drive, Docs, Sheets, and Slides';
  if (type === 'slack') return 'Send messages, read channels, manage files';
  return 'Access Outlook, Teams, OneDrive, Word, Excel';
}

export interface GoogleHealth {
  state: string;
  detail: string;
}

/** The badge of a connected Google card whose sign-in is not known to work, or null. */
export function googleHealthBadge(health: GoogleHealth | null): { label: string; title: string } | null {
  if (!health || health.state === 'connected') return null;
  return { label: health.state === 'unknown' ? 'Unverified' : 'Reconnect needed', title: health.detail };
}

/** A Google health answer as the card reads it; null for an answer without a state. */
export function readGoogleHealth(answer: unknown): GoogleHealth | null {
  const record = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  if (typeof record.state !== 'string') return null;
  return { state: record.state, detail: typeof record.detail === 'string' ? record.detail : '' };
}

/** The service chips: for a connected Google card the granted services when known. */
export function serviceChips(integration: Integration, granted: readonly string[] | null): string[] {
  if (integration.type === 'google' && integration.connected && granted !== null && granted.length > 0) return [...granted];
  return [...integration.services];
}

export interface Capability {
  key: string;
  label: string;
  granted: boolean;
}

export interface CapabilityRow extends Capability {
  locked: boolean;
  note: string | null;
}

export const GRANTED_NOTE = 'Already approved — remove it on your Google account’s permissions page.';
export const APPROVAL_NOTE = 'needs Google’s approval first';

export function readCapabilities(answer: unknown): Capability[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((row): row is { key: string; label?: unknown; granted?: unknown } => typeof row?.key === 'string')
    .map((row) => ({ key: row.key, label: typeof row.label === 'string' ? row.label : row.key, granted: row.granted === true }));
}

/** Each optional capability's checkbox: a granted one is ticked and locked; Business Profile waits for Google. */
export function capabilityRows(capabilities: readonly Capability[]): CapabilityRow[] {
  return capabilities.map((capability) => {
    if (capability.granted) return { ...capability, locked: true, note: GRANTED_NOTE };
    if (capability.key === 'business_profile') return { ...capability, locked: true, note: APPROVAL_NOTE };
    return { ...capability, locked: false, note: null };
  });
}

/** The dialog's words while the servers are being set up. */
export function connectingTexts(integrationId: string): { title: string; detail: string } {
  if (integrationId === 'google-workspace') return { title: 'Setting up Google Workspace...', detail: 'Your browser will open for Google sign-in shortly.' };
  return { title: 'Configuring MCP servers...', detail: 'Servers will start automatically once configured.' };
}

/** The line under "{name} connected". */
export function connectedDetail(kind: IntegrationKind): string {
  if (kind === 'slack') return 'QIR can now read and send messages in your Slack workspace.';
  return `When you first use a ${kind === 'google' ? 'Google' : 'Microsoft'} feature, your browser will open to authorize access with your account.`;
}

/** The toast after a Google connect: the answer's message, an info toast when it mentions Python. */
export function googleDoneToast(answer: unknown, name: string): { message: string; type: 'info' | 'success' } {
  const message = (answer as { message?: unknown } | null)?.message;
  const text = typeof message === 'string' && message !== '' ? message : `${name} connected`;
  return { message: text, type: /python/i.test(text) ? 'info' : 'success' };
}

export const ADS_SAVED_TOAST = 'Google Ads sign-in saved. Add your developer token and customer ID in Connections to switch it on.';

/** The Integrations tab's closing banner. */
export function integrationBanner(integrations: readonly Integration[], health: GoogleHealth | null): Banner {
  const connected = integrations.filter((item) => item.connected).length;
  const tone: ClosureTone = health !== null && health.state !== 'connected' ? 'attention' : connected > 0 ? 'ready' : 'neutral';
  const title = tone === 'attention' ? 'A connected account needs review' : tone === 'ready' ? 'Cloud access is configured' : 'No cloud integrations are connected';
  const n = integrations.length;
  return {
    tone,
    title,
    description: `${connected} of ${n} saved ${n === 1 ? 'integration' : 'integrations'} are connected.`,
    detail: 'Provider scopes shown above are the source of truth for what QIR can access.',
  };
}

/** A new custom integration, named by the time it was added. */
export function customIntegration(now: number): Integration {
  return { id: `custom-${now}`, name: 'Custom Integration', type: 'custom', connected: false, services: [] };
}
