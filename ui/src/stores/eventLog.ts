// The back end's window events as they arrive, newest first, plus the stream's state.
import { create } from 'zustand';
import { listen, onConnection, type ConnectionState } from '../bridge';

export const WATCHED_EVENTS = ['qir-notice', 'store://change', 'menu-nav', 'menu-action'] as const;
const KEPT = 50;

export interface LoggedEvent {
  seq: number;
  name: string;
  payload: string;
}

interface EventLogState {
  entries: LoggedEvent[];
  connection: ConnectionState;
  /** Subscribes to the watched events; returns the function that stops it. */
  start: () => () => void;
}

export const useEventLog = create<EventLogState>()((set) => {
  let seq = 0;
  return {
    entries: [],
    connection: 'idle',
    start: () => {
      const stops = WATCHED_EVENTS.map((name) =>
        listen<unknown>(name, (payload) => {
          seq += 1;
          const entry = { seq, name, payload: JSON.stringify(payload) ?? 'undefined' };
          set((state) => ({ entries: [entry, ...state.entries].slice(0, KEPT) }));
        }),
      );
      stops.push(onConnection((connection) => set({ connection })));
      return () => {
        for (const stop of stops) stop();
      };
    },
  };
});
