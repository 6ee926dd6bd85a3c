import { describe, expect, it } from 'vitest';
import { changeStatus, diffLineKind, diffLines, relativeCommitTime } from './gitView';

const NOW = Date.parse('2026-03-10T12:00:00.000Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe('a commit time', () => {
  it.each([
    [0, 'just now'],
    [59 * S, 'just now'],
    [M, '1m ago'],
    [59 * M + 59 * S, '59m ago'],
    [H, '1h ago'],
    [23 * H + 59 * M, '23h ago'],
    [D, '1d ago'],
    [29 * D + 23 * H, '29d ago'],
  ])('%d ms ago reads %s', (age, text) => {
    expect(relativeCommitTime(ago(age), NOW)).toBe(text);
  });

  it('30 days and more shows the local date', () => {
    const at = ago(30 * D);
    expect(relativeCommitTime(at, NOW, 'en-GB')).toBe(new Date(at).toLocaleDateString('en-GB'));
  });

  it('a date from a clock ahead of ours is "just now", an unreadable one stays as it is', () => {
    expect(relativeCommitTime(new Date(NOW + 5 * M).toISOString(), NOW)).toBe('just now');
    expect(relativeCommitTime('yesterday', NOW)).toBe('yesterday');
  });
});

describe('patch lines', () => {
  it.each([
    ['+++ b/src/app.ts', 'meta'],
    ['--- a/src/app.ts', 'meta'],
    ['+added', 'add'],
    ['+', 'add'],
    ['-removed', 'remove'],
    ['@@ -1,3 +1,4 @@ fn', 'hunk'],
    ['diff --git a/x b/x', 'meta'],
    ['index 83db48f..bf269f4 100644', 'meta'],
    [' context', 'context'],
    ['', 'context'],
  ] as const)('%j is %s', (line, kind) => {
    expect(diffLineKind(line)).toBe(kind);
  });

  it('an empty line keeps one space, and the final newline is no line of its own', () => {
    expect(diffLines('@@ -1 +1 @@\n-a\n\n+b\n')).toEqual([
      { kind: 'hunk', text: '@@ -1 +1 @@' },
      { kind: 'remove', text: '-a' },
      { kind: 'context', text: ' ' },
      { kind: 'add', text: '+b' },
    ]);
  });

  it('statuses the badges do not know read as modified', () => {
    expect(['renamed', 'untracked', 'copied', undefined].map(changeStatus)).toEqual(['renamed', 'untracked', 'modified', 'modified']);
  });
});
