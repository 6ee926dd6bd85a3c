// Chat text as blocks (plain text, fenced code, tables) and inline pieces (code, strong,
// emphasis). Pure parsing; the view renders the result.

export type Align = 'left' | 'right' | 'center' | null;
export type Block =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'table'; header: string[]; align: Align[]; rows: string[][] };

export type Inline = { kind: 'text' | 'code' | 'strong' | 'em'; text: string };

function splitCells(line: string): string[] {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|') && !body.endsWith('\\|')) body = body.slice(0, -1);
  const cells: string[] = [];
  let current = '';
  for (let i = 0; i < body.length; i++) {
    const ch = body[i];
    if (ch === '\\' && body[i + 1] === '|') {
      current += '|';
      i++;
    } else if (ch === '|') {
      cells.push(current.trim());
      current = '';
    } else current += ch;
  }
  cells.push(current.trim());
  return cells;
}

function separator(line: string, count: number): Align[] | null {
  if (!line.includes('-')) return null;
  const cells = splitCells(line);
  if (cells.length !== count || !cells.every((c) => /^:?-+:?$/.test(c))) return null;
  return cells.map((c) => (c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : c.startsWith(':') ? 'left' : null));
}

export function parseBlocks(text: string): Block[] {
  const lines = text.split('\n');
  const blocks: Block[] = [];
  let plain: string[] = [];
  const flush = () => {
    if (plain.length > 0) blocks.push({ kind: 'text', text: plain.join('\n') });
    plain = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i] ?? '';
    const fence = /^\s*(`{3,}|~{3,})/.exec(line);
    if (fence) {
      flush();
      const mark = fence[1] ?? '```';
      const body: string[] = [];
      let j = i + 1;
      for (; j < lines.length; j++) {
        const close = /^\s*(`{3,}|~{3,})\s*$/.exec(lines[j] ?? '');
        if (close && (close[1] ?? '')[0] === mark[0] && (close[1] ?? '').length >= mark.length) break;
        body.push(lines[j] ?? '');
      }
      blocks.push({ kind: 'code', text: body.join('\n') });
      i = j;
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length) {
      const header = splitCells(line);
      const align = separator(lines[i + 1] ?? '', header.length);
      if (align) {
        flush();
        const rows: string[][] = [];
        let j = i + 2;
        for (; j < lines.length; j++) {
          const row = lines[j] ?? '';
          if (row.trim() === '' || !row.includes('|')) break;
          const cells = splitCells(row);
          while (cells.length < header.length) cells.push('');
          rows.push(cells);
        }
        blocks.push({ kind: 'table', header, align, rows });
        i = j - 1;
        continue;
      }
    }
    plain.push(line);
  }
  flush();
  return blocks;
}

/** Backticks as code, double asterisks as strong, single asterisks as emphasis; no nesting. */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  const pattern = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*/g;
  let last = 0;
  for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) {
    if (m.index > last) out.push({ kind: 'text', text: text.slice(last, m.index) });
    if (m[1] !== undefined) out.push({ kind: 'code', text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: 'strong', text: m[2] });
    else out.push({ kind: 'em', text: m[3] ?? '' });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ kind: 'text', text: text.slice(last) });
  return out;
}
