// The route table of the main region. Each view is its own chunk, loaded on first visit.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { runPutOffWork } from '../platform/startup';
import ChatView from '../views/chat/ChatView';

type View = LazyExoticComponent<ComponentType> | ComponentType;

// A view loaded on demand is not the first screen, and it shows statuses and lists that start-up
// puts off until the page has painted and has nothing else to do: once its code is here, that
// work runs at once, so the view waits behind no other task of the page for them.
const onDemand = (load: () => Promise<{ default: ComponentType }>): View =>
  lazy(() =>
    load().then((module) => {
      runPutOffWork();
      return module;
    }),
  );

const developer: View = onDemand(() => import('../views/developer/DeveloperView'));
const code: View = onDemand(() => import('../views/code/CodeView'));
const dashboard: View = onDemand(() => import('../views/dashboard/DashboardView'));
const reports: View = onDemand(() => import('../views/reports/ReportsView'));
const settings: View = onDemand(() => import('../views/settings/SettingsView'));
const clients: View = onDemand(() => import('../views/clients/ClientsView'));
const leads: View = onDemand(() => import('../views/leads/LeadsView'));
const intelligence: View = onDemand(() => import('../views/intelligence/IntelligenceView'));
const space: View = onDemand(() => import('../views/space/SpaceView'));
const automations: View = onDemand(() => import('../views/automations/AutomationsView'));
const farm: View = onDemand(() => import('../views/farm/FarmView'));
const connections: View = onDemand(() => import('../views/connections/ConnectionsView'));
const jobs: View = onDemand(() => import('../views/jobs/JobsView'));
const help: View = onDemand(() => import('../views/help/HelpView'));
const adminAnalytics: View = onDemand(() => import('../views/admin/analytics/AnalyticsView'));
const adminOutcomes: View = onDemand(() => import('../views/admin/OutcomesView'));
const adminStatus: View = onDemand(() => import('../views/admin/StatusView'));
const adminTools: View = onDemand(() => import('../views/admin/ToolsView'));
const adminMemory: View = onDemand(() => import('../views/admin/MemoryView'));
const adminConversations: View = onDemand(() => import('../views/admin/ConversationsView'));
// The chat is where a signed-in user lands: it loads with the page (preloaded beside the main
// module) instead of after it, so the first screen waits for one download, not two in a row.
const chat = ChatView;

export interface RouteEntry {
  path: string;
  view: View;
}

/** Whether an address names one of the routes (any other goes to `HOME_PATH`). */
export function isRoute(path: string): boolean {
  return ROUTES.some((route) => route.path === path);
}

export const ROUTES: readonly RouteEntry[] = [
  { path: '/', view: chat },
  { path: '/dashboard', view: dashboard },
  { path: '/leads', view: leads },
  { path: '/clients', view: clients },
  { path: '/intelligence', view: intelligence },
  { path: '/automations', view: automations },
  { path: '/reports', view: reports },
  { path: '/code', view: code },
  { path: '/farm', view: farm },
  { path: '/space', view: space },
  { path: '/jobs', view: jobs },
  { path: '/connections', view: connections },
  { path: '/help', view: help },
  { path: '/settings', view: settings },
  { path: '/admin/analytics', view: adminAnalytics },
  { path: '/admin/outcomes', view: adminOutcomes },
  { path: '/admin/status', view: adminStatus },
  { path: '/admin/tools', view: adminTools },
  { path: '/admin/memory', view: adminMemory },
  { path: '/admin/conversations', view: adminConversations },
  // The shell's own checks: application and system facts, and the file dialogs.
  { path: '/developer', view: developer },
];
