// Plain phrases about skill packs that the chat answers itself, without an engine. Parsing is
// strict on purpose: a sentence that only mentions a pack in passing ("create a qir pack that
// tracks invoices and bills") goes to the engine instead of being acted on.

export interface PackSummary {
  id: string;
  name: string;
  procedure_count?: number;
}

export interface PackPhraseDeps {
  inShell: boolean;
  fetchPacks: () => Promise<PackSummary[]>;
  /** The pinned ids as the back end keeps them (read first when they are not known yet). */
  pinnedIds: () => Promise<string[]>;
  pin: (id: string) => Promise<boolean>;
  unpin: (id: string) => Promise<boolean>;
  unpinAll: () => Promise<boolean>;
  exportPack: (id: string) => Promise<boolean>;
  createPack: (name: string) => Promise<{ id?: string } | null>;
  /** A single pack file's name and procedures, or how many packs a bundle brought. */
  importPack: () => Promise<{ kind: 'pack'; name: string; procedureCount: number } | { kind: 'bundle'; count: number } | null>;
}

const CONNECTING = new Set(['that', 'which', 'because', 'then', 'when', 'with', 'so', 'and', 'to', 'including', 'please']);
const SMALL = new Set([
  'a', 'an', 'the', 'my', 'our', 'your', 'this', 'these', 'those', 'it', 'them', 'in', 'into', 'from', 'of', 'on', 'onto', 'at', 'for', 'everything', 'all', 'everyone',
]);
const TRAILING = /[.?!,;:…]+$/;
const PACK_WORDS = String.raw`(?:qir|skill)\s+pack`;

