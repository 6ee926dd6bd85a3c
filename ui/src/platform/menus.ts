// What the native menus and the window keys ask of the page beyond navigation. The chat
// store installs how a new chat starts; until then a new chat is just the chat route.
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
