// When the next silent update check is due: six hours after a success, and after failures
// 15 minutes doubled per further failure, never more than six hours.
export const MINUTE_MS = 60_000;
export const SUCCESS_INTERVAL_MS = 6 * 60 * MINUTE_MS;
export const TICK_MS = MINUTE_MS;
/** A tick this late after the previous one means the computer slept. */
export const SLEEP_GAP_MS = 6 * MINUTE_MS;

export function nextDelay(failures: number): number {
  if (failures <= 0) return SUCCESS_INTERVAL_MS;
  return Math.min(15 * MINUTE_MS * 2 ** (failures - 1), SUCCESS_INTERVAL_MS);
}

/** Whether a tick at `now` runs the check. */
export function checkDue(now: number, dueAt: number, previousTick: number): boolean {
  return now >= dueAt || now - previousTick > SLEEP_GAP_MS;
}
