// Saving the preferences record: one save in flight at a time, since two sends could finish in
// either order and leave the file older than the screen. Saves run one after another on one
// chain. Changes made meanwhile wait for one more plain save, which reads the record as it is
// when it starts, so each keystroke does not queue a save of its own; a voice key change is a
// save of its own, sent once and never merged.

export const STILL_LOADING = 'Settings are still loading — nothing was saved yet.';
export const SAVE_FAILED = "That change couldn't be saved — it may not survive a restart.";

export type WriteResult = { ok: true } | { ok: false; error: string };

/** What a save does to the stored cloud voice key: stores a typed one, removes it, or leaves it. */
export type SpeechKeyChange = { store: string } | 'remove' | null;

export interface SaveChain {
  /** A plain save: it joins the one waiting to start, else one more is queued. */
  save: () => Promise<WriteResult>;
  /** A save of its own, never merged with another. */
  saveAlone: (speechKey: SpeechKeyChange) => Promise<WriteResult>;
}

/** The chain over `send`, which writes the record as it is when it is called. */
export function createSaveChain(send: (speechKey: SpeechKeyChange) => Promise<WriteResult>): SaveChain {
  let chain: Promise<unknown> = Promise.resolve();
  let inFlight = 0;
  let waiting: Promise<WriteResult> | null = null;

  // With nothing in flight a save starts at once, else after the last one queued.
  function enqueue(run: () => Promise<WriteResult>): Promise<WriteResult> {
    inFlight += 1;
    const next = (inFlight === 1 ? run() : chain.then(run)).finally(() => {
      inFlight -= 1;
    });
    chain = next;
    return next;
  }

  return {
    save: () => {
      if (waiting) return waiting;
      let started = false;
      const next = enqueue(() => {
        started = true;
        waiting = null;
        return send(null);
      });
      if (!started) waiting = next;
      return next;
    },
    saveAlone: (speechKey) => enqueue(() => send(speechKey)),
  };
}
