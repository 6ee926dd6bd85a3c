// Identifiers made by the interface: the time in milliseconds, a hyphen and random base-36
// characters, so they sort roughly by creation and never need the back end.
export function makeId(randomChars = 7, now: number = Date.now()): string {
  let tail = '';
  while (tail.length < randomChars) tail += Math.random().toString(36).slice(2);
  return `${now}-${tail.slice(0, randomChars)}`;
}

/** The first `max` UTF-16 units of `text`, one fewer when the cut would split a surrogate pair. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

export function nowIso(now: number = Date.now()): string {
  return new Date(now).toISOString();
}
