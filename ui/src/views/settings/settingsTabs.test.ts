import { describe, expect, it } from 'vitest';
import { tabKeyTarget } from '../../controls/Tabs';
import { redirectCard, SETTINGS_GROUPS, SETTINGS_TAB_IDS, settingsGroupOf, settingsTab } from '../../lib/settingsTabs';

describe('the Settings tab from the address', () => {
  it.each([
    [null, 'general', 'general'],
    ['', 'general', 'general'],
    ['nope', 'general', 'general'],
    ['GENERAL', 'general', 'general'],
    ['mcp', 'mcp', 'connections'],
    ['profile', 'profile', 'general'],
    ['packs', 'packs', 'ai'],
    ['privacy', 'privacy', 'privacy-support'],
    ['diagnostics', 'diagnostics', 'privacy-support'],
  ])('?tab=%j opens %s in the %s group', (query, tab, group) => {
    expect(settingsTab(query)).toBe(tab);
    expect(settingsGroupOf(settingsTab(query)).id).toBe(group);
  });

  it('puts every tab in exactly one group', () => {
    expect(SETTINGS_GROUPS.flatMap((group) => group.tabs).sort()).toEqual([...SETTINGS_TAB_IDS].sort());
  });

  it('falls back to the first group for a tab no group holds', () => {
    expect(settingsGroupOf('nowhere').id).toBe('general');
  });
});

describe('keys within a group', () => {
  const ai = SETTINGS_GROUPS.find((group) => group.id === 'ai')!.tabs;
  it.each([
    ['Home', 'features', 'engine'],
    ['End', 'cloud', 'packs'],
    ['ArrowRight', 'cloud', 'features'],
    ['ArrowRight', 'packs', 'engine'],
    ['ArrowLeft', 'engine', 'packs'],
    ['ArrowLeft', 'features', 'cloud'],
  ])('%s on %s opens %s', (key, from, to) => {
    const target = tabKeyTarget(key, ai.indexOf(from as (typeof ai)[number]), ai.length);
    expect(target === null ? null : ai[target]).toBe(to);
  });

  it('ignores other keys', () => {
    expect(tabKeyTarget('a', 0, 4)).toBeNull();
    expect(tabKeyTarget('Enter', 1, 4)).toBeNull();
  });
});

describe('the redirect cards', () => {
  const rules = (enabled: number, total: number) => Array.from({ length: total }, (_, i) => ({ enabled: i < enabled }));
  it.each([
    ['privacy', rules(3, 12), 'permissions', '3 of 12 redaction rules are active', 'Manage permissions'],
    ['privacy', rules(0, 0), 'permissions', '0 of 0 redaction rules are active', 'Manage permissions'],
    ['mcp', rules(3, 12), 'servers', 'MCP servers are managed in Connections', 'Open Connections'],
    ['apps', [], 'apps', 'Local apps are managed in Connections', 'Open Connections'],
    ['integrations', [], 'integrations', 'Integrations are managed in Connections', 'Open Connections'],
  ] as const)('%s with %j opens /connections?tab=%s', (tab, list, target, title, action) => {
    expect(redirectCard(tab, list)).toMatchObject({ target, title, action });
  });
});
