// The one reader of the times the back end sends: RFC 3339 texts, and the database's own
// "YYYY-MM-DD HH:MM:SS", which is UTC (a browser would read that form as local time).

const DATABASE_FORM = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(\.\d+)?$/;
const RFC_3339 = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Milliseconds since the epoch, or null for a text that is no time. */
export function readTime(text: unknown): number | null {
  if (typeof text !== 'string') return null;
  const value = text.trim();
  const plain = DATABASE_FORM.exec(value);
  if (plain) {
    const [, y, mo, d, h, mi, s, fraction] = plain;
    const ms = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), fraction ? Math.floor(Number(fraction) * 1000) : 0);
    return sameFields(ms, Number(y), Number(mo), Number(d)) ? ms : null;
  }
  const day = DATE_ONLY.exec(value);
  if (day) {
    const ms = Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
    return sameFields(ms, Number(day[1]), Number(day[2]), Number(day[3])) ? ms : null;
  }
  if (!RFC_3339.test(value)) return null;
  const ms = Date.parse(value.replace(' ', 'T'));
  return Number.isFinite(ms) ? ms : null;
}

// Date.UTC rolls "2025-02-30" over into March; such a text is no date.
function sameFields(ms: number, year: number, month: number, day: number): boolean {
  const date = new Date(ms);
  return date.getUTCFullYear() === year && date.getUTCMonth() === month - 1 && date.getUTCDate() === day;
}

export const NO_TIME = '—';

const formats = new Map<string, Intl.DateTimeFormat>();

/** The short month and day in US English ("Mar 5") in the page's time zone (or `timeZone`), or "—". */
export function shortDate(text: unknown, timeZone?: string): string {
  const ms = readTime(text);
  if (ms === null) return NO_TIME;
  const key = timeZone ?? '';
  let format = formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', timeZone });
    formats.set(key, format);
  }
  return format.format(ms);
}

const DAY_MS = 86_400_000;

/** Whole days from `text` to `since` (negative ages count as 0); null for an unreadable time. */
export function wholeDaysBefore(text: unknown, since: number): number | null {
  const ms = readTime(text);
  if (ms === null) return null;
  return Math.max(0, Math.floor((since - ms) / DAY_MS));
}

const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;

/** How long ago a time was: "just now" under a minute, then "{n}m ago", "{n}h ago", "{n}d ago"; null when unreadable. */
export function ageText(text: unknown, now: number): string | null {
  const ms = readTime(text);
  if (ms === null) return null;
  const age = Math.max(0, now - ms);
  if (age < MINUTE_MS) return 'just now';
  if (age < HOUR_MS) return `${Math.floor(age / MINUTE_MS)}m ago`;
  if (age < DAY_MS) return `${Math.floor(age / HOUR_MS)}h ago`;
  return `${Math.floor(age / DAY_MS)}d ago`;
}
