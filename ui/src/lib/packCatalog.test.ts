import { describe, expect, it } from 'vitest';
import {
  catalogSections,
  categoryCounts,
  displayCategory,
  headerActions,
  offersCreateForm,
  packDetails,
  packMatches,
  packTypeLabel,
  PAGE_SIZE,
  pinnedNote,
  resultsLine,
  reviewSummary,
  sortPacks,
  type CatalogPack,
  type CatalogView,
} from './packCatalog';

const pack = (id: string, extra: Partial<CatalogPack> = {}): CatalogPack => ({ id, name: id, ...extra });
const view = (extra: Partial<CatalogView> = {}): CatalogView => ({ query: '', category: null, sort: 'recommended', pageSize: PAGE_SIZE, ...extra });
const ids = (packs: readonly CatalogPack[]) => packs.map((p) => p.id);

describe('display category', () => {
  const cases: [string, Partial<CatalogPack> & { id: string }, string][] = [
    ['its own category', { id: 'x', category: 'Finance', tags: ['react'] }, 'Finance'],
    ['a blank category is read from elsewhere', { id: 'x', category: '   ', tags: ['Docker'] }, 'DevOps & Infra'],
    ["the maker's prefix", { id: 'torvan-briefing', tags: ['python'] }, 'Torvan'],
    ['the first matching tag group, in lower case', { id: 'x', tags: ['SEO', 'Python'] }, 'Development'],
    ['a framework tag', { id: 'x', tags: ['nextjs'] }, 'Frameworks'],
    ['the id when no tag matches', { id: 'css-polish', tags: ['misc'] }, 'Design & Frontend'],
    ['"ai-" in the id', { id: 'ai-helper' }, 'AI & ML'],
    ['"ai" without its hyphen is not enough', { id: 'email-digest' }, 'Other'],
    ['an ecommerce id', { id: 'shop-ecommerce' }, 'Business'],
    ['nothing at all', { id: 'misc' }, 'Other'],
  ];
  it.each(cases)('%s', (_what, input, expected) => {
    expect(displayCategory(input)).toBe(expected);
  });

  it('type labels, "skill" for none, the type itself for one without a label', () => {
    expect([packTypeLabel('operator'), packTypeLabel(null), packTypeLabel(''), packTypeLabel('executable')]).toEqual(['Operator', 'Skill', 'Skill', 'Executable']);
  });
});

describe('the filter', () => {
  const seo = pack('seo-audit', { name: 'SEO Audit', description: 'Rank fixes by impact', tags: ['Marketing'] });
  const cases: [string, string | null, string, boolean][] = [
    ['empty query, no category', null, '', true],
    ['blank query is no query', null, '   ', true],
    ['name, any case, trimmed', null, '  seo AUD ', true],
    ['description', null, 'impact', true],
    ['a tag', null, 'marketing', true],
    ['the shown category', null, 'business', true],
    ['nothing', null, 'kubernetes', false],
    ['its category', 'Business', '', true],
    ['another category', 'Other', '', false],
    ['category and query both must pass', 'Business', 'kubernetes', false],
  ];
  it.each(cases)('%s', (_what, category, query, passes) => {
    expect(packMatches(seo, category, query)).toBe(passes);
  });
});

describe('sorting', () => {
  const packs = [
    pack('zeta', { name: 'Zeta', updated_at: '2026-01-02T00:00:00Z' }),
    pack('client-switcher', { name: 'Client Switcher', updated_at: 'soon' }),
    pack('alpha', { name: 'Alpha', updated_at: 'not a date' }),
    pack('business-ops', { name: 'Business Ops', updated_at: '2025-05-01T00:00:00Z' }),
    pack('mid', { name: 'Mid', updated_at: '2026-03-01T00:00:00Z' }),
  ];
  it.each([
    ['recommended', ['business-ops', 'client-switcher', 'alpha', 'mid', 'zeta']],
    // Unparsable dates count as 0: last, by name among themselves.
    ['updated', ['mid', 'zeta', 'business-ops', 'alpha', 'client-switcher']],
    ['name', ['alpha', 'business-ops', 'client-switcher', 'mid', 'zeta']],
  ] as const)('%s', (sort, expected) => {
    expect(ids(sortPacks(packs, sort))).toEqual(expected);
    expect(ids(packs)[0]).toBe('zeta');
  });
});

