// The line format of the help articles: one block per line, each line trimmed. An empty line is
// a spacer, "• " opens a bullet, digits with a full stop and white space open a numbered item,
// anything else is a paragraph; a paragraph that is one strong run is a section heading.
import { inlinePieces, type InlinePiece } from './inlineText';

export type ArticleBlock =
  | { kind: 'spacer' }
  | { kind: 'bullet'; pieces: InlinePiece[] }
  | { kind: 'numbered'; number: string; pieces: InlinePiece[] }
  | { kind: 'paragraph'; pieces: InlinePiece[]; heading: boolean };

const NUMBERED = /^(\d+)\.\s+(.*)$/;
const BULLET = '• ';

function blockOf(raw: string): ArticleBlock {
  const line = raw.trim();
  if (line === '') return { kind: 'spacer' };
  if (line.startsWith(BULLET)) return { kind: 'bullet', pieces: inlinePieces(line.slice(BULLET.length)) };
  const numbered = NUMBERED.exec(line);
  if (numbered) return { kind: 'numbered', number: numbered[1] ?? '', pieces: inlinePieces(numbered[2] ?? '') };
  const pieces = inlinePieces(line);
  const heading = pieces.length === 1 && pieces[0]?.kind === 'strong';
  return { kind: 'paragraph', pieces, heading };
}

export function articleBlocks(content: string): ArticleBlock[] {
  return content.split('\n').map(blockOf);
}

/** The article's section headings, in order. */
export function sectionHeadings(content: string): string[] {
  return articleBlocks(content).flatMap((block) => (block.kind === 'paragraph' && block.heading ? [block.pieces[0]?.text ?? ''] : []));
}
