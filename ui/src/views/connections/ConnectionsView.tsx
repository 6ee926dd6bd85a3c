// /connections: the one place where the user controls what the assistant can reach, in five
// tabs. Each tab's panel is its own component in TAB_PANELS.
import type { ComponentType } from 'react';
import { listedServers } from '../../lib/mcpServers';
import { TabPanel, Tabs, useTabParam } from '../../shell/Tabs';
import { usePreferencesStore } from '../../stores/preferences';
import { McpServersTab } from './McpServersTab';

export const CONNECTION_TABS = ['servers', 'apps', 'integrations', 'webhooks', 'permissions'] as const;
export type ConnectionTab = (typeof CONNECTION_TABS)[number];

const TAB_LABELS: Readonly<Record<ConnectionTab, string>> = {
  servers: 'MCP Servers',
  apps: 'Local Apps',
  integrations: 'Integrations',
  webhooks: 'Webhooks',
  permissions: 'Permissions',
};

/** A tab whose panel this version does not have yet. */
function TabNotBuilt({ tab }: { tab: ConnectionTab }) {
  return (
    <div role="status" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="tab-not-yet">
      <p className="text-sm font-semibold text-qir-text">{TAB_LABELS[tab]} is not available yet.</p>
    </div>
  );
}

const TAB_PANELS: Readonly<Record<ConnectionTab, ComponentType>> = {
  servers: McpServersTab,
  apps: () => <TabNotBuilt tab="apps" />,
  integrations: () => <TabNotBuilt tab="integrations" />,
  webhooks: () => <TabNotBuilt tab="webhooks" />,
  permissions: () => <TabNotBuilt tab="permissions" />,
};

/** The counts beside the tabs' names. */
function useTabCounts(): Record<ConnectionTab, number | null> {
  const servers = usePreferencesStore((s) => s.mcpServers);
  const integrations = usePreferencesStore((s) => s.integrations);
  const rules = usePreferencesStore((s) => s.privacyRules);
  const site = servers.some((server) => server.id.startsWith('wordpress-site@') && server.url !== '' && server.enabled);
  return {
    servers: listedServers(servers).length,
    // Application detection belongs to the Local Apps tab, which is not in this version.
    apps: null,
    integrations: integrations.filter((item) => item.connected).length + (site ? 1 : 0),
    webhooks: 0,
    permissions: rules.filter((rule) => rule.enabled).length,
  };
}

export default function ConnectionsView() {
  const [tab, setTab] = useTabParam(CONNECTION_TABS, 'servers');
  const active = usePreferencesStore((s) => listedServers(s.mcpServers).filter((server) => server.enabled).length);
  const counts = useTabCounts();
  const Panel = TAB_PANELS[tab];
  return (
    <div className="qir-page-scroll" data-testid="connections-view">
      <div className="mx-auto w-full" style={{ maxWidth: 1100 }}>
        <header className="mb-4">
          <div className="flex items-center gap-2">
            <h1 className="qir-page-title text-qir-text">Connections</h1>
            <span className="rounded-full border border-qir-border px-2 py-0.5 text-xs font-medium text-qir-text" data-testid="connections-active">
              {active} active
            </span>
          </div>
          <p className="text-sm text-qir-text-muted">Control what QIR can access. Connect MCP servers, local applications, and cloud services.</p>
        </header>
        <Tabs
          label="Connection categories"
          idPrefix="connections"
          current={tab}
          onChange={setTab}
          tabs={CONNECTION_TABS.map((id) => ({
            id,
            label: (
              <>
                {TAB_LABELS[id]}
                {counts[id] !== null && <span className="rounded-full bg-qir-canvas px-1.5 text-xs text-qir-text-muted">{counts[id]}</span>}
              </>
            ),
          }))}
        />
        <TabPanel idPrefix="connections" current={tab}>
          <Panel />
        </TabPanel>
      </div>
    </div>
  );
}
