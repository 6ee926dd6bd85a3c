import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  BUNDLE_SCHEMA,
  classifyKind,
  exportFileName,
  importedText,
  isSupportedMemoryFile,
  LINES_EXCLUDED,
  looksLikeCredential,
  mergePreview,
  MIGRATION_PROMPT,
  NOT_A_BUNDLE,
  NOTHING_FOUND,
  parseMemoryImport,
  previewBundle,
  TOO_LARGE,
} from './memoryImport';

// The back end's memory test reads the same table: the two credential tests agree case for case.
const CASES: { text: string; credential: boolean; why?: string }[] = JSON.parse(
  readFileSync(new URL('../../../tests/conversation/credential-cases.json', import.meta.url), 'utf8'),
);
const secret = (why: string) => {
  const found = CASES.find((c) => c.why === why);
  if (!found) throw new Error(`no case "${why}" in the shared table`);
  return found.text;
};
const PEM = secret('an ed25519 key written by openssl genpkey');
const PROJECT_KEY = secret('a project key in its published shape').split(' ')[1]!;
const GITHUB_TOKEN = secret("a classic GitHub token's shape");
const GOOGLE_KEY = secret("a Google API key's shape").split(' ').at(-1)!;

describe('the credential test', () => {
  it.each(CASES.map((c) => [c.why ?? c.text, c.text, c.credential] as const))('%s', (_, text, credential) => {
    expect(looksLikeCredential(text)).toBe(credential);
  });
});

describe('kinds', () => {
  it.each([
    ['## Preferences and communication style', 'preference'],
    ['Working style', 'preference'],
    ['Dislikes', 'preference'],
    ['## Work and business', 'business'],
    ['## Active projects and responsibilities', 'business'],
    ['Career', 'business'],
    ['## Identity and background', 'fact'],
    ['', 'fact'],
  ])('%j is a %s', (text, kind) => {
    expect(classifyKind(text)).toBe(kind);
  });
});

describe('a pasted summary', () => {
  it('reads a heading and a bulleted statement into one item of that kind, without the bullet', () => {
    const parsed = parseMemoryImport('## Preferences and communication style\n- Prefers short answers in British English\n', 'claude');
    expect(parsed).toEqual({ source: 'claude', items: [{ kind: 'preference', content: 'Prefers short answers in British English' }], warnings: [] });
  });

  it.each([
    ['- 7 chars', []],
    ['- abcdefg', []],
    ['- abcdefgh', ['abcdefgh']],
    ['* starred statement', ['starred statement']],
    ['• dotted statement', ['dotted statement']],
    ['12. numbered statement', ['numbered statement']],
    ['3) parenthesised one', ['parenthesised one']],
    ['#hashtag-led statement', ['hashtag-led statement']],
    ['```\nfenced but readable\n```', ['fenced but readable']],
  ])('%j gives %j', (text, contents) => {
    expect(parseMemoryImport(text, 'other').items.map((item) => item.content)).toEqual(contents);
  });

  it('keeps one of two statements that differ only in spacing or case', () => {
    const parsed = parseMemoryImport('- Runs a small design studio\n-   runs a  SMALL design\tstudio\n- Runs a small design studio!', 'chatgpt');
    expect(parsed.items.map((item) => item.content)).toEqual(['Runs a small design studio', 'Runs a small design studio!']);
  });

  it('leaves out lines with real secret shapes and warns once', () => {
    const text = [
      '## Tools and workflows',
      '- Uses VS Code and GitHub every day',
      `- OpenAI key ${PROJECT_KEY}`,
      `- ${GITHUB_TOKEN}`,
      `- maps ${GOOGLE_KEY}`,
      '- password: hunter2hunter2',
      '- Deploys from the main branch on Fridays',
    ].join('\r\n');
    const parsed = parseMemoryImport(text, 'chatgpt');
    expect(parsed.items.map((item) => item.content)).toEqual(['Uses VS Code and GitHub every day', 'Deploys from the main branch on Fridays']);
    expect(parsed.warnings).toEqual([LINES_EXCLUDED]);
  });

  it('leaves out every line of a pasted private key, not only its first', () => {
    const parsed = parseMemoryImport(`- Keeps backups offsite\n${PEM}\n- Works from Lisbon in winter`, 'other');
    expect(parsed.items.map((item) => item.content)).toEqual(['Keeps backups offsite', 'Works from Lisbon in winter']);
    expect(parsed.warnings).toEqual([LINES_EXCLUDED]);
    // Bulleted, the key's lines still stay out.
    const bulleted = PEM.split('\n').map((line) => `- ${line}`).join('\n');
    expect(parseMemoryImport(bulleted, 'other').items).toEqual([]);
  });

  it('stops at 500 items', () => {
    const text = Array.from({ length: 600 }, (_, i) => `- statement number ${i}`).join('\n');
    const parsed = parseMemoryImport(text, 'other');
    expect(parsed.items).toHaveLength(500);
    expect(parsed.items.at(-1)?.content).toBe('statement number 499');
  });

  it('says when nothing usable was found', () => {
    expect(parseMemoryImport('# Only a heading\n\n- short', 'other').warnings).toEqual([NOTHING_FOUND]);
  });

  it('cuts a statement to 2000 characters', () => {
    expect(parseMemoryImport(`- ${'a'.repeat(2500)}`, 'other').items[0]?.content).toHaveLength(2000);
  });
});

