// What the native menus and the window keys ask of the page. The chat store installs how a new
// chat starts; until then a new chat is just the chat route.
import { listen, type Unlisten } from './bridge';

let newChatHandler: () => void = () => {};

export function setNewChatHandler(handler: () => void): void {
  newChatHandler = handler;
}

/** Clears the active conversation and starts a new one (the caller then goes to "/"). */
export function startNewChat(): void {
  newChatHandler();
}

let lastMenuEventAt = Number.NEGATIVE_INFINITY;

/** Stamps the time of a native menu event; the key handler leaves the same key alone right after. */
export function stampMenuEvent(now: number = Date.now()): void {
  lastMenuEventAt = now;
}

export function lastMenuEvent(): number {
  return lastMenuEventAt;
}

/** Calls `handler` with the path a native menu item goes to. */
export function onMenuNavigation(handler: (path: string) => void): Unlisten {
  return listen<unknown>('menu-nav', (path) => {
    stampMenuEvent();
    if (typeof path === 'string') handler(path);
  });
}

/** Calls `handler` with the action a native menu item asks for ("new-chat", "help-context"). */
export function onMenuAction(handler: (action: unknown) => void): Unlisten {
  return listen<unknown>('menu-action', (action) => {
    stampMenuEvent();
    handler(action);
  });
}
