import { describe, expect, it } from 'vitest';
import { spokenDecision } from './voicePhrases';

describe('what a spoken reply decides', () => {
  const waiting = [
    { id: 'phone-only', approveOnPhone: true },
    { id: 'first-here', approveOnPhone: false },
    { id: 'second-here', approveOnPhone: false },
  ];

  it.each([
    ['a yes approves the oldest request this computer may approve', 'Yes, do it!', waiting, { kind: 'approve', id: 'first-here' }],
    ['a yes with only the phone\'s requests approves none', 'okay', [waiting[0]], { kind: 'approve', id: null }],
    ['a no rejects them all', 'reject all', waiting, { kind: 'reject' }],
    ['a yes with more after it is no approval', 'yes maybe later', waiting, null],
    ['anything else decides nothing', 'what is the weather', waiting, null],
    ['with nothing waiting a yes decides nothing', 'yes', [], null],
  ])('%s', (_name, spoken, requests, decision) => {
    expect(spokenDecision(spoken, requests as typeof waiting)).toEqual(decision);
  });
});
