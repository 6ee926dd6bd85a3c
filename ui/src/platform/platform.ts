// Words and keys that differ by operating system, and the navigation tables that the
// rail, the palette, the menus and the window key handler share.

export type PlatformKind = 'mac' | 'win' | 'linux';

export interface PlatformWords {
  deviceCheck: string;
  deviceCheckPlain: string;
  ownerCheck: string;
  ownerCheckMacPassword: string;
  /** The check as a thing one needs or not ("saving needs no password"). */
  ownerCheckNoun: string;
  secretStore: string;
  secretStoreShort: string;
}

const NBSP = '\u00a0';
const NB_HYPHEN = '\u2011';

export const PLATFORM_WORDS: Readonly<Record<PlatformKind, PlatformWords>> = {
  mac: {
    deviceCheck: 'Touch ID',
    deviceCheckPlain: 'Touch ID',
    ownerCheck: 'Touch ID or your password',
    ownerCheckMacPassword: 'Touch ID or your Mac password',
    ownerCheckNoun: 'Touch ID',
    secretStore: 'OS keychain',
    secretStoreShort: 'keychain',
  },
  win: {
    deviceCheck: `Windows${NBSP}sign${NB_HYPHEN}in`,
    deviceCheckPlain: 'Windows sign-in',
    ownerCheck: 'Windows sign-in',
    ownerCheckMacPassword: 'Windows sign-in',
    ownerCheckNoun: 'Windows sign-in',
    secretStore: 'Windows Credential Manager',
    secretStoreShort: 'Credential Manager',
  },
  // Linux checks the owner with the account password, and keeps secrets in the keyring
  // that the Secret Service offers.
  linux: {
    deviceCheck: 'your password',
    deviceCheckPlain: 'your password',
    ownerCheck: 'your password',
    ownerCheckMacPassword: 'your password',
    ownerCheckNoun: 'password',
    secretStore: 'system keyring',
    secretStoreShort: 'keyring',
  },
};

/** The platform from the browser's platform text. */
export function platformKindOf(reported: string): PlatformKind {
  const text = reported.toLowerCase();
  if (text.includes('mac')) return 'mac';
  if (text.includes('win')) return 'win';
  return 'linux';
}

function reportedPlatform(): string {
  if (typeof navigator === 'undefined') return '';
  const data = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData;
  return data?.platform ?? navigator.platform ?? '';
}

/** The operating system's name where the page names the platform it runs on. */
export const PLATFORM_NAMES: Readonly<Record<PlatformKind, string>> = { mac: 'macOS', win: 'Windows', linux: 'Linux' };

/** Chosen once per page. */
export const PLATFORM: PlatformKind = platformKindOf(reportedPlatform());
export const WORDS: PlatformWords = PLATFORM_WORDS[PLATFORM];

export function acceleratorPrefix(kind: PlatformKind = PLATFORM): string {
  return kind === 'mac' ? '⌘' : 'Ctrl+';
}

/** How the help names the command palette's keys: on macOS it spells out the other systems' keys too. */
export function paletteKeysPhrase(kind: PlatformKind = PLATFORM): string {
  return kind === 'mac' ? '⌘K (Cmd+K on Mac, Ctrl+K on Windows)' : `${acceleratorPrefix(kind)}K`;
}

export interface NavShortcut {
  path: string;
  key: string;
  shift: boolean;
  label: string;
}

export const NAV_SHORTCUTS: readonly NavShortcut[] = [
  { path: '/', key: '1', shift: false, label: '1' },
  { path: '/dashboard', key: '2', shift: false, label: '2' },
  { path: '/code', key: '3', shift: false, label: '3' },
  { path: '/farm', key: '4', shift: false, label: '4' },
  { path: '/jobs', key: '5', shift: false, label: '5' },
  { path: '/automations', key: '6', shift: false, label: '6' },
  { path: '/reports', key: '7', shift: false, label: '7' },
  { path: '/connections', key: '8', shift: false, label: '8' },
  { path: '/leads', key: '9', shift: false, label: '9' },
  { path: '/clients', key: '0', shift: false, label: '0' },
  { path: '/intelligence', key: 'i', shift: true, label: '⇧I' },
  { path: '/settings', key: ',', shift: false, label: ',' },
];

/** The shortcut label of a path, empty when it has none. */
export function shortcutLabel(path: string): string {
  return NAV_SHORTCUTS.find((row) => row.path === path)?.label ?? '';
}

/** The path a Command/Control key press goes to, or null. */
export function shortcutPath(key: string, shift: boolean): string | null {
  const lower = key.toLowerCase();
  return NAV_SHORTCUTS.find((row) => row.key === lower && row.shift === shift)?.path ?? null;
}

const TITLES: Readonly<Record<string, string>> = {
  '/': 'Chat',
  '/dashboard': 'Dashboard',
  '/leads': 'Leads',
  '/clients': 'Clients',
  '/intelligence': 'Intelligence',
  '/automations': 'Automations',
  '/reports': 'Reports',
  '/connections': 'Connections',
  '/help': 'Help',
  '/jobs': 'Mobile Jobs',
  '/code': 'Code',
  '/farm': 'AI Farm',
  '/space': 'QIR Space',
  '/settings': 'Settings',
};

export function viewTitle(path: string): string {
  return TITLES[path] ?? 'QIR';
}

const HELP_TOPICS: readonly (readonly [string, string])[] = [
  ['/dashboard', 'dashboard'],
  ['/connections', 'mcp-overview'],
  ['/settings', 'settings-overview'],
  ['/automations', 'automations-overview'],
  ['/clients', 'clients'],
  ['/leads', 'leads'],
  ['/intelligence', 'intelligence'],
  ['/code', 'code-workspaces'],
  ['/reports', 'reports'],
];

/** The help topic for the page at a path (F1 and the Help menu of the desktop shell). */
export function helpTopicFor(path: string): string {
  return HELP_TOPICS.find(([prefix]) => path.startsWith(prefix))?.[1] ?? 'chat-basics';
}

/** The help topic that the preview menu bar's "Help for This Page" opens. */
export function previewHelpTopic(path: string): string {
  if (path === '/') return 'chat';
  const segment = path.split('/').find((part) => part !== '');
  return segment ?? 'getting-started';
}

/** How long after a native menu event the page leaves the same key alone. */
export const MENU_KEY_WINDOW_MS = 600;

export type KeyIntent = { kind: 'help' } | { kind: 'new-chat' } | { kind: 'navigate'; path: string } | { kind: 'none' };

export interface KeyPress {
  key: string;
  meta: boolean;
  ctrl: boolean;
  shift: boolean;
  /** The focus is in an input or a text area. */
  inTextField: boolean;
}

/** What the window key handler does with one key press. */
export function keyIntent(press: KeyPress, now: number, lastMenuEventAt: number): KeyIntent {
  if (press.key === 'F1') return { kind: 'help' };
  if (!press.meta && !press.ctrl) return { kind: 'none' };
  if (now - lastMenuEventAt < MENU_KEY_WINDOW_MS) return { kind: 'none' };
  const lower = press.key.toLowerCase();
  if (lower === 'n' && !press.shift) return press.inTextField ? { kind: 'none' } : { kind: 'new-chat' };
  if (lower === 'k') return { kind: 'none' };
  const path = shortcutPath(press.key, press.shift);
  return path === null ? { kind: 'none' } : { kind: 'navigate', path };
}
