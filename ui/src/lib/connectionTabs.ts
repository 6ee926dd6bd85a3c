// The tabs of /connections and which one an address opens.
export const CONNECTION_TABS = ['servers', 'apps', 'integrations', 'webhooks', 'permissions'] as const;
export type ConnectionTab = (typeof CONNECTION_TABS)[number];

/**
 * The tab of a "tab" parameter: "mcp" and anything unknown mean the servers, except that an
 * address without a tab opens Integrations while a site waits for its connection there (the
 * add-site dialog sends the user to the bare address).
 */
export function connectionTab(param: string | null, pendingConnect: boolean): ConnectionTab {
  if (param === null && pendingConnect) return 'integrations';
  return CONNECTION_TABS.find((tab) => tab === param) ?? 'servers';
}
