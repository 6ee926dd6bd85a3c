// The memory importer's parser (ui/src/lib/memoryImport.ts) on a 4.9 MB pasted summary, against
// a plain split-and-trim of the same text in the same Node process. The figure is the ratio
// (parser / plain): what the headings, bullets, credential test and duplicate check cost over
// merely reading the lines. It sets no threshold, since the figures depend on the machine; it
// fails only when the parser stops reading such a text (the item cap is reached, no warning).
//   node bench/ui_memory_import.mjs [--runs N]
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const ts = require('typescript');

const runsAt = process.argv.indexOf('--runs');
const RUNS = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 7;
const TARGET_CHARS = 4_900_000;

// The module imports nothing, so its JavaScript loads as it is.
const source = readFileSync(new URL('../ui/src/lib/memoryImport.ts', import.meta.url), 'utf8');
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
const { parseMemoryImport } = await import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);

// A summary as an assistant writes one: the seven headings over and over, bulleted statements
// of ordinary length, a few repeats, and now and then a line holding a secret.
function summary() {
  const headings = ['Identity and background', 'Work and business', 'Preferences and communication style', 'Active projects and responsibilities', 'Tools and workflows'];
  const lines = [];
  let size = 0;
  for (let i = 0; size < TARGET_CHARS; i++) {
    const line =
      i % 40 === 0
        ? `## ${headings[(i / 40) % headings.length]}`
        : i % 97 === 0
          ? `- deploy key sk-proj-${i.toString(36).padStart(16, 'x')}`
          : `- Statement ${i % 3000} about the user's work with clients, tools and habits, kept for later (${i % 7})`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n');
}

function plain(text) {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(work) {
  const times = [];
  let result;
  for (let run = 0; run < RUNS; run++) {
    const start = performance.now();
    result = work();
    times.push(performance.now() - start);
  }
  return { ms: median(times), result };
}

const text = summary();
assert.ok(text.length <= 5_000_000, 'the summary must stay under the importer\'s limit');
// A 500-item cap would end the parse early and measure nothing; every line is read here only
// when the cap is not reached, so the benchmark also times a parse without items.
const parsed = time(() => parseMemoryImport(text, 'chatgpt'));
const split = time(() => plain(text));
// With the cap, the parser stops at item 500; time a full pass too: the same text with its
// statements repeated, so that the duplicate check keeps it under the cap to the end.
const repeats = text.replace(/Statement \d+ /g, 'Statement 1 ').replace(/\((\d)\)/g, '(0)');
const full = time(() => parseMemoryImport(repeats, 'chatgpt'));
assert.equal(parsed.result.items.length, 500, 'the parser read fewer than 500 items');
assert.ok(full.result.items.length < 500, 'the repeated summary reached the cap');
assert.ok(full.result.warnings.length > 0, 'the secrets were not noticed');

console.log(`summary: ${(text.length / 1e6).toFixed(2)} MB, ${split.result.length} lines, ${RUNS} runs (medians)`);
console.log(`plain split and trim:            ${split.ms.toFixed(1)} ms`);
console.log(`parser, stopping at 500 items:   ${parsed.ms.toFixed(1)} ms (ratio ${(parsed.ms / split.ms).toFixed(2)})`);
console.log(`parser, every line to the end:   ${full.ms.toFixed(1)} ms (ratio ${(full.ms / split.ms).toFixed(2)})`);
