// How tall a message card is before the page has laid it out: an estimate from its text and the
// thread's width, or the height it had when this conversation was last shown at that width. The
// thread lays out its first screen from these, so nothing reads the size of a card while the
// page is being drawn; the cards' sizes then come from the page in one batch after its layout.
import type { Message } from '../../lib/chatModel';

/** The thread's column at most (max-w-3xl). */
const COLUMN_MAX = 768;
/** The column's side padding, the card's inset, its border and padding, together. */
const CARD_INSET = 32 + 2 + 32;
/** The rail beside the main region, while the page has not measured the thread. */
const RAIL = 56;
/** The header line, the actions row, the card's padding and border. */
const CARD_CHROME = 94;
/** An average character of the 14 px face the cards set text in. */
const CHARACTER = 7;
const TEXT_LINE = 20;
const MARKDOWN_LINE = 22.75;
const CODE_LINE = 19.5;
/** A fenced block's caption bar, border and padding. */
const CODE_CHROME = 56;
const BLOCK_GAP = 8;
const ITEM_GAP = 4;
const HEADING_EXTRA = 8;
const TOOL_LIST = 24;
const ATTACHMENTS = 64;
const SYSTEM_CHROME = 20;
const SYSTEM_LINE = 16;
const SYSTEM_CHARS = 80;

/** The width of the text inside a card, in a thread whose list is `listWidth` wide. */
export function cardTextWidth(listWidth: number): number {
  return Math.max(120, Math.min(COLUMN_MAX, listWidth) - CARD_INSET);
}

/** The list's width before the page has laid it out: the window less the rail. */
export function guessedListWidth(windowWidth: number): number {
  return windowWidth - RAIL;
}

function wrapped(line: string, perLine: number): number {
  return Math.max(1, Math.ceil(line.length / perLine));
}

/** Lines of Markdown text: paragraphs and list items wrap, fenced code does not. */
function markdownHeight(text: string, perLine: number): number {
  let height = 0;
  let blocks = 0;
  let inCode = false;
  let codeLines = 0;
  let previousBlank = true;
  for (const line of text.split('\n')) {
    if (/^\s*(```|~~~)/.test(line)) {
      if (inCode) {
        height += CODE_CHROME + codeLines * CODE_LINE;
        codeLines = 0;
      } else blocks += 1;
      inCode = !inCode;
      previousBlank = false;
      continue;
    }
    if (inCode) {
      codeLines += 1;
      continue;
    }
    if (line.trim() === '') {
      previousBlank = true;
      continue;
    }
    if (previousBlank) blocks += 1;
    else height += ITEM_GAP;
    previousBlank = false;
    height += wrapped(line, perLine) * MARKDOWN_LINE + (/^#{1,3}\s/.test(line) ? HEADING_EXTRA : 0);
  }
  if (inCode) height += CODE_CHROME + codeLines * CODE_LINE;
  return height + Math.max(0, blocks - 1) * BLOCK_GAP;
}

/** The estimated height of `message`'s card, with its text `textWidth` wide. */
export function estimateCardHeight(message: Message, textWidth: number): number {
  const perLine = Math.max(10, Math.floor(textWidth / CHARACTER));
  if (message.role === 'system') {
    const lines = message.content.split('\n').reduce((sum, line) => sum + wrapped(line, SYSTEM_CHARS), 0);
    return SYSTEM_CHROME + lines * SYSTEM_LINE;
  }
  let body: number;
  if (message.role === 'user') {
    body = message.content.split('\n').reduce((sum, line) => sum + wrapped(line, perLine) * TEXT_LINE, 0);
    if ((message.attachments?.length ?? 0) > 0) body += ATTACHMENTS;
  } else body = markdownHeight(message.content, perLine);
  if ((message.toolCalls?.length ?? 0) > 0) body += TOOL_LIST;
  return Math.round(CARD_CHROME + body);
}

interface Remembered {
  width: number;
  heights: Map<string, number>;
}

// Per conversation, the cards' heights as last measured and the text width they were measured
// at: opening the conversation again at that width lays it out exactly, at once.
const remembered = new Map<string, Remembered>();

/** The heights of one conversation's cards at `textWidth`, kept across openings of it. */
export function rememberedHeights(conversationId: string, textWidth: number): Map<string, number> {
  let entry = remembered.get(conversationId);
  if (entry?.width !== textWidth) {
    entry = { width: textWidth, heights: new Map() };
    remembered.set(conversationId, entry);
  }
  return entry.heights;
}
