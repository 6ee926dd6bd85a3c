import { describe, expect, it } from 'vitest';
import { confirmedBadge, emptyPatternsText, NO_PATTERNS, NOT_ENOUGH_DATA, patternOf, patternType, scoreBar } from './businessPatterns';

describe('pattern cards', () => {
  it.each([
    [0.45, 45, 'gold'],
    [0.7, 70, 'green'],
    [0.4, 40, 'gold'],
    [0.39, 39, 'red'],
    [1.4, 100, 'green'],
  ])('a score of %d fills %d%% in %s', (value, percent, tone) => {
    expect(scoreBar(value)).toEqual({ percent, tone });
  });

  it.each([
    [1, null],
    [0, null],
    [2, 'Confirmed 2x'],
  ])('confirmed %d times: %j', (times, badge) => {
    expect(confirmedBadge(times)).toBe(badge);
  });

  it.each([
    [9, NOT_ENOUGH_DATA],
    [10, NO_PATTERNS],
    [0, NOT_ENOUGH_DATA],
  ])('with %d interactions and no patterns the text is %j', (total, text) => {
    expect(emptyPatternsText(total)).toBe(text);
  });

  it('names the known types and shows any other type as itself', () => {
    expect(patternType('workflow')).toEqual({ label: 'Workflow', colour: '#3B82F6' });
    expect(patternType('seasonal')).toEqual({ label: 'seasonal', colour: '#888888' });
    expect(NO_PATTERNS).toBe('No patterns detected yet. Click "Run Analysis" to analyze your interaction history.');
  });

  it('reads a pattern with missing fields', () => {
    expect(patternOf({ id: 'p', suggested_action: null })).toMatchObject({ id: 'p', times_confirmed: 1, confidence: 0, suggested_action: null });
  });
});
