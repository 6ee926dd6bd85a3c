// Where one read stands, so a view tells "nothing there" (an answer) from "could not read" (a
// failure, shown as its sentence) and from "not in this build" (the shared not-available block).
import { errorText } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { isNotAvailableYet } from '../lib/notAvailable';

export type ReadStatus = 'idle' | 'loading' | 'ready' | 'failed' | 'unavailable';

export interface ReadState {
  status: ReadStatus;
  /** The failure's sentence, or the "not available yet" sentence. */
  error: string | null;
}

export const IDLE: ReadState = { status: 'idle', error: null };
export const LOADING: ReadState = { status: 'loading', error: null };
export const READY: ReadState = { status: 'ready', error: null };

export function failedRead(error: unknown): ReadState {
  if (isNotAvailableYet(error)) return { status: 'unavailable', error: errorText(error) };
  return { status: 'failed', error: refusalText(error) };
}
