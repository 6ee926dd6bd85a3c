// Text made for the ear: what a chat answer sounds like when it is read aloud.

export function prepareForSpeech(text: string): string {
  let t = text;
  t = t.replace(/(```|~~~)[\s\S]*?(\1|$)/g, ' ');
  t = t.replace(/`[^`\n]*`/g, ' ');
  t = t.replace(/\n#{1,6}\s*(Sources|References)\b[\s\S]*$/i, '');
  t = t.replace(/\n\*{0,2}(Sources|References)\*{0,2}:?\s*\n[\s\S]*$/i, '');
  t = t.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
  t = t.replace(/\bhttps?:\/\/\S+/g, '');
  t = t.replace(/\bwww\.\S+/g, '');
  t = t.replace(/(\d)\s*°\s*C\b/g, '$1 degrees Celsius');
  t = t.replace(/(\d)\s*°\s*F\b/g, '$1 degrees Fahrenheit');
  t = t.replace(/(\d)\s*°/g, '$1 degrees');
  t = t.replace(/(\d)\s*%/g, '$1 percent');
  t = t.replace(/\*\*|__|\*|(?<=\s|^)_|_(?=\s|$)/g, '');
  t = t.replace(/^\s{0,3}#{1,6}\s*/gm, '');
  t = t.replace(/^\s*(?:[-*+•]|\d+[.)])\s+/gm, '');
  t = t.replace(/[|_~>]{2,}/g, '');
  t = t.replace(/[—–]/g, ', ');
  t = t.replace(/\n\s*\n+/g, '. ');
  t = t.replace(/\n/g, ', ');
  t = t.replace(/[ \t]+/g, ' ');
  t = t.replace(/\s*,(\s*,)+/g, ',');
  t = t.replace(/\s+([,.])/g, '$1');
  return t.trim();
}

export type BriefKind = 'short' | 'code-long' | 'code' | 'list' | 'long';

const BRIEF_NOTICES: Record<Exclude<BriefKind, 'short'>, string> = {
  'code-long': "All done. I've written up a detailed response with code. Take a look, or say read it to hear the full thing.",
  code: "Done. I've included some code in my response. Take a look, or say read it if you'd like me to go through it.",
  list: "All set. I've put together a detailed breakdown. It's easier to scan visually, but say read it if you want me to go through it.",
  long: "Done. I've written a detailed response. Take a look when you're ready, or say read it to hear it aloud.",
};

/** Whether an answer is spoken whole or only announced, and with which notice. */
export function briefKind(text: string): BriefKind {
  const prepared = prepareForSpeech(text);
  const hasCode = /```|~~~/.test(text);
  const listLines = text.split('\n').filter((l) => /^\s*(?:[-*+•]|\d+[.)])\s+/.test(l)).length;
  const pipes = (text.match(/\|/g) ?? []).length;
  const long = prepared.length > 300;
  if (hasCode && long) return 'code-long';
  if (hasCode) return 'code';
  if (listLines > 4 || pipes > 6) return 'list';
  if (long) return 'long';
  return 'short';
}

export function briefNotice(kind: BriefKind): string | null {
  return kind === 'short' ? null : BRIEF_NOTICES[kind];
}