describe('JSON', () => {
  const bundle = (memories: unknown[], extra: Record<string, unknown> = {}) =>
    JSON.stringify({ schema: BUNDLE_SCHEMA, exported_at: '2026-01-01T00:00:00Z', source: 'qir', memories, ...extra });

  it('reads a bundle of 600 memories as 500 items and counts the excluded ones', () => {
    const memories = Array.from({ length: 600 }, (_, i) => ({ kind: i % 2 ? 'preference' : 'business', content: `  memory ${i}  ` }));
    memories[3] = { kind: 'fact', content: 'wifi password: correct-horse' };
    memories[7] = { kind: 'fact', content: PEM };
    const parsed = parseMemoryImport(bundle(memories), 'chatgpt');
    expect(parsed.items).toHaveLength(500);
    expect(parsed.items[0]).toEqual({ kind: 'business', content: 'memory 0' });
    expect(parsed.items[1]).toEqual({ kind: 'preference', content: 'memory 1' });
    expect(parsed.items.some((item) => item.content.includes('password'))).toBe(false);
    expect(parsed.warnings).toEqual(['2 items that looked like credentials were excluded.']);
    expect(parsed.source).toBe('qir');
  });

  it('names one excluded item in the singular, drops empty and non-text contents, and takes the chosen source when the bundle has none', () => {
    const parsed = parseMemoryImport(bundle([{ content: 'password= x' }, { content: '   ' }, { content: 42 }, 'loose', { content: 'kept one' }], { source: 7 }), 'gemini');
    expect(parsed).toMatchObject({ source: 'gemini', items: [{ kind: 'fact', content: 'kept one' }], warnings: ['1 item that looked like credentials were excluded.'] });
  });

  it('cuts the profile to size and leaves out fields that look like credentials', () => {
    const profile = {
      summary: 's'.repeat(5000),
      experience: `Ten years in ops; api_key=${PROJECT_KEY}`,
      jobPreferences: 42,
      location: 'Lisbon',
      skills: ['Rust', 7, GITHUB_TOKEN, ...Array.from({ length: 120 }, (_, i) => `skill ${i}`)],
    };
    const parsed = parseMemoryImport(bundle([], { profile }), 'other');
    expect(parsed.profile?.summary).toHaveLength(4000);
    expect(parsed.profile).not.toHaveProperty('experience');
    expect(parsed.profile).not.toHaveProperty('jobPreferences');
    expect(parsed.profile?.location).toBe('Lisbon');
    expect(parsed.profile?.skills?.[0]).toBe('Rust');
    expect(parsed.profile?.skills).not.toContain(GITHUB_TOKEN);
    expect(parsed.profile?.skills).toHaveLength(99); // the first 100 text entries, less the token
    expect(parsed.warnings).toEqual(["The profile's experience looked like a credential, so it was left out.", '1 profile skill that looked like credentials was left out.']);
  });

  it('reads JSON that is not a bundle line by line, with a warning', () => {
    const parsed = parseMemoryImport('[\n"Likes long walks on the beach",\n"short"\n]', 'other');
    expect(parsed.warnings[0]).toBe(NOT_A_BUNDLE);
    expect(parsed.items.map((item) => item.content)).toEqual(['"Likes long walks on the beach",']);
  });

  it('refuses a text over 5,000,000 characters', () => {
    expect(() => parseMemoryImport('x'.repeat(5_000_001), 'other')).toThrow(TOO_LARGE);
    expect(() => parseMemoryImport('x'.repeat(5_000_000), 'other')).not.toThrow();
  });
});

