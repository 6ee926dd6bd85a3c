// The rules of the business-pattern cards: type labels and colours, the score bars, the
// confirmation badge and which empty text the interaction count calls for.

export interface BusinessPattern {
  id: string;
  pattern_type: string;
  title: string;
  description: string;
  confidence: number;
  impact_score: number;
  times_confirmed: number;
  suggested_action: string | null;
}

function rec(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function num(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export function patternOf(raw: unknown): BusinessPattern {
  const r = rec(raw);
  const action = text(r.suggested_action);
  return {
    id: text(r.id),
    pattern_type: text(r.pattern_type),
    title: text(r.title),
    description: text(r.description),
    confidence: num(r.confidence, 0),
    impact_score: num(r.impact_score, 0),
    times_confirmed: num(r.times_confirmed, 1),
    suggested_action: action === '' ? null : action,
  };
}

/** A list of patterns from an answer or an event payload; anything else reads as none. */
export function patternsOf(value: unknown): BusinessPattern[] {
  return Array.isArray(value) ? value.map(patternOf) : [];
}

const OTHER_COLOUR = '#888888';

const TYPES: Readonly<Record<string, { label: string; colour: string }>> = {
  timing: { label: 'Timing', colour: 'var(--color-qir-gold)' },
  frequency: { label: 'Frequency', colour: '#22c55e' },
  workflow: { label: 'Workflow', colour: '#3B82F6' },
  correlation: { label: 'Correlation', colour: '#a855f7' },
  general: { label: 'General', colour: OTHER_COLOUR },
};

export function patternType(type: string): { label: string; colour: string } {
  return TYPES[type] ?? { label: type, colour: OTHER_COLOUR };
}

export type ScoreBarTone = 'green' | 'gold' | 'red';

export const SCORE_BAR_COLOURS: Readonly<Record<ScoreBarTone, string>> = {
  green: '#22c55e',
  gold: 'var(--color-qir-gold)',
  red: '#ef4444',
};

/** A 0-to-1 score as a bar: filled to the rounded percentage, coloured by its band. */
export function scoreBar(value: number): { percent: number; tone: ScoreBarTone } {
  const percent = Math.min(100, Math.max(0, Math.round(value * 100)));
  return { percent, tone: value >= 0.7 ? 'green' : value >= 0.4 ? 'gold' : 'red' };
}

export function confirmedBadge(timesConfirmed: number): string | null {
  return timesConfirmed > 1 ? `Confirmed ${timesConfirmed}x` : null;
}

export const RUN_ANALYSIS = 'Run Analysis';
export const NOT_ENOUGH_DATA = 'Not enough interaction data yet. Keep using QIR and patterns will emerge.';
export const NO_PATTERNS = `No patterns detected yet. Click "${RUN_ANALYSIS}" to analyze your interaction history.`;
/** Below this many interactions in 30 days the mining has nothing to work with. */
export const MIN_INTERACTIONS = 10;

export function emptyPatternsText(interactions: number): string {
  return interactions < MIN_INTERACTIONS ? NOT_ENOUGH_DATA : NO_PATTERNS;
}
