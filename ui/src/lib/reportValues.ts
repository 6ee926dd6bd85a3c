// How the analytics view reads and writes the admin side's reports: the payload inside a
// reply, money and other values as text, field labels, and the "_formatted" siblings that the
// admin side sends beside a raw value to show instead of it.

type Json = unknown;

function isRecord(value: Json): value is Record<string, Json> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** A report's payload: its `output`, else its `result`, else its `data`, else the report itself. */
export function unwrapReport(report: Json): Json {
  if (!isRecord(report)) return report;
  for (const key of ['output', 'result', 'data']) {
    const inner = report[key];
    if (inner !== undefined && inner !== null) return inner;
  }
  return report;
}

/** Money: "$1.2k" from 1,000 up, "$999" below (a minus sign leads a negative amount). */
export function money(value: number): string {
  if (!Number.isFinite(value)) return '—';
  const sign = value < 0 ? '-' : '';
  const amount = Math.abs(value);
  if (amount >= 1000) return `${sign}$${(amount / 1000).toFixed(1)}k`;
  return `${sign}$${Math.round(amount)}`;
}

/** An amount on a money axis, in thousands with "k". */
export function moneyAxis(value: number): string {
  return `$${Math.round(value / 100) / 10}k`;
}

const ISO_DATE_TIME = /^\d{4}-\d{2}-\d{2}T/;

/**
 * A value in a generic table or grid: none as "—"; whole numbers of 1,000 and more with local
 * digit grouping; fractions with at most two decimals; an ISO date-time as a local date and
 * time; anything else as text.
 */
export function formatValue(value: Json, locale?: string): string {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return String(value);
    if (Number.isInteger(value)) return Math.abs(value) >= 1000 ? value.toLocaleString(locale) : String(value);
    return value.toLocaleString(locale, { maximumFractionDigits: 2 });
  }
  if (typeof value === 'string') {
    if (ISO_DATE_TIME.test(value)) {
      const at = Date.parse(value);
      if (Number.isFinite(at)) return new Date(at).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
    }
    return value;
  }
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

const FORMATTED = '_formatted';

/** A field's label: the key with underscores as spaces (a "_formatted" sibling under its value's name). */
export function fieldLabel(key: string): string {
  const name = key.endsWith(FORMATTED) && key.length > FORMATTED.length ? key.slice(0, -FORMATTED.length) : key;
  return name.replaceAll('_', ' ');
}

/** The record's keys that show: a key whose "_formatted" sibling exists gives way to it. */
export function shownKeys(record: Record<string, Json>): string[] {
  return Object.keys(record).filter((key) => !(`${key}${FORMATTED}` in record));
}

/** A plain value: neither a list nor a record. */
export function isPlain(value: Json): boolean {
  return value === null || typeof value !== 'object';
}

export type PayloadShape =
  | { kind: 'text'; text: string }
  | { kind: 'table'; rows: Record<string, Json>[]; columns: string[] }
  | { kind: 'chips'; values: Json[] }
  | { kind: 'record'; plain: [string, Json][]; records: [string, Record<string, Json>][]; lists: [string, Json[]][] }
  | { kind: 'json'; value: Json };

/**
 * How the generic renderer draws a payload: a text preformatted, a list of records as a table
 * (columns from the first record), a list of plain values as chips, a record as its plain
 * fields, then its nested records, then its nested lists; anything else as JSON.
 */
export function payloadShape(payload: Json): PayloadShape {
  if (typeof payload === 'string') return { kind: 'text', text: payload };
  if (Array.isArray(payload)) {
    const first = payload[0];
    if (isRecord(first)) return { kind: 'table', rows: payload.filter(isRecord), columns: shownKeys(first) };
    if (payload.every(isPlain)) return { kind: 'chips', values: payload };
    return { kind: 'json', value: payload };
  }
  if (isRecord(payload)) {
    const plain: [string, Json][] = [];
    const records: [string, Record<string, Json>][] = [];
    const lists: [string, Json[]][] = [];
    for (const key of shownKeys(payload)) {
      const value = payload[key];
      if (Array.isArray(value)) lists.push([key, value]);
      else if (isRecord(value)) records.push([key, value]);
      else plain.push([key, value]);
    }
    return { kind: 'record', plain, records, lists };
  }
  return { kind: 'json', value: payload };
}

/** A table cell: a nested list joined with ", ", a nested record as JSON, else the value. */
export function cellText(value: Json, locale?: string): string {
  if (Array.isArray(value)) return value.map((item) => (isPlain(item) ? formatValue(item, locale) : JSON.stringify(item))).join(', ');
  if (isRecord(value)) return JSON.stringify(value);
  return formatValue(value, locale);
}

/** Whether an analytics reply is kept for its tab: a record with at least one key (or a list with an entry). */
export function isKeptReport(reply: Json): boolean {
  if (Array.isArray(reply)) return reply.length > 0;
  return isRecord(reply) && Object.keys(reply).length > 0;
}