describe('sections', () => {
  const packs = [pack('business-ops', { name: 'Business Ops', tags: ['business'] }), pack('notes', { name: 'Notes' }), pack('agent-orchestration', { name: 'Agent Orchestration' })];

  it('a recommended pack that is not pinned is a suggestion, and a search moves it into the matching packs', () => {
    const plain = catalogSections(packs, [], view());
    expect([ids(plain.suggested), ids(plain.main), plain.filtering]).toEqual([['agent-orchestration', 'business-ops'], ['notes'], false]);
    const searched = catalogSections(packs, [], view({ query: 'business' }));
    expect([ids(searched.suggested), ids(searched.main), searched.filtering, searched.matching]).toEqual([[], ['business-ops'], true, 1]);
    const byCategory = catalogSections(packs, [], view({ category: 'Business' }));
    expect([ids(byCategory.suggested), ids(byCategory.main)]).toEqual([[], ['business-ops']]);
  });

  it('a pinned recommended pack is only under pinned', () => {
    const sections = catalogSections(packs, ['business-ops'], view());
    expect([ids(sections.pinned), ids(sections.suggested), ids(sections.main)]).toEqual([['business-ops'], ['agent-orchestration'], ['notes']]);
  });

  it('another sort than recommended suggests nothing', () => {
    const sections = catalogSections(packs, [], view({ sort: 'name' }));
    expect([ids(sections.suggested), ids(sections.main)]).toEqual([[], ['agent-orchestration', 'business-ops', 'notes']]);
  });

  it('40 packs show 18, then 36, then 40', () => {
    const forty = Array.from({ length: 40 }, (_, i) => pack(`p${String(i).padStart(2, '0')}`));
    const pages = [PAGE_SIZE, 2 * PAGE_SIZE, 3 * PAGE_SIZE].map((pageSize) => catalogSections(forty, [], view({ pageSize })));
    expect(pages.map((page) => [page.shown.length, page.more])).toEqual([
      [18, 18],
      [36, 4],
      [40, 0],
    ]);
    expect(pages[0]?.main.length).toBe(40);
  });

  it('nothing matching while filtering counts 0', () => {
    expect(catalogSections(packs, ['notes'], view({ query: 'zzz' })).matching).toBe(0);
  });
});

describe('categories', () => {
  it('the fixed order for those present, then the rest alphabetically, each with its count; a blank category is "Other"', () => {
    const packs = [
      pack('a', { category: 'Zoology' }),
      pack('b', { tags: ['testing'] }),
      pack('c', { category: '' }),
      pack('d', { tags: ['ml'] }),
      pack('e', { category: 'Accounting' }),
      pack('torvan-f'),
      pack('g', { tags: ['llm'] }),
      pack('h', { tags: ['react'] }),
    ];
    expect(categoryCounts(packs)).toEqual([
      { category: 'AI & ML', count: 2 },
      { category: 'Torvan', count: 1 },
      { category: 'Quality & Security', count: 1 },
      { category: 'Accounting', count: 1 },
      { category: 'Frameworks', count: 1 },
      { category: 'Other', count: 1 },
      { category: 'Zoology', count: 1 },
    ]);
  });
});

describe('the header, the create form and the pins outside the desktop app', () => {
  it('outside the app the three actions are disabled with their hover text, no create form, pins stay in the preview', () => {
    expect(headerActions('preview', null).map((a) => [a.label, a.disabled, a.hover])).toEqual([
      ['Check for updates', true, 'Available in the installed desktop app'],
      ['Import folder', true, 'Available in the installed desktop app'],
      ['Import', true, 'Available in the installed desktop app'],
    ]);
    expect(offersCreateForm('preview')).toBe(false);
    expect(pinnedNote('preview')).toBe('Pin changes stay in this local preview');
  });

  it('inside the app each has its own hover; while one runs it says so and none can start', () => {
    expect(headerActions('native', null).map((a) => [a.label, a.disabled, a.hover])).toEqual([
      ['Check for updates', false, 'Sync the installed catalogue'],
      ['Import folder', false, 'Import a folder of QIR Packs'],
      ['Import', false, 'Import an QIR Pack'],
    ]);
    expect(headerActions('native', 'sync').map((a) => [a.label, a.disabled])).toEqual([
      ['Checking', true],
      ['Import folder', true],
      ['Import', true],
    ]);
    expect(headerActions('native', 'import')[2]?.label).toBe('Importing');
    expect([offersCreateForm('native'), pinnedNote('native')]).toEqual([true, null]);
  });

  it('the results line', () => {
    expect([resultsLine(true, 1, 'native'), resultsLine(true, 0, 'native'), resultsLine(false, 5, 'native'), resultsLine(false, 5, 'preview')]).toEqual([
      '1 result',
      '0 results',
      'Installed on this device',
      'Local preview catalogue',
    ]);
  });
});

