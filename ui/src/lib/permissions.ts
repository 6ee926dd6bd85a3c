// The Permissions tab's rules: the eight capabilities and the servers they switch, the
// recommended redaction baseline, the one undo, the policy summary and the closing banner.
import type { Banner } from './closure';
import { DEFAULT_PRIVACY_RULES, type McpServerEntry, type PrivacyRule } from './preferencesRecord';

export interface CapabilityDef {
  id: string;
  label: string;
  description: string;
  server: string;
}

export const CAPABILITIES: readonly CapabilityDef[] = [
  { id: 'read_files', label: 'Read Files', description: 'Allow QIR to read files on your local machine', server: 'filesystem' },
  { id: 'write_files', label: 'Write Files', description: 'Allow QIR to create and modify files', server: 'filesystem' },
  { id: 'web_access', label: 'Web Access', description: 'Allow QIR to search the web and fetch page content', server: 'web-search' },
  { id: 'github_access', label: 'GitHub Access', description: 'Allow QIR to interact with your GitHub repos, issues, and PRs', server: 'github' },
  { id: 'messaging', label: 'Send Messages', description: 'Allow QIR to send Slack messages on your behalf', server: 'slack' },
  { id: 'database', label: 'Database Queries', description: 'Allow QIR to query your PostgreSQL databases', server: 'postgres' },
  // The entry a Microsoft 365 connect creates.
  { id: 'office', label: 'Office 365', description: 'Install and connect a Microsoft 365 integration to enable this capability', server: 'microsoft-graph' },
  { id: 'pdf', label: 'PDF Operations', description: 'Allow QIR to create, merge, split, and extract data from PDFs', server: 'adobe-cc' },
];

export interface CapabilityState extends CapabilityDef {
  available: boolean;
  enabled: boolean;
}

/** Each capability follows its server: available when listed, enabled when that server is on. */
export function capabilityStates(servers: readonly McpServerEntry[]): CapabilityState[] {
  return CAPABILITIES.map((capability) => {
    const server = servers.find((entry) => entry.id === capability.server);
    return { ...capability, available: server !== undefined, enabled: server?.enabled === true };
  });
}

/** The rules that are on by default. */
export const RECOMMENDED_BASELINE: readonly string[] = DEFAULT_PRIVACY_RULES.filter((rule) => rule.enabled).map((rule) => rule.id);

export function enabledRuleIds(rules: readonly PrivacyRule[]): string[] {
  return rules.filter((rule) => rule.enabled).map((rule) => rule.id);
}

/** True when every rule is on exactly when it belongs to the baseline. */
export function atBaseline(rules: readonly PrivacyRule[]): boolean {
  return rules.every((rule) => rule.enabled === RECOMMENDED_BASELINE.includes(rule.id));
}

/**
 * The rule set kept for one undo after a change: the set from before it when the change was
 * saved, else what was kept already.
 */
export function afterChange(kept: readonly string[] | null, before: readonly string[], saved: boolean): readonly string[] | null {
  return saved ? [...before] : kept;
}

export function policySummary(rules: readonly PrivacyRule[], capabilities: readonly CapabilityState[]): string {
  const on = rules.filter((rule) => rule.enabled);
  return [
    'QIR permissions summary',
    `Redaction rules enabled: ${on.length}/${rules.length}`,
    `Enabled rules: ${on.length === 0 ? 'None' : on.map((rule) => rule.label).join(', ')}`,
    `Capabilities enabled: ${capabilities.filter((capability) => capability.enabled).length}/${CAPABILITIES.length}`,
  ].join('\n');
}

export function permissionsBanner(rules: readonly PrivacyRule[], capabilities: readonly CapabilityState[]): Banner {
  const on = rules.filter((rule) => rule.enabled).length;
  const enabled = capabilities.filter((capability) => capability.enabled).length;
  return {
    tone: on > 0 ? 'ready' : 'attention',
    title: on > 0 ? 'Your outbound-data policy is active' : 'No redaction rules are active',
    description: `${on} of ${rules.length} redaction rules and ${enabled} of ${CAPABILITIES.length} QIR capabilities are enabled.`,
    detail: 'Cloud and CLI engines use these redaction rules. Local Ollama processing stays on this computer.',
  };
}
