// An article's body drawn from its lines as elements (never as HTML text): spacers, gold
// bullets, numbered items, paragraphs, and section headings for paragraphs of one strong run.
import { articleBlocks, type ArticleBlock } from '../../lib/articleLines';
import type { InlinePiece } from '../../lib/inlineText';

function Inline({ pieces }: { pieces: InlinePiece[] }) {
  return (
    <>
      {pieces.map((piece, index) => {
        if (piece.kind === 'code') return <code key={index} className="qir-chat-inline-code">{piece.text}</code>;
        if (piece.kind === 'strong') return <strong key={index}>{piece.text}</strong>;
        if (piece.kind === 'em') return <em key={index}>{piece.text}</em>;
        return <span key={index}>{piece.text}</span>;
      })}
    </>
  );
}

function Heading({ level, text }: { level: 4 | 5; text: string | undefined }) {
  const Tag = level === 4 ? 'h4' : 'h5';
  return (
    <Tag className="pt-1 text-sm font-semibold text-qir-text" data-block="heading">
      {text}
    </Tag>
  );
}

function Block({ block, headingLevel }: { block: ArticleBlock; headingLevel: 4 | 5 }) {
  switch (block.kind) {
    case 'spacer':
      return <div aria-hidden="true" style={{ height: 8 }} data-block="spacer" />;
    case 'bullet':
      return (
        <p className="flex items-start gap-2" data-block="bullet">
          <span aria-hidden="true" className="mt-[0.55em] h-1.5 w-1.5 shrink-0 rounded-full" style={{ background: 'var(--color-qir-gold)' }} />
          <span className="min-w-0">
            <Inline pieces={block.pieces} />
          </span>
        </p>
      );
    case 'numbered':
      return (
        <p className="flex items-start gap-2" data-block="numbered">
          <span className="shrink-0 font-mono text-qir-text-muted">{block.number}.</span>
          <span className="min-w-0">
            <Inline pieces={block.pieces} />
          </span>
        </p>
      );
    case 'paragraph':
      if (block.heading)
        return (
          <Heading level={headingLevel} text={block.pieces[0]?.text} />
        );
      return (
        <p data-block="paragraph">
          <Inline pieces={block.pieces} />
        </p>
      );
  }
}

/** `headingLevel` is the level of the article's section headings, one below its title. */
export function ArticleBody({ content, headingLevel }: { content: string; headingLevel: 4 | 5 }) {
  return (
    <div className="flex flex-col gap-1 text-sm leading-relaxed text-qir-text" data-testid="article-body">
      {articleBlocks(content).map((block, index) => (
        <Block key={index} block={block} headingLevel={headingLevel} />
      ))}
    </div>
  );
}
