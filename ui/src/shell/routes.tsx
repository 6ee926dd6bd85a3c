// The route table of the main region. Each view is its own chunk, loaded on first visit.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import ChatView from '../views/chat/ChatView';

type View = LazyExoticComponent<ComponentType> | ComponentType;

const notYet: View = lazy(() => import('../views/notYet/NotYetView'));
const developer: View = lazy(() => import('../views/developer/DeveloperView'));
const code: View = lazy(() => import('../views/code/CodeView'));
const connections: View = lazy(() => import('../views/connections/ConnectionsView'));
// The chat is where a signed-in user lands: it loads with the page (preloaded beside the main
// module) instead of after it, so the first screen waits for one download, not two in a row.
const chat = ChatView;

export interface RouteEntry {
  path: string;
  view: View;
}

/**
 * Where a signed-in user lands (after sign-in, onboarding, or an address that names no
 * route): the dashboard once it is built; until then the chat, so that a first run ends in
 * something that works rather than a view that is not there.
 */
export const HOME_PATH = '/';

/** Routes whose view is not built yet: the rail marks them and the view says what it will do. */
export function isBuiltRoute(path: string): boolean {
  return ROUTES.some((route) => route.path === path && route.view !== notYet);
}

export const ROUTES: readonly RouteEntry[] = [
  { path: '/', view: chat },
  { path: '/dashboard', view: notYet },
  { path: '/leads', view: notYet },
  { path: '/clients', view: notYet },
  { path: '/intelligence', view: notYet },
  { path: '/automations', view: notYet },
  { path: '/reports', view: notYet },
  { path: '/code', view: code },
  { path: '/farm', view: notYet },
  { path: '/space', view: notYet },
  { path: '/jobs', view: notYet },
  { path: '/connections', view: connections },
  { path: '/help', view: notYet },
  { path: '/settings', view: notYet },
  { path: '/admin/analytics', view: notYet },
  { path: '/admin/outcomes', view: notYet },
  { path: '/admin/status', view: notYet },
  { path: '/admin/tools', view: notYet },
  { path: '/admin/memory', view: notYet },
  { path: '/admin/conversations', view: notYet },
  // The shell's own checks: application and system facts, and the file dialogs.
  { path: '/developer', view: developer },
];

/** The tab a view opens from its "tab" query parameter. */
export function settingsTab(value: string | null): string {
  const tabs = ['general', 'profile', 'apps', 'engine', 'cloud', 'integrations', 'mcp', 'privacy', 'features', 'packs', 'diagnostics'];
  return value !== null && tabs.includes(value) ? value : 'general';
}

export function connectionsTab(value: string | null): string {
  if (value === 'mcp') return 'servers';
  const tabs = ['servers', 'apps', 'integrations', 'webhooks', 'permissions'];
  return value !== null && tabs.includes(value) ? value : 'servers';
}
