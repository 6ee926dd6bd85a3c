// The router's answer for a command whose body is not built in this version. A view shows
// that state in one shared block, never as a failure toast, and a poll stops on it.
import { errorText } from '../platform/bridge';

const SENTENCE = /^([a-z][a-z0-9_]*) is not available yet\.$/;

/**
 * True when the failure is exactly "<command> is not available yet."; with `command`, only
 * for that command (another command's sentence is an ordinary failure of this call).
 */
export function isNotAvailableYet(error: unknown, command?: string): boolean {
  const match = SENTENCE.exec(errorText(error));
  if (!match) return false;
  return command === undefined || match[1] === command;
}
