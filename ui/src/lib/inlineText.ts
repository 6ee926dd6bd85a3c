// The inline text reading shared by the inline renderer and the help articles: `code`,
// **strong** and *emphasis*, within one line. Marks do not nest: a mark whose inside would hold
// another mark's stars is left as text (the inner one still reads), as is one never closed.

export type InlinePiece = { kind: 'text' | 'code' | 'strong' | 'em'; text: string };

// A star run that touches another star is not a mark's edge, so "**a *b* c**" is no strong run.
const PATTERN = /`([^`\n]+)`|(?<!\*)\*\*([^*\n]+)\*\*(?!\*)|(?<!\*)\*([^*\n]+)\*(?!\*)/g;

export function inlinePieces(text: string): InlinePiece[] {
  const pieces: InlinePiece[] = [];
  let last = 0;
  for (const match of text.matchAll(PATTERN)) {
    const at = match.index ?? 0;
    if (at > last) pieces.push({ kind: 'text', text: text.slice(last, at) });
    if (match[1] !== undefined) pieces.push({ kind: 'code', text: match[1] });
    else if (match[2] !== undefined) pieces.push({ kind: 'strong', text: match[2] });
    else pieces.push({ kind: 'em', text: match[3] ?? '' });
    last = at + match[0].length;
  }
  if (last < text.length) pieces.push({ kind: 'text', text: text.slice(last) });
  return pieces;
}
