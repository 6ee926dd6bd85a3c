import { describe, expect, it } from 'vitest';
import { checkDue, MINUTE_MS, nextDelay, SUCCESS_INTERVAL_MS } from './updateSchedule';

describe('the update schedule', () => {
  it('backs off 15, 30, 60 minutes after failures, up to six hours, and returns to six hours after a success', () => {
    expect([1, 2, 3, 4, 5, 6, 10].map((n) => nextDelay(n) / MINUTE_MS)).toEqual([15, 30, 60, 120, 240, 360, 360]);
    expect(nextDelay(0)).toBe(SUCCESS_INTERVAL_MS);
  });

  it('a tick after the computer slept checks at once', () => {
    const due = 10 * 60 * MINUTE_MS;
    expect(checkDue(MINUTE_MS, due, 0)).toBe(false);
    expect(checkDue(8 * 60 * MINUTE_MS, due, 0)).toBe(true);
    expect(checkDue(due, due, due - MINUTE_MS)).toBe(true);
  });
});