function stripName(raw: string): { name: string; quoted: boolean } {
  let name = raw.trim().replace(TRAILING, '').trim();
  const quotedMatch = /^["'“‘](.*)["'”’]$/.exec(name);
  if (quotedMatch) return { name: (quotedMatch[1] ?? '').trim(), quoted: true };
  return { name, quoted: false };
}

function wordsOf(name: string): string[] {
  return name.toLowerCase().split(/\s+/).filter((w) => w !== '');
}

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export interface NameTarget {
  verb: 'pin' | 'unpin' | 'export';
  name: string;
  exactOnly: boolean;
}

/** Parses "pin the seo qir pack", "export qir pack called: Foo", ...; null when it is not such a phrase. */
export function parseNamedPhrase(input: string): NameTarget | null {
  const textLine = input.trim();
  if (textLine.length > 200 || textLine.includes('\n')) return null;
  const cleaned = textLine.replace(TRAILING, '');
  const verbs = String.raw`(pin|load|unpin|unload|export)`;
  const owner = String.raw`(?:(?:my|the)\s+)?`;
  const first = new RegExp(String.raw`^${verbs}\s+${owner}${PACK_WORDS}\s+(?:(?:called|named)\s*:?\s*)?(.+)$`, 'i').exec(cleaned);
  const second = first ? null : new RegExp(String.raw`^${verbs}\s+${owner}(.+?)\s+${PACK_WORDS}$`, 'i').exec(cleaned);
  const match = first ?? second;
  if (!match) return null;
  const verbWord = (match[1] ?? '').toLowerCase();
  const verb = verbWord === 'pin' || verbWord === 'load' ? 'pin' : verbWord === 'export' ? 'export' : 'unpin';
  const { name, quoted } = stripName(match[2] ?? '');
  if (name === '') return null;
  if (quoted) return name.length <= 60 ? { verb, name, exactOnly: false } : null;
  const lower = name.toLowerCase();
  if (lower === 'called' || lower === 'named') return null;
  if (/[.;!?,"'“”‘’]/.test(name)) return null;
  const words = wordsOf(name);
  if (words.length > 5) return null;
  const exactOnly = words.some((w) => CONNECTING.has(w) || SMALL.has(w));
  return { verb, name, exactOnly };
}

export function findPack(packs: readonly PackSummary[], name: string, exactOnly: boolean): PackSummary | null {
  const lower = name.toLowerCase();
  const exact = packs.find((p) => p.name.toLowerCase() === lower || p.id.toLowerCase() === lower);
  if (exact) return exact;
  if (exactOnly || lower.length < 3) return null;
  const partial = packs.filter((p) => p.name.toLowerCase().includes(lower) || p.id.toLowerCase().includes(lower));
  return partial.length === 1 ? (partial[0] ?? null) : null;
}

/** The name of a "create qir pack for X" phrase, or null when it is not one (or not acceptable). */
export function parseCreate(input: string): { name: string; tooLong: boolean } | null {
  const textLine = input.trim();
  if (textLine.length > 200 || textLine.includes('\n')) return null;
  const match = new RegExp(String.raw`^create\s+(?:an?\s+)?(?:new\s+)?${PACK_WORDS}\s+(?:(?:called|named|for)\s*:?\s*)?(.+)$`, 'i').exec(textLine);
  if (!match) return null;
  const { name, quoted } = stripName(match[1] ?? '');
  if (name === '') return null;
  if (quoted) return name.length <= 60 ? { name, tooLong: false } : { name, tooLong: true };
  const lower = name.toLowerCase();
  if (lower === 'called' || lower === 'named' || lower === 'for') return null;
  const words = wordsOf(name);
  if (words.some((w) => CONNECTING.has(w)) || /[.;!?,]/.test(name) || words.length > 5) return null;
  if (name.length > 60) return null;
  return { name, tooLong: false };
}

export async function interpretPackPhrase(input: string, deps: PackPhraseDeps): Promise<string | null> {
  const named = parseNamedPhrase(input);
  if (named) {
    const packs = await deps.fetchPacks();
    const pack = findPack(packs, named.name, named.exactOnly);
    if (pack) {
      const pinned = (await deps.pinnedIds()).includes(pack.id);
      if (named.verb === 'pin') {
        if (pinned) return `${pack.name} QIR pack is already pinned.`;
        return (await deps.pin(pack.id))
          ? `Pinned ${pack.name} QIR pack. It will always be active alongside auto-selected packs.`
          : `Could not pin ${pack.name} QIR pack. Nothing was changed.`;
      }
      if (named.verb === 'unpin') {
        if (!pinned) return `${pack.name} is not currently pinned.`;
        return (await deps.unpin(pack.id)) ? `Unpinned ${pack.name} QIR pack.` : `Could not unpin ${pack.name} QIR pack. Nothing was changed.`;
      }
      try {
        return (await deps.exportPack(pack.id)) ? `Exported ${pack.name} QIR pack.` : 'Export cancelled.';
      } catch (error) {
        const message = (error instanceof Error ? error.message : String(error)).replace(/[.\s]+$/, '');
        return `Not exported: ${message}.`;
      }
    }
    return null;
  }

  const lower = input.trim().toLowerCase();
  if (/^(?:unload(?: all)?|clear|unpin(?: all)?) skills?$/.test(lower)) {
    const count = (await deps.pinnedIds()).length;
    if (count === 0) return 'No QIR packs are currently pinned.';
    if (!(await deps.unpinAll())) return null;
    return `Unpinned all ${plural(count, 'QIR pack', 'QIR packs')}. QIR will still auto-select packs based on your messages.`;
  }

  const create = parseCreate(input);
  if (create) {
    if (create.tooLong) {
      return `Not created: a pack name can be at most 60 characters, and that one is ${create.name.length}. Use a short name, for example "create QIR pack for invoices".`;
    }
    if (!deps.inShell) return 'Creating QIR packs needs the desktop app.';
    let answer: { id?: string } | null;
    try {
      answer = await deps.createPack(create.name);
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      const tail = /already exists/i.test(message)
        ? 'Choose a different name.'
        : /empty slug/i.test(message)
          ? 'Nothing was changed. Use a name with letters or numbers.'
          : 'A partly created pack may remain: check Settings > QIR Packs.';
      return `Not created: ${message}. ${tail}`;
    }
    if (answer && typeof answer.id === 'string' && answer.id !== '') {
      await deps.fetchPacks();
      return `Created the QIR pack "${create.name}". It is empty (no procedures yet). You can add to it under Settings > QIR Packs.`;
    }
    return 'Not created: QIR did not confirm the new pack. Check Settings > QIR Packs before trying again.';
  }

  if (/^what skills? (?:are )?(?:loaded|pinned)$/.test(lower)) {
    const pinned = await deps.pinnedIds();
    if (pinned.length === 0) return 'No QIR packs are pinned. QIR auto-selects relevant packs based on your messages.';
    const packs = await deps.fetchPacks();
    const names = pinned.map((id) => packs.find((p) => p.id === id)?.name ?? id);
    return `Pinned packs (always active): ${names.join(', ')}\nQIR also auto-selects additional packs based on your messages.`;
  }

  if (/^list (?:my )?(?:(?:skill|qir) )?packs?$/.test(lower) || /^show (?:my )?(?:skills?|qir packs?)$/.test(lower)) {
    const packs = await deps.fetchPacks();
    if (packs.length === 0) return 'No QIR packs available.';
    const pinned = new Set(await deps.pinnedIds());
    const lines = packs.map(
      (p) => `${p.name} (${plural(p.procedure_count ?? 0, 'procedure', 'procedures')})${pinned.has(p.id) ? ' [pinned]' : ''}`,
    );
    return `Available QIR packs:\n${lines.join('\n')}`;
  }

  if (/^import (?:a )?(?:(?:skill|qir) )?pack$/.test(lower)) {
    const imported = await deps.importPack();
    if (!imported) return 'Import cancelled.';
    if (imported.kind === 'bundle') {
      return imported.count === 0 ? 'No QIR packs were found in that bundle.' : `Imported ${plural(imported.count, 'QIR pack', 'QIR packs')} from the bundle.`;
    }
    return `Imported ${imported.name} QIR pack with ${plural(imported.procedureCount, 'procedure', 'procedures')}.`;
  }
  return null;
}
