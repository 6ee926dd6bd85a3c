import { describe, expect, it } from 'vitest';
import { interpretPackPhrase, parseCreate, parseNamedPhrase, type PackPhraseDeps, type PackSummary } from './packPhrases';

function deps(packs: PackSummary[], pinned: string[] = []): PackPhraseDeps & { pinned: string[]; created: string[] } {
  const state = { pinned: [...pinned], created: [] as string[] };
  return {
    created: state.created,
    get pinned() {
      return state.pinned;
    },
    inShell: true,
    fetchPacks: async () => packs,
    pinnedIds: async () => state.pinned,
    pin: async (id) => {
      if (state.pinned.length >= 5) return false;
      state.pinned = [...state.pinned, id];
      return true;
    },
    unpin: async (id) => {
      state.pinned = state.pinned.filter((p) => p !== id);
      return true;
    },
    unpinAll: async () => {
      state.pinned = [];
      return true;
    },
    exportPack: async () => true,
    createPack: async (name) => {
      state.created.push(name);
      return { id: name.toLowerCase() };
    },
    importPack: async () => null,
  };
}

const SEO: PackSummary[] = [
  { id: 'seo', name: 'SEO', procedure_count: 1 },
  { id: 'seo-snapshot', name: 'SEO Snapshot', procedure_count: 2 },
];

describe('pack phrases', () => {
  it('pins the pack named exactly, not the one that merely contains the name', async () => {
    const d = deps(SEO);
    expect(await interpretPackPhrase('pin the seo qir pack', d)).toBe('Pinned SEO QIR pack. It will always be active alongside auto-selected packs.');
    expect(d.pinned).toEqual(['seo']);
    expect(await interpretPackPhrase('pin the seo qir pack', d)).toBe('SEO QIR pack is already pinned.');
  });

  it('a sentence without the words qir pack goes to the engine', async () => {
    expect(await interpretPackPhrase('pin seo', deps(SEO))).toBeNull();
    expect(parseNamedPhrase('please pin seo for me')).toBeNull();
  });

  it('a sixth pin refused by the back end changes nothing', async () => {
    const d = deps([...SEO, { id: 'x', name: 'Extra' }], ['a', 'b', 'c', 'd', 'e']);
    expect(await interpretPackPhrase('load skill pack Extra', d)).toBe('Could not pin Extra QIR pack. Nothing was changed.');
    expect(d.pinned).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  const creates: [string, string | null][] = [
    ['create a qir pack for invoices', 'invoices'],
    ['Create new skill pack called "Client onboarding."', 'Client onboarding.'],
    ['create a qir pack that tracks invoices and bills', null],
    ['create qir pack for a, b', null],
    ['create qir pack called', null],
  ];
  it.each(creates)('%j creates %j', (text, name) => {
    expect(parseCreate(text)?.name ?? null).toBe(name);
  });

  it('creates through the back end and answers what it did', async () => {
    const d = deps([]);
    expect(await interpretPackPhrase('create a qir pack for invoices', d)).toBe(
      'Created the QIR pack "invoices". It is empty (no procedures yet). You can add to it under Settings > QIR Packs.',
    );
    expect(d.created).toEqual(['invoices']);
    const refused = { ...d, createPack: async () => Promise.reject(new Error('a pack named invoices already exists')) };
    expect(await interpretPackPhrase('create a qir pack for invoices', refused)).toBe(
      'Not created: a pack named invoices already exists. Choose a different name.',
    );
  });

  it('lists packs with their procedures and pins, and unpins them all', async () => {
    const d = deps(SEO, ['seo-snapshot']);
    expect(await interpretPackPhrase('list my qir packs', d)).toBe('Available QIR packs:\nSEO (1 procedure)\nSEO Snapshot (2 procedures) [pinned]');
    expect(await interpretPackPhrase('what skills are pinned', d)).toBe(
      'Pinned packs (always active): SEO Snapshot\nQIR also auto-selects additional packs based on your messages.',
    );
    expect(await interpretPackPhrase('unpin all skills', d)).toBe('Unpinned all 1 QIR pack. QIR will still auto-select packs based on your messages.');
    expect(await interpretPackPhrase('unpin all skills', d)).toBe('No QIR packs are currently pinned.');
  });
});
