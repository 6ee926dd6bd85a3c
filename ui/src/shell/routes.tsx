// The route table of the main region. Each view is its own chunk, loaded on first visit.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import ChatView from '../views/chat/ChatView';

type View = LazyExoticComponent<ComponentType> | ComponentType;

const developer: View = lazy(() => import('../views/developer/DeveloperView'));
const code: View = lazy(() => import('../views/code/CodeView'));
const dashboard: View = lazy(() => import('../views/dashboard/DashboardView'));
const reports: View = lazy(() => import('../views/reports/ReportsView'));
const settings: View = lazy(() => import('../views/settings/SettingsView'));
const clients: View = lazy(() => import('../views/clients/ClientsView'));
const leads: View = lazy(() => import('../views/leads/LeadsView'));
const intelligence: View = lazy(() => import('../views/intelligence/IntelligenceView'));
const space: View = lazy(() => import('../views/space/SpaceView'));
const automations: View = lazy(() => import('../views/automations/AutomationsView'));
const farm: View = lazy(() => import('../views/farm/FarmView'));
const connections: View = lazy(() => import('../views/connections/ConnectionsView'));
const jobs: View = lazy(() => import('../views/jobs/JobsView'));
const help: View = lazy(() => import('../views/help/HelpView'));
const adminAnalytics: View = lazy(() => import('../views/admin/analytics/AnalyticsView'));
const adminOutcomes: View = lazy(() => import('../views/admin/OutcomesView'));
const adminStatus: View = lazy(() => import('../views/admin/StatusView'));
const adminTools: View = lazy(() => import('../views/admin/ToolsView'));
const adminMemory: View = lazy(() => import('../views/admin/MemoryView'));
const adminConversations: View = lazy(() => import('../views/admin/ConversationsView'));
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
