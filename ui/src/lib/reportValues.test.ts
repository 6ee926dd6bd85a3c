import { describe, expect, it } from 'vitest';
import { cellText, fieldLabel, formatValue, isKeptReport, money, moneyAxis, payloadShape, shownKeys, unwrapReport } from './reportValues';

describe('money', () => {
  it.each([
    [0, '$0'],
    [999, '$999'],
    [999.4, '$999'],
    [1000, '$1.0k'],
    [1250, '$1.3k'],
    [48_200, '$48.2k'],
    [-1500, '-$1.5k'],
    [-20, '-$20'],
  ])('%d is %j', (value, text) => {
    expect(money(value)).toBe(text);
  });

  it('money axes count in thousands', () => {
    expect([moneyAxis(0), moneyAxis(2500), moneyAxis(120_000)]).toEqual(['$0k', '$2.5k', '$120k']);
  });
});

describe('generic values', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [999, '999'],
    [1000, '1,000'],
    [1_234_567, '1,234,567'],
    [-4000, '-4,000'],
    [0.125, '0.13'],
    [2.5, '2.5'],
    [3.14159, '3.14'],
    ['plain text', 'plain text'],
    ['2025-13-45Tnonsense', '2025-13-45Tnonsense'],
    [true, 'true'],
    [{ a: 1 }, '{"a":1}'],
  ])('%j is %j', (value, text) => {
    expect(formatValue(value, 'en-US')).toBe(text);
  });

  it('an ISO date-time reads as a local date and time', () => {
    const at = '2025-03-05T14:30:00Z';
    expect(formatValue(at, 'en-US')).toBe(new Date(at).toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' }));
    expect(formatValue('2025-03-05', 'en-US')).toBe('2025-03-05');
  });

  it('labels keys with spaces, a "_formatted" one under its value\'s name', () => {
    expect([fieldLabel('active_clients'), fieldLabel('mrr_formatted'), fieldLabel('_formatted')]).toEqual(['active clients', 'mrr', ' formatted']);
  });
});

describe('"_formatted" siblings', () => {
  it('hide the raw field in records, tables and grids', () => {
    const report = { mrr: 48200, mrr_formatted: '$48.2k', clients: 12 };
    expect(shownKeys(report)).toEqual(['mrr_formatted', 'clients']);
    const shape = payloadShape(report);
    expect(shape.kind === 'record' && shape.plain).toEqual([
      ['mrr_formatted', '$48.2k'],
      ['clients', 12],
    ]);
    const table = payloadShape([{ plan: 'pro', mrr: 10, mrr_formatted: '$10' }]);
    expect(table.kind === 'table' && table.columns).toEqual(['plan', 'mrr_formatted']);
  });
});

describe('unwrapping a report', () => {
  it.each([
    [{ output: { a: 1 }, result: { b: 2 } }, { a: 1 }],
    [{ result: { b: 2 }, data: { c: 3 } }, { b: 2 }],
    [{ data: [1, 2] }, [1, 2]],
    [{ output: null, data: 'text' }, 'text'],
    [{ mrr: 5 }, { mrr: 5 }],
    ['bare', 'bare'],
    [null, null],
  ])('%j gives %j', (report, payload) => {
    expect(unwrapReport(report)).toEqual(payload);
  });

  it.each([
    [{}, false],
    [null, false],
    [[], false],
    ['', false],
    [{ a: 1 }, true],
    [[{ a: 1 }], true],
  ])('%j is kept: %j', (reply, kept) => {
    expect(isKeptReport(reply)).toBe(kept);
  });
});

describe('the generic renderer\'s shapes', () => {
  it('tells text, tables, chips, records and the rest apart', () => {
    expect(payloadShape('hello').kind).toBe('text');
    expect(payloadShape([{ a: 1 }, { a: 2, b: 3 }])).toEqual({ kind: 'table', rows: [{ a: 1 }, { a: 2, b: 3 }], columns: ['a'] });
    expect(payloadShape(['x', 2, null])).toEqual({ kind: 'chips', values: ['x', 2, null] });
    expect(payloadShape([[1], [2]]).kind).toBe('json');
    expect(payloadShape(42).kind).toBe('json');
    expect(payloadShape({ n: 1, nested: { a: 1 }, list: [1] })).toEqual({ kind: 'record', plain: [['n', 1]], records: [['nested', { a: 1 }]], lists: [['list', [1]]] });
  });

  it('writes table cells: lists joined, records as JSON', () => {
    expect([cellText(['a', 'b', 1000], 'en-US'), cellText({ k: 1 }), cellText(null)]).toEqual(['a, b, 1,000', '{"k":1}', '—']);
  });
});
