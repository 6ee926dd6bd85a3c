import { describe, expect, it } from 'vitest';
import { defaultReplacement, pairingStateOf, type PairedPhone, type PairingOffer } from './phonePairing';

const phone = (fingerprint: string, label = fingerprint): PairedPhone => ({ fingerprint, label, paired_at: '2026-01-02T03:04:05Z' });
const offer = (fingerprint: string, extra: Partial<PairingOffer> = {}): PairingOffer => ({ id: `o-${fingerprint}`, fingerprint, label: 'New phone', ...extra });

describe('the phone a new pairing replaces by default', () => {
  it.each<[string, PairingOffer, PairedPhone[], string | null]>([
    ['no phone paired', offer('new'), [], null],
    ['one other phone', offer('new'), [phone('old')], 'old'],
    ['an upgrade of the one paired phone', offer('old', { upgrade: true }), [phone('old')], null],
    ['an upgrade beside one other phone', offer('mine', { upgrade: true }), [phone('mine'), phone('other')], null],
    ['two other phones', offer('new'), [phone('a'), phone('b')], null],
    ['the same phone pairing again beside one other', offer('same'), [phone('same'), phone('other')], 'other'],
    ['the same phone pairing again alone', offer('same'), [phone('same')], null],
  ])('%s', (_, candidate, paired, expected) => {
    expect(defaultReplacement(candidate, paired)).toBe(expected);
  });
});

describe('reading phone_pairing_state', () => {
  it('keeps the shown state for an empty answer and reads a missing flag as readable', () => {
    expect(pairingStateOf(null)).toBeNull();
    expect(pairingStateOf('x')).toBeNull();
    expect(pairingStateOf({ paired: [phone('a')] })).toEqual({ offers: [], paired: [phone('a')], readable: true });
    expect(pairingStateOf({ offers: [], paired: [], readable: false })?.readable).toBe(false);
  });
});
