// What a store made by a factory needs of the page: the command bridge, whether the page
// runs inside the desktop shell, and a way to show a toast. The page hands over the real ones
// (stores/live.ts), tests a scripted bridge (testing/scriptedBridge.ts); either way a command
// name is one of the back end's, checked when the interface is compiled.
import type { CommandArgs, CommandName, Unlisten } from './bridge';
import type { NewToast } from './notices';

export interface BridgeDeps {
  invoke: <T = unknown>(command: CommandName, args?: CommandArgs) => Promise<T>;
  listen: (event: string, handler: (payload: unknown) => void) => Unlisten;
  /** True inside the desktop shell; false in the browser preview and on a keyless page. */
  inShell: () => boolean;
  toast: (toast: NewToast) => void;
  /**
   * True for a command the back end has not built (it said so, or answered "not available
   * yet" once): stores neither poll it nor show a status derived from it.
   */
  isUnbuilt: (command: CommandName) => boolean;
}

/** The page's one-shot timers; tests hand over fake ones and move time themselves. */
export interface Timers {
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}
