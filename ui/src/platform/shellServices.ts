// The shell's own services as the views use them: file dialogs, opening addresses and
// files, notifications, relaunch and the facts about the application and the system.
// In headless mode the page runs in an ordinary browser, whose file input yields no path:
// the back end then refuses its dialogs and the page asks with its own path picker.
import { BridgeError, shell } from './bridge';
import { requestPath, type FileFilter, type FolderEntry } from './pathPicker';

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
  defaultPath?: string;
  title?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: FileFilter[];
  title?: string;
}

export interface MessageDialogOptions {
  title?: string;
  message: string;
  kind?: 'info' | 'warning' | 'error';
  buttons?: 'ok' | 'ok_cancel' | 'yes_no';
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  mode: 'window' | 'headless';
}

export interface OsInfo {
  name: string;
  version: string;
  arch: string;
  family: string;
  locale: string;
  hostname: string;
  exe_extension: string;
}

export interface FolderListing {
  path: string;
  parent: string | null;
  entries: FolderEntry[];
}

let appInfoOnce: Promise<AppInfo> | null = null;

/** The application's identity and whether it runs with a window or headless (asked once). */
export function appInfo(): Promise<AppInfo> {
  appInfoOnce ??= shell<AppInfo>('app.info').catch((error: unknown) => {
    appInfoOnce = null;
    throw error;
  });
  return appInfoOnce;
}

export function osInfo(): Promise<OsInfo> {
  return shell<OsInfo>('os.info');
}

export function listFolder(path?: string): Promise<FolderListing> {
  return shell<FolderListing>('fs.list', path === undefined ? {} : { path });
}

async function headless(): Promise<boolean> {
  try {
    return (await appInfo()).mode === 'headless';
  } catch {
    return false;
  }
}

/** A dialog refused because the back end runs without a window. */
function refusedForHeadless(error: unknown): boolean {
  return error instanceof BridgeError && error.status === 400;
}

/** Copies the options, so a caller changing its object during the dialog changes nothing. */
function frozen<T extends object>(options: T): Readonly<T> {
  return Object.freeze(structuredClone(options));
}

/** The file-open dialog: the chosen path, the paths when `multiple`, or null when cancelled. */
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const args = frozen(options);
  if (!(await headless())) {
    try {
      return await shell<string | string[] | null>('dialog.open', { ...args });
    } catch (error) {
      if (!refusedForHeadless(error) || !(await headless())) throw error;
    }
  }
  const picked = await requestPath({ purpose: args.directory ? 'folder' : 'open', options: args });
  if (picked === null) return null;
  return args.multiple ? [picked] : picked;
}

/** The file-save dialog: the chosen path, or null when cancelled. */
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const args = frozen(options);
  if (!(await headless())) {
    try {
      return await shell<string | null>('dialog.save', { ...args });
    } catch (error) {
      if (!refusedForHeadless(error) || !(await headless())) throw error;
    }
  }
  return requestPath({ purpose: 'save', options: args });
}

/** A message box; true when the first (confirming) button was chosen. */
export async function messageDialog(options: MessageDialogOptions): Promise<boolean> {
  const args = frozen(options);
  if (!(await headless())) {
    try {
      return await shell<boolean>('dialog.message', { ...args });
    } catch (error) {
      if (!refusedForHeadless(error) || !(await headless())) throw error;
    }
  }
  // Without a window the browser's own boxes stand in: a lone "OK" is an alert, a choice a
  // confirmation.
  const text = args.title ? `${args.title}\n\n${args.message}` : args.message;
  if ((args.buttons ?? 'ok') === 'ok') {
    window.alert(text);
    return true;
  }
  return window.confirm(text);
}

/** Opens an address in the default (or the named) application; the shell refuses anything but mailto:, tel:, http: and https:. */
export async function openUrl(url: string, withApp?: string): Promise<void> {
  await shell<unknown>('opener.open_url', withApp === undefined ? { url } : { url, with: withApp });
}

export async function openPath(path: string, withApp?: string): Promise<void> {
  await shell<unknown>('opener.open_path', withApp === undefined ? { path } : { path, with: withApp });
}

export async function sendNotification(title: string, body?: string): Promise<void> {
  await shell<unknown>('notification.send', body === undefined ? { title } : { title, body });
}

/** Starts the application again (after an update was installed). */
export async function relaunch(): Promise<void> {
  await shell<unknown>('process.restart');
}

export async function exitApp(code = 0): Promise<void> {
  await shell<unknown>('process.exit', { code });
}
