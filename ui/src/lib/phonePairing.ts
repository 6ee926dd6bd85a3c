// The paired phones and pending pairing offers as phone_pairing_state answers them, and the
// phone a new one replaces unless the user chooses otherwise.

export interface PairingOffer {
  id: string;
  fingerprint: string;
  label: string;
  pairing_code?: string | null;
  upgrade?: boolean;
  confirmed?: boolean;
}

export interface PairedPhone {
  fingerprint: string;
  label: string;
  paired_at?: string;
  e2e?: { state: 'active' | 'waiting' | 'none' | string; rotated_at?: number | null } | null;
}

export interface PairingState {
  offers: PairingOffer[];
  paired: PairedPhone[];
  readable: boolean;
}

export const EMPTY_PAIRING: PairingState = { offers: [], paired: [], readable: true };

/** A reply that says something replaces the state; anything else keeps what is shown. */
export function pairingStateOf(answer: unknown): PairingState | null {
  if (answer === null || typeof answer !== 'object') return null;
  const record = answer as Partial<PairingState>;
  return {
    offers: Array.isArray(record.offers) ? record.offers : [],
    paired: Array.isArray(record.paired) ? record.paired : [],
    readable: record.readable !== false,
  };
}

/**
 * The phone a new pairing replaces by default: none for an upgrade; otherwise the one paired
 * phone whose fingerprint differs from the offer's, when there is exactly one.
 */
export function defaultReplacement(offer: PairingOffer, paired: readonly PairedPhone[]): string | null {
  if (offer.upgrade === true) return null;
  const others = paired.filter((phone) => phone.fingerprint !== offer.fingerprint);
  return others.length === 1 ? others[0]!.fingerprint : null;
}

/** A local date for a date text or Unix seconds; null when it is not a valid date. */
export function localDate(value: string | number | null | undefined): string | null {
  if (value === null || value === undefined || value === '') return null;
  const date = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date.toLocaleDateString();
}
