// /connections: the one place where the user controls what the assistant can reach, in five
// tabs. Each tab's panel is its own component in TAB_PANELS.
import { useEffect, useRef, type ComponentType } from 'react';
import { useSearchParams } from 'react-router';
import { connectionTab, CONNECTION_TABS, type ConnectionTab } from '../../lib/connectionTabs';
import { listedServers } from '../../lib/mcpServers';
import { TabPanel, Tabs, useTabParam } from '../../controls/Tabs';
import { useDocumentStore } from '../../stores/documents';
import { usePreferencesStore } from '../../stores/preferences';
import { useSiteStore } from '../../stores/sites';
import { IntegrationsTab } from './IntegrationsTab';
import { LocalAppsTab } from './LocalAppsTab';
import { McpServersTab } from './McpServersTab';
import { PermissionsTab } from './PermissionsTab';
import { WebhooksTab } from './WebhooksTab';

const TAB_LABELS: Readonly<Record<ConnectionTab, string>> = {
  servers: 'MCP Servers',
  apps: 'Local Apps',
  integrations: 'Integrations',
  webhooks: 'Webhooks',
  permissions: 'Permissions',
};

const TAB_PANELS: Readonly<Record<ConnectionTab, ComponentType>> = {
  servers: McpServersTab,
  apps: LocalAppsTab,
  integrations: IntegrationsTab,
  webhooks: WebhooksTab,
  permissions: PermissionsTab,
};

/** The counts beside the tabs' names. */
function useTabCounts(): Record<ConnectionTab, number | null> {
  const servers = usePreferencesStore((s) => s.mcpServers);
  const integrations = usePreferencesStore((s) => s.integrations);
  const rules = usePreferencesStore((s) => s.privacyRules);
  const apps = useDocumentStore((s) => s.apps.length);
  const activeSite = useSiteStore((s) => s.activeSiteDomain);
  // The active site's own WordPress connection counts, once it has an address and is on.
  const site = servers.some((server) => server.id === `wordpress-site@${activeSite}` && server.url !== '' && server.enabled);
  return {
    servers: listedServers(servers).length,
    apps,
    integrations: integrations.filter((item) => item.connected).length + (site ? 1 : 0),
    webhooks: 0,
    permissions: rules.filter((rule) => rule.enabled).length,
  };
}

export default function ConnectionsView() {
  const [params] = useSearchParams();
  const pendingConnect = useSiteStore((s) => s.pendingConnectFor !== null);
  const [, setTab] = useTabParam(CONNECTION_TABS, 'servers');
  const param = params.get('tab');
  // The WordPress card takes the pending connect as it opens; the tab it chose must outlast that.
  const forPending = useRef(false);
  if (param !== null) forPending.current = false;
  else if (pendingConnect) forPending.current = true;
  const tab = connectionTab(param, forPending.current);
  useEffect(() => {
    if (param === null && forPending.current) setTab('integrations');
  }, [param, setTab]);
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
