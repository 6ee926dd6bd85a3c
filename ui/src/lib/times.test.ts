import { describe, expect, it } from 'vitest';
import { ageText, readTime, shortDate, wholeDaysBefore } from './times';

describe('reading the back end\'s times', () => {
  it.each([
    ['2025-03-05 23:30:00', Date.UTC(2025, 2, 5, 23, 30)],
    ['2025-03-05T23:30:00', Date.UTC(2025, 2, 5, 23, 30)],
    ['2025-03-05T23:30:00.250+00:00', Date.UTC(2025, 2, 5, 23, 30, 0, 250)],
    ['2025-03-06T08:30:00+09:00', Date.UTC(2025, 2, 5, 23, 30)],
    ['2025-03-05T23:30:00Z', Date.UTC(2025, 2, 5, 23, 30)],
    ['2025-03-05', Date.UTC(2025, 2, 5)],
    ['2025-02-30 10:00:00', null],
    ['yesterday', null],
    ['', null],
    [null, null],
    [1741217400000, null],
  ])('%j reads as %j', (text, expected) => {
    expect(readTime(text)).toBe(expected);
  });

  it('a database time is UTC wherever the page runs', () => {
    expect(shortDate('2025-03-05 23:30:00', 'Asia/Tokyo')).toBe('Mar 6');
    expect(shortDate('2025-03-05 23:30:00', 'America/Los_Angeles')).toBe('Mar 5');
    expect(shortDate('2025-03-05T23:30:00+00:00', 'UTC')).toBe('Mar 5');
    expect(shortDate('not a time')).toBe('—');
  });

  it('counts whole days up to a moment, never below zero', () => {
    const opened = Date.UTC(2025, 2, 10, 12, 0);
    expect(wholeDaysBefore('2025-03-09 00:00:00', opened)).toBe(1); // 36 hours
    expect(wholeDaysBefore('2025-03-09 12:00:01', opened)).toBe(0);
    expect(wholeDaysBefore('2025-03-11 12:00:00', opened)).toBe(0);
    expect(wholeDaysBefore('garbage', opened)).toBeNull();
  });
});

describe('ages', () => {
  const now = Date.UTC(2025, 2, 10, 12, 0, 0);
  it.each([
    ['2025-03-10 11:59:30', 'just now'],
    ['2025-03-10 12:00:30', 'just now'], // a clock a little ahead reads as now, not as a negative age
    ['2025-03-10 11:59:00', '1m ago'],
    ['2025-03-10 11:00:01', '59m ago'],
    ['2025-03-10T11:00:00Z', '1h ago'],
    ['2025-03-09 12:00:01', '23h ago'],
    ['2025-03-09 12:00:00', '1d ago'],
    ['2025-02-28T12:00:00+00:00', '10d ago'],
    ['', null],
    ['soon', null],
  ])('%j is %j', (text, expected) => {
    expect(ageText(text, now)).toBe(expected);
  });
});
