// Rules of Kestrum Lite runs that several views share: what the run's models cost, and whether
// a change of the spend cap or the models lets runs spend more than before.

/** US dollars per million input and output tokens of the model aliases Kestrum Lite prices. */
const ALIAS_PRICES: Readonly<Record<string, readonly [number, number]>> = {
  fable: [10, 50],
  opus: [5, 25],
  sonnet: [3, 15],
  haiku: [1, 5],
};

/** [input, output] price of an alias (any letter case); null for any other model name. */
export function modelPrice(alias: string): readonly [number, number] | null {
  return ALIAS_PRICES[alias.toLowerCase()] ?? null;
}

export interface LiteModels {
  heavy: string;
  standard: string;
}

/** What the widening test reads of the Kestrum Lite settings. */
export interface LiteLimits {
  cost_cap_usd: number;
  models: LiteModels;
  default_models: LiteModels;
}

/** A proposed change: a new cap, new models, or both. */
export interface LiteChange {
  cap?: number;
  models?: LiteModels;
}

const ROLES = ['heavy', 'standard'] as const;

/**
 * True when the change lets runs spend more: a higher cap, or for either role a model that is
 * not a priced alias, costs more for input or output, or costs the same under another name.
 * An empty model field stands for that role's default.
 */
export function widensLimits(settings: LiteLimits, change: LiteChange): boolean {
  if (change.cap !== undefined && change.cap > settings.cost_cap_usd) return true;
  if (change.models === undefined) return false;
  for (const role of ROLES) {
    const typed = change.models[role].trim();
    const next = typed === '' ? settings.default_models[role] : typed;
    const current = settings.models[role];
    if (next === current) continue;
    const before = modelPrice(current);
    const after = modelPrice(next);
    if (before === null || after === null) return true;
    if (after[0] > before[0] || after[1] > before[1]) return true;
    if (after[0] === before[0] && after[1] === before[1]) return true;
  }
  return false;
}
