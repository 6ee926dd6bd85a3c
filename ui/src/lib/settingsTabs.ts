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
