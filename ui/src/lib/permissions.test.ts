import { describe, expect, it } from 'vitest';
import { afterChange, atBaseline, capabilityStates, enabledRuleIds, permissionsBanner, policySummary, RECOMMENDED_BASELINE } from './permissions';
import { BUILTIN_SERVERS, DEFAULT_PRIVACY_RULES } from './preferencesRecord';

const rules = () => DEFAULT_PRIVACY_RULES.map((rule) => ({ ...rule }));

describe('the recommended baseline', () => {
  it('"Restore recommended" is off on the defaults and on after "Financial figures" is turned on', () => {
    expect(RECOMMENDED_BASELINE).toHaveLength(8);
    expect(atBaseline(rules())).toBe(true);
    expect(atBaseline(rules().map((rule) => (rule.id === 'financial' ? { ...rule, enabled: true } : rule)))).toBe(false);
    expect(atBaseline(rules().map((rule) => (rule.id === 'emails' ? { ...rule, enabled: false } : rule)))).toBe(false);
  });
});

describe('the one undo', () => {
  it('keeps exactly the set from before a saved change, and what it kept after a refused one', () => {
    const before = enabledRuleIds(rules());
    const kept = afterChange(null, before, true);
    expect(kept).toEqual(before);
    expect(afterChange(kept, ['api_keys'], false)).toBe(kept);
    expect(afterChange(null, before, false)).toBeNull();
  });
});

describe('the capabilities', () => {
  it('Read and Write Files follow the filesystem server; Office 365 the Microsoft 365 entry', () => {
    const servers = BUILTIN_SERVERS.map((server) => ({ ...server, enabled: server.id === 'filesystem' || server.id === 'web-search' }));
    const on = (list: typeof servers) => Object.fromEntries(capabilityStates(list).map((c) => [c.id, [c.available, c.enabled]]));
    expect(on(servers)).toMatchObject({ read_files: [true, true], write_files: [true, true], web_access: [true, true], office: [false, false] });
    const off = servers.map((server) => (server.id === 'filesystem' ? { ...server, enabled: false } : server));
    expect(on(off)).toMatchObject({ read_files: [true, false], write_files: [true, false] });
    const withMicrosoft = [...servers, { ...servers[0]!, id: 'microsoft-graph', enabled: true }];
    expect(on(withMicrosoft).office).toEqual([true, true]);
  });
});

describe('the policy banner and summary', () => {
  const capabilities = capabilityStates(BUILTIN_SERVERS);
  it.each([
    ['the defaults', rules(), 'ready', 'Your outbound-data policy is active', '8 of 12 redaction rules and 1 of 8 QIR capabilities are enabled.'],
    ['no rule on', rules().map((rule) => ({ ...rule, enabled: false })), 'attention', 'No redaction rules are active', '0 of 12 redaction rules and 1 of 8 QIR capabilities are enabled.'],
  ] as const)('%s', (_name, list, tone, title, description) => {
    expect(permissionsBanner(list, capabilities)).toMatchObject({ tone, title, description });
  });

  it('writes four lines, "None" without rules', () => {
    const none = rules().map((rule) => ({ ...rule, enabled: false }));
    expect(policySummary(none, capabilities)).toBe('QIR permissions summary\nRedaction rules enabled: 0/12\nEnabled rules: None\nCapabilities enabled: 1/8');
    const two = rules().map((rule) => ({ ...rule, enabled: rule.id === 'api_keys' || rule.id === 'phone' }));
    expect(policySummary(two, capabilities).split('\n')[2]).toBe('Enabled rules: API keys & tokens, Phone numbers');
  });
});
