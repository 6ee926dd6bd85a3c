// Numbered requests: a card that loads data for the active workspace applies only the answer
// to its latest request, so a slow answer for a previous workspace never lands on the next.

export interface LatestRequest {
  /** Starts a request; the number it returns is current until the next `begin`. */
  begin: () => number;
  isLatest: (ticket: number) => boolean;
  /** Runs `load` as a new request and hands its answer to `apply` only if it is still the latest. */
  run: <T>(load: () => Promise<T>, apply: (value: T) => void, fail?: (error: unknown) => void) => Promise<void>;
}

export function latestRequest(): LatestRequest {
  let counter = 0;
  const begin = () => ++counter;
  const isLatest = (ticket: number) => ticket === counter;
  return {
    begin,
    isLatest,
    run: async (load, apply, fail) => {
      const ticket = begin();
      try {
        const value = await load();
        if (isLatest(ticket)) apply(value);
      } catch (error) {
        if (isLatest(ticket)) fail?.(error);
      }
    },
  };
}
