// The demo script format: a title, an engine, what it requires, and beats grouped in sections.
//   # Title
//   engine: ollama
//   requires: google
//   ## Section
//   note: a caption        goto: /path        pause: 2        hold:        say: a message

export type BeatKind = 'note' | 'say' | 'goto' | 'pause' | 'hold';

export interface Beat {
  kind: BeatKind;
  value: string;
  section: string;
}

export interface DemoScript {
  title: string;
  engine: string;
  requires: string[];
  beats: Beat[];
}

const VALUE_BEATS = new Set<string>(['note', 'say', 'goto', 'pause']);

export function parseDemoScript(text: string): DemoScript {
  const script: DemoScript = { title: '', engine: '', requires: [], beats: [] };
  let section = '';
  for (const raw of text.replace(/<!--[\s\S]*?-->/g, '').split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    if (line.startsWith('## ')) {
      section = line.slice(3).trim();
      continue;
    }
    if (line.startsWith('# ')) {
      if (script.title === '') script.title = line.slice(2).trim();
      continue;
    }
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    if (key === 'engine') script.engine = value;
    else if (key === 'requires') script.requires = value.split(',').map((part) => part.trim()).filter((part) => part !== '');
    else if (key === 'hold') script.beats.push({ kind: 'hold', value: '', section });
    else if (VALUE_BEATS.has(key)) script.beats.push({ kind: key as BeatKind, value, section });
  }
  return script;
}

/** Seconds of a pause beat; a value that is not a number waits no time. */
export function pauseSeconds(value: string): number {
  const seconds = Number(value);
  return Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
}
