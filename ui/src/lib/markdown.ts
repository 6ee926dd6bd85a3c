// Chat text as CommonMark with GitHub's tables, strikethrough and bare links, read by
// markdown-it with raw HTML switched off: a reply can format itself but never inject markup.
//
// A reply is split into its top-level blocks (a paragraph, a list, a table, a fence...). While
// a reply streams only its last block is still changing, so the view renders each block on its
// own and keeps the finished ones as they are: the text never re-flows from raw to formatted.
// Each text is read once; its blocks carry their share of the tokens.
import MarkdownIt from 'markdown-it';
import type { Token } from 'markdown-it';

export type { Token };

const reader = new MarkdownIt('default', { html: false, linkify: true, typographer: false });

// Only addresses the shell's opener will open are links; anything else stays text.
const LINKABLE = /^(https?:\/\/\w|mailto:\w|tel:\w)/i;

reader.validateLink = (url: string): boolean => LINKABLE.test(url.trim());

/** Whether an address may be shown as a link (and handed to the shell's opener). */
export function isLinkable(url: string): boolean {
  return LINKABLE.test(url.trim());
}

/** One top-level block of a text (a paragraph, a list, a table, a fence...): its source and its tokens. */
export interface MarkdownBlock {
  source: string;
  tokens: Token[];
}

/**
 * The top-level blocks of a text, in order, from one reading of the whole text (so a link
 * whose address is defined in another block still resolves).
 */
export function markdownBlocks(source: string): MarkdownBlock[] {
  const lines = source.split('\n');
  const blocks: MarkdownBlock[] = [];
  let current: MarkdownBlock | null = null;
  for (const token of reader.parse(source, {})) {
    if (token.level === 0 && token.nesting !== -1) {
      const [start, end] = token.map ?? [0, 0];
      current = { source: lines.slice(start, end).join('\n').replace(/\n+$/, ''), tokens: [] };
      blocks.push(current);
    }
    current?.tokens.push(token);
  }
  return blocks;
}

/** The fence's language: the first word of its info string, or ''. */
export function fenceLanguage(info: string): string {
  return info.trim().split(/\s+/)[0] ?? '';
}

function inlinePlain(tokens: Token[] | null): string {
  let out = '';
  for (const token of tokens ?? []) {
    if (token.type === 'text' || token.type === 'code_inline') out += token.content;
    else if (token.type === 'softbreak' || token.type === 'hardbreak') out += ' ';
    else if (token.type === 'image') out += inlinePlain(token.children);
  }
  return out;
}

/**
 * The text as a person reads it, without its markup: for one-line previews (the conversation
 * map, the snapshot, the rail's search) where formatting would only show as stray signs.
 */
export function markdownPlainText(source: string): string {
  const parts: string[] = [];
  for (const token of reader.parse(source, {})) {
    if (token.type === 'inline') parts.push(inlinePlain(token.children));
    else if (token.type === 'fence' || token.type === 'code_block') parts.push(token.content.trimEnd());
  }
  return parts.filter((part) => part !== '').join(' ');
}
