// Copies for the Diagnostics tab: the text goes to the system clipboard and a toast says so;
// a refused clipboard is reported, never silently worked around, since what the user pastes
// into a ticket must be what the tab showed.
import { toast } from '../../stores/toasts';

const COPIED_MS = 2500;
const REFUSED_MS = 5000;

/** Copies `text`; `what` names it in the toast ("Bundle path", "Bug report"). True when copied. */
export async function copyToClipboard(text: string, what: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    const reason = error instanceof Error ? error.message : String(error);
    toast(`Could not copy ${what.toLowerCase()}: ${reason}`, 'error', REFUSED_MS);
    return false;
  }
  toast(`${what} copied to clipboard`, 'success', COPIED_MS);
  return true;
}
