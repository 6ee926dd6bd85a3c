import { Fragment } from 'react';
import { parseBlocks, parseInline } from '../../lib/richText';

export function InlineText({ text }: { text: string }) {
  return (
    <>
      {parseInline(text).map((piece, index) => {
        if (piece.kind === 'code') return <code key={index} className="qir-chat-inline-code rounded bg-qir-canvas px-1 font-mono text-[0.9em]">{piece.text}</code>;
        if (piece.kind === 'strong') return <strong key={index}>{piece.text}</strong>;
        if (piece.kind === 'em') return <em key={index}>{piece.text}</em>;
        return <Fragment key={index}>{piece.text}</Fragment>;
      })}
    </>
  );
}

/** A chat message's text: paragraphs, fenced code and tables. */
export function RichText({ text }: { text: string }) {
  return (
    <div className="space-y-2 text-sm leading-relaxed text-qir-text">
      {parseBlocks(text).map((block, index) => {
        if (block.kind === 'code') {
          return (
            <pre key={index} className="overflow-x-auto rounded-lg border border-qir-border bg-qir-canvas p-3 font-mono text-xs">
              <code>{block.text}</code>
            </pre>
          );
        }
        if (block.kind === 'table') {
          return (
            <div key={index} className="overflow-x-auto">
              <table className="min-w-full border-collapse text-left text-xs">
                <thead>
                  <tr>
                    {block.header.map((cell, c) => (
                      <th key={c} scope="col" className="border-b border-qir-border px-2 py-1 font-semibold" style={{ textAlign: block.align[c] ?? undefined }}>
                        <InlineText text={cell} />
                      </th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {block.rows.map((row, r) => (
                    <tr key={r}>
                      {row.map((cell, c) => (
                        <td key={c} className="border-b border-qir-border px-2 py-1" style={{ textAlign: block.align[c] ?? undefined }}>
                          <InlineText text={cell} />
                        </td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          );
        }
        return (
          <p key={index} className="whitespace-pre-wrap break-words">
            <InlineText text={block.text.replace(/^\n+|\n+$/g, '')} />
          </p>
        );
      })}
    </div>
  );
}
