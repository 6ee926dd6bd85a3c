// The Local Apps tab's rules: the kinds of application, how the detected ones are grouped and
// searched, and the closing banner.
import type { Banner } from './closure';

export interface DetectedApp {
  id: string;
  name: string;
  category: string;
  path: string;
}

export const APP_KINDS: readonly { kind: string; description: string }[] = [
  { kind: 'Browser', description: 'Web browsing and web apps' },
  { kind: 'Editor', description: 'Code editors and IDEs' },
  { kind: 'Terminal', description: 'Terminal emulators and shells' },
  { kind: 'Office', description: 'Documents, spreadsheets, presentations' },
  { kind: 'Design', description: 'Design and creative tools' },
  { kind: 'Communication', description: 'Messaging and video calls' },
  { kind: 'Database', description: 'Database clients and tools' },
  { kind: 'Other', description: 'Other applications' },
];

const OTHER = 'Other';

export function readApps(answer: unknown): DetectedApp[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((app): app is Record<string, unknown> => typeof app === 'object' && app !== null && typeof (app as { name?: unknown }).name === 'string')
    .map((app) => ({
      id: typeof app.id === 'string' ? app.id : String(app.name),
      name: String(app.name),
      category: typeof app.category === 'string' ? app.category : '',
      path: typeof app.path === 'string' ? app.path : '',
    }));
}

/** An application's kind: its category as the kinds spell it, Other without one. */
export function kindOf(app: Pick<DetectedApp, 'category'>): string {
  const category = app.category.trim();
  if (category === '') return OTHER;
  return APP_KINDS.find((entry) => entry.kind.toLowerCase() === category.toLowerCase())?.kind ?? category;
}

/** A kind's description; an unknown kind reads as Other. */
export function kindDescription(kind: string): string {
  return (APP_KINDS.find((entry) => entry.kind === kind) ?? APP_KINDS[APP_KINDS.length - 1]!).description;
}

export interface AppGroup {
  kind: string;
  description: string;
  apps: DetectedApp[];
}

/** The matching applications (name or kind contains the text) by kind, in the order the kinds first occur. */
export function groupApps(apps: readonly DetectedApp[], search: string): AppGroup[] {
  const needle = search.trim().toLowerCase();
  const groups = new Map<string, AppGroup>();
  for (const app of apps) {
    const kind = kindOf(app);
    if (needle !== '' && !app.name.toLowerCase().includes(needle) && !kind.toLowerCase().includes(needle)) continue;
    const group = groups.get(kind) ?? { kind, description: kindDescription(kind), apps: [] };
    group.apps.push(app);
    groups.set(kind, group);
  }
  return [...groups.values()];
}

export function localAppsBanner(appCount: number, groupCount: number, scanning: boolean): Banner {
  const detail = 'Local app paths and actions stay on this computer. Detection does not grant cloud access.';
  if (appCount > 0) {
    return { tone: 'ready', title: `${appCount} local ${appCount === 1 ? 'app' : 'apps'} detected`, description: `${groupCount} app categories are available for on-device workflows.`, detail };
  }
  if (scanning) return { tone: 'neutral', title: 'Scanning this computer', description: 'Install a supported application or rescan after the app is installed.', detail };
  return { tone: 'attention', title: 'No supported local apps were detected', description: 'Install a supported application or rescan after the app is installed.', detail };
}
