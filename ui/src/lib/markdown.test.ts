import { describe, expect, it } from 'vitest';
import { fenceLanguage, isLinkable, markdownBlocks, markdownPlainText } from './markdown';

const tokensOf = (text: string) => markdownBlocks(text).flatMap((block) => block.tokens);

const REPLY = [
  '## Plan',
  '',
  '- one',
  '- two',
  '',
  '1. first',
  '2. second',
  '',
  '> quoted',
  '',
  '| A | B |',
  '|:--|--:|',
  '| 1 | 2 |',
  '',
  '```ts',
  'const x = 1;',
  '```',
  '',
  'See [the docs](https://example.com/docs).',
].join('\n');

describe('chat Markdown', () => {
  it('splits a reply into its top-level blocks, each with its own source', () => {
    expect(markdownBlocks(REPLY).map((block) => block.source)).toEqual([
      '## Plan',
      '- one\n- two',
      '1. first\n2. second',
      '> quoted',
      '| A | B |\n|:--|--:|\n| 1 | 2 |',
      '```ts\nconst x = 1;\n```',
      'See [the docs](https://example.com/docs).',
    ]);
  });

  it('gives each block its own tokens, read with the whole text, so a link defined further down resolves', () => {
    const blocks = markdownBlocks(REPLY);
    expect(blocks.map((block) => block.tokens[0]?.type)).toEqual(['heading_open', 'bullet_list_open', 'ordered_list_open', 'blockquote_open', 'table_open', 'fence', 'paragraph_open']);
    expect(blocks.map((block) => block.tokens.at(-1)?.type)).toEqual(['heading_close', 'bullet_list_close', 'ordered_list_close', 'blockquote_close', 'table_close', 'fence', 'paragraph_close']);
    const [first] = markdownBlocks('See [the docs][docs].\n\nMore text.\n\n[docs]: https://example.com/docs');
    const link = first?.tokens.find((t) => t.type === 'inline')?.children?.find((t) => t.type === 'link_open');
    expect(link?.attrGet('href')).toBe('https://example.com/docs');
  });

  it('a growing reply changes only its last block, so finished blocks keep their source', () => {
    const streamed = REPLY.slice(0, REPLY.indexOf('const x'));
    const before = markdownBlocks(streamed).map((block) => block.source);
    const after = markdownBlocks(REPLY).map((block) => block.source);
    expect(before.slice(0, -1)).toEqual(after.slice(0, before.length - 1));
  });

  it('a table inside a fenced block stays code', () => {
    const tokens = tokensOf('````md\n| A | B |\n|---|---|\n```\n| 1 | 2 |\n````\ndone');
    expect(tokens.some((t) => t.type === 'table_open')).toBe(false);
    expect(tokens.find((t) => t.type === 'fence')?.content).toBe('| A | B |\n|---|---|\n```\n| 1 | 2 |\n');
  });

  it('reads the table alignment and the fence language', () => {
    const tokens = tokensOf('| A | B | C |\n|:--|--:|:-:|\n| 1 | x \\| y |');
    const aligns = tokens.filter((t) => t.type === 'th_open').map((t) => t.attrGet('style'));
    expect(aligns).toEqual(['text-align:left', 'text-align:right', 'text-align:center']);
    expect(fenceLanguage(' python  title="x"')).toBe('python');
    expect(fenceLanguage('')).toBe('');
  });

  it('never lets raw HTML or a script address through', () => {
    const tokens = tokensOf('<script>alert(1)</script>\n\n[x](javascript:alert(1)) [y](file:///etc/passwd) [z](https://ok.example)');
    expect(tokens.some((t) => t.type === 'html_block' || t.type === 'html_inline')).toBe(false);
    const links = (tokens.find((t) => t.type === 'inline' && t.content.includes('[x]'))?.children ?? []).filter((t) => t.type === 'link_open');
    expect(links.map((t) => t.attrGet('href'))).toEqual(['https://ok.example']);
    for (const [url, ok] of [
      ['https://a.example', true],
      ['mailto:me@example.com', true],
      ['javascript:alert(1)', false],
      ['data:text/html,x', false],
      ['/relative', false],
    ] as const) {
      expect(isLinkable(url)).toBe(ok);
    }
  });

  it('turns a reply into plain text for one-line previews', () => {
    expect(markdownPlainText('## Title\n\nSome **bold** and `code` with [a link](https://x.example).')).toBe('Title Some bold and code with a link.');
    expect(markdownPlainText('- a\n- b')).toBe('a b');
  });
});