describe('the section\'s words', () => {
  it.each([
    [1, 0, 'QIR learned 1 memory.'],
    [3, 0, 'QIR learned 3 memories.'],
    [0, 1, 'QIR learned 0 memories; 1 duplicate or invalid item was skipped.'],
    [2, 5, 'QIR learned 2 memories; 5 duplicate or invalid items were skipped.'],
  ])('%i added, %i skipped: %s', (added, skipped, text) => {
    expect(importedText(added, skipped)).toBe(text);
  });

  it('names the export by its UTC day', () => {
    expect(exportFileName(new Date('2026-03-04T23:30:00-05:00'))).toBe('qir-memory-2026-03-05.json');
  });

  it('the browser preview\'s download is a bundle that reads back as itself', () => {
    const items = [
      { kind: 'business' as const, content: 'Runs a bakery' },
      { kind: 'preference' as const, content: 'Prefers short answers' },
    ];
    const profile = { summary: '', skills: ['Baking'], experience: '', jobPreferences: '', location: 'Porto' };
    const text = previewBundle(items, profile, new Date('2026-03-04T10:00:00Z'));
    expect(JSON.parse(text)).toMatchObject({ schema: BUNDLE_SCHEMA, exported_at: '2026-03-04T10:00:00.000Z', source: 'qir', profile });
    expect(parseMemoryImport(text, 'chatgpt')).toEqual({ source: 'qir', profile, items, warnings: [] });
  });

  it('takes only json, md and txt files', () => {
    expect(['a.JSON', 'b.md', 'c.Txt', 'd.pdf', 'json'].map(isSupportedMemoryFile)).toEqual([true, true, true, false, false]);
  });

  it('merges into the preview list by trimmed, lower-cased text', () => {
    const merged = mergePreview([{ kind: 'fact', content: 'Lives in Porto' }], [
      { kind: 'fact', content: ' lives in porto ' },
      { kind: 'business', content: 'Runs a bakery' },
      { kind: 'business', content: 'runs a bakery' },
    ]);
    expect(merged).toEqual({ list: [{ kind: 'fact', content: 'Lives in Porto' }, { kind: 'business', content: 'Runs a bakery' }], added: 1, skipped: 2 });
  });

  it('writes the migration prompt with its seven headings between blank lines', () => {
    const lines = MIGRATION_PROMPT.split('\n');
    expect(lines[0]).toBe('Create a portable memory summary for QIR Desktop from what you know about me.');
    expect(lines[1]).toBe('');
    expect(lines.filter((line) => line.startsWith('## '))).toHaveLength(7);
    expect(lines.at(-2)).toBe('');
    expect(lines.at(-1)).toMatch(/^Include only durable information/);
    expect(parseMemoryImport(MIGRATION_PROMPT, 'other').items.every((item) => !item.content.startsWith('#'))).toBe(true);
  });
});