describe('the details panel', () => {
  it('fills what a pack lacks', () => {
    const rows = packDetails(pack('x', { procedure_count: 2 }), () => 'never');
    expect(rows.map((row) => `${row.label}: ${row.value}`)).toEqual([
      'Type: Skill',
      'Version: Not specified',
      'Updated: Not specified',
      'Contents: 2 procedures, 0 context files',
      'Requires: No MCP servers',
      'Author: QIR',
    ]);
    const full = packDetails(pack('y', { version: '1.2.0', author: 'Ada', updated_at: '2026-02-03T04:05:06Z', required_mcp_servers: ['shell', 'git'], pack_type: 'knowledge' }), (t) => new Date(t).toISOString());
    expect(full.map((row) => row.value)).toEqual(['Knowledge', '1.2.0', '2026-02-03T04:05:06.000Z', '0 procedures, 0 context files', 'shell, git', 'Ada']);
  });
});

describe('the review summary', () => {
  it('cuts a 2,500-character context file at 2,000 and says so; counts and the byline', () => {
    const summary = reviewSummary({
      manifest: { name: 'Big', version: '2.0.0', tags: ['a', 'b', 'c', 'd'], description: 'Lots of context' },
      procedures: [],
      commands: [{}],
      context_files: [
        { filename: 'notes.md', content: 'x'.repeat(2500) },
        { filename: 'short.md', content: 'é'.repeat(2000) },
      ],
    });
    expect(summary.byline).toBe('v2.0.0 by Unknown');
    expect(summary.tags).toEqual(['a', 'b', 'c']);
    expect(summary.counts).toEqual(['0 procedures', '1 command', '2 context files — will be injected into AI prompts']);
    expect(summary.injectsContext).toBe(true);
    expect(summary.contextFiles.map((f) => [f.title, f.preview.length, f.truncated])).toEqual([
      ['notes.md (2500 chars)', 2000, true],
      ['short.md (2000 chars)', 2000, false],
    ]);
  });

  it('characters, not UTF-16 units: an emoji is one and is never split', () => {
    const file = reviewSummary({ manifest: {}, context_files: [{ filename: 'e.md', content: `${'a'.repeat(1999)}😀😀` }] }).contextFiles[0];
    expect(file?.title).toBe('e.md (2001 chars)');
    expect(file?.preview.endsWith('a😀')).toBe(true);
    expect(file?.truncated).toBe(true);
  });

  it('"Uses:" names the distinct, non-empty server ids of the steps; none for steps that name none', () => {
    const summary = reviewSummary({
      manifest: { name: 'Ops', author: 'Ada', version: '1.0.0', required_mcp_servers: ['git'] },
      procedures: [
        { id: 'deploy', name: 'Deploy', trigger: 'ship it', steps: [{ server_id: 'git' }, { server_id: '' }, { server_id: 'shell' }, { server_id: 'git' }, {}] },
        { id: 'note', trigger: 'note', steps: [{ server_id: null }] },
      ],
    });
    expect(summary.byline).toBe('v1.0.0 by Ada');
    expect(summary.counts).toEqual(['2 procedures', '0 commands', '0 context files']);
    expect(summary.injectsContext).toBe(false);
    expect(summary.requires).toEqual(['git']);
    expect(summary.procedures).toEqual([
      { name: 'Deploy', line: '5 steps — trigger: "ship it"', uses: 'Uses: git, shell' },
      { name: 'note', line: '1 steps — trigger: "note"', uses: null },
    ]);
  });
});
