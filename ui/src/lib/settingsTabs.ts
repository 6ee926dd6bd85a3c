// The Settings view's tabs and the groups that hold them. The open tab lives in the address
// ("?tab=<id>"); the group follows from the tab.

export const SETTINGS_TAB_IDS = ['general', 'profile', 'apps', 'engine', 'cloud', 'integrations', 'mcp', 'privacy', 'features', 'packs', 'diagnostics'] as const;
export type SettingsTabId = (typeof SETTINGS_TAB_IDS)[number];

export const SETTINGS_TAB_LABELS: Readonly<Record<SettingsTabId, string>> = {
  general: 'General',
  profile: 'My Profile',
  apps: 'Apps',
  engine: 'AI Engine',
  cloud: 'Cloud LLM',
  integrations: 'Integrations',
  mcp: 'MCP Servers',
  privacy: 'Data Privacy',
  features: 'Features',
  packs: 'QIR Packs',
  diagnostics: 'Diagnostics',
};

export interface SettingsGroup {
  id: string;
  label: string;
  tabs: readonly SettingsTabId[];
}

export const SETTINGS_GROUPS: readonly SettingsGroup[] = [
  { id: 'general', label: 'General', tabs: ['general', 'profile', 'apps'] },
  { id: 'ai', label: 'AI & capabilities', tabs: ['engine', 'cloud', 'features', 'packs'] },
  { id: 'connections', label: 'Connections', tabs: ['integrations', 'mcp'] },
  { id: 'privacy-support', label: 'Privacy & support', tabs: ['privacy', 'diagnostics'] },
];

/** The tab the address opens: one of the ids, else General. */
export function settingsTab(value: string | null): SettingsTabId {
  return SETTINGS_TAB_IDS.find((id) => id === value) ?? 'general';
}

/** The first group that holds the tab (else the first group). */
export function settingsGroupOf(tab: string): SettingsGroup {
  return SETTINGS_GROUPS.find((group) => group.tabs.some((id) => id === tab)) ?? SETTINGS_GROUPS[0]!;
}

// ---- the tabs whose settings live in the Connections view ----

export type RedirectTab = 'apps' | 'integrations' | 'mcp' | 'privacy';

export interface RedirectCardText {
  heading: string;
  /** The Connections view's tab the button opens. */
  target: string;
  title: string;
  description: string;
  action: string;
}

const CARDS: Readonly<Record<Exclude<RedirectTab, 'privacy'>, Omit<RedirectCardText, 'heading' | 'action'>>> = {
  apps: {
    target: 'apps',
    title: 'Local apps are managed in Connections',
    description: 'Detection, permissions, and app-specific details share one live source of truth.',
  },
  integrations: {
    target: 'integrations',
    title: 'Integrations are managed in Connections',
    description: 'Connect, disconnect, and inspect cloud services without maintaining duplicate settings.',
  },
  mcp: {
    target: 'servers',
    title: 'MCP servers are managed in Connections',
    description: 'Runtime health, credentials, tools, and enablement stay together on the operational surface.',
  },
};

const PRIVACY_TEXT =
  'Cloud API prompts use enabled redaction rules. Local processing stays on this computer. CLI engines can still read workspace files through their own tools.';

/** The card a redirect tab shows; the privacy card counts the enabled redaction rules. */
export function redirectCard(tab: RedirectTab, rules: readonly { enabled: boolean }[]): RedirectCardText {
  if (tab === 'privacy') {
    const enabled = rules.filter((rule) => rule.enabled).length;
    return { heading: 'Privacy status', target: 'permissions', title: `${enabled} of ${rules.length} redaction rules are active`, description: PRIVACY_TEXT, action: 'Manage permissions' };
  }
  return { heading: 'One source of truth', ...CARDS[tab], action: 'Open Connections' };
}
