// Prints, after a failed ctest run, a few lines per failing test saying why it failed: which
// case, its error and the test line that raised it. ctest prints each failure's output where
// it happened, often thousands of lines before the end; a reader who sees only the tail of the
// run (a CI summary) would otherwise learn which tests failed but never why.
//   node scripts/summarize-failures.mjs <build>/Testing/Temporary
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const MAX_CASES = 3;
const MAX_ERROR_LINES = 4;
// Lines of an assertion's diff that say nothing by themselves.
const NOISE = /^(\+ actual - expected|[[\]{}(),]+|\.\.\.)$/;

/**
 * The output ctest kept for each test of its last run that did not pass, by name. The log is
 * rewritten by every run, unlike the list of failed tests, which a passing run leaves as it was.
 */
function failedOutputs(log) {
  const outputs = new Map();
  const section = /^\d+\/\d+ Test: (.+)\n[\s\S]*?^Output:\n-+\n([\s\S]*?)^<end of output>\n[^\n]*\n-+\n([^\n]*)/gm;
  for (const [, name, output, status] of log.matchAll(section)) if (!status.startsWith('Test Passed')) outputs.set(name, output);
  return outputs;
}

/** The reasons in a node:test spec report: each failing case, its error, the line that threw. */
function nodeReasons(output) {
  const start = output.indexOf('✖ failing tests:');
  if (start < 0) return null;
  const lines = output.slice(start).split('\n').slice(1);
  const reasons = [];
  for (let i = 0; i < lines.length && reasons.length < MAX_CASES; i++) {
    if (!lines[i].startsWith('✖ ')) continue;
    const reason = [lines[i].replace(/ \([\d.]+ms\)$/, '')];
    const error = [];
    let where = null;
    for (i++; i < lines.length && !lines[i].startsWith('✖ ') && !lines[i].startsWith('test at '); i++) {
      const line = lines[i].trim();
      if (line.startsWith('at ')) {
        where ??= /\/tests\/[^:)]+:\d+/.exec(line)?.[0] ?? null;
      } else if (line && !NOISE.test(line) && !where && error.length < MAX_ERROR_LINES) {
        error.push(line);
      }
    }
    i--;
    reasons.push([...reason, ...error.map((line) => `  ${line}`), ...(where ? [`  at ${where.slice(1)}`] : [])]);
  }
  return reasons.flat();
}

/** The reasons in a GoogleTest report: each "Failure" with the lines that explain it. */
function gtestReasons(output) {
  const lines = output.split('\n');
  const reasons = [];
  for (let i = 0; i < lines.length && reasons.length < MAX_CASES; i++) {
    const at = /([^/\s]+\.(?:cpp|h):\d+): Failure$/.exec(lines[i]);
    if (at) reasons.push([`${at[1]}`, ...lines.slice(i + 1, i + 1 + MAX_ERROR_LINES).map((line) => `  ${line.trim()}`)]);
  }
  return reasons.length ? reasons.flat() : null;
}

const testLog = join(process.argv[2], 'LastTest.log');
if (!existsSync(testLog)) process.exit(0);
// Colour codes (Playwright's call logs carry them) read as noise in a plain log.
const failed = failedOutputs(readFileSync(testLog, 'utf8').replace(/\x1b\[[0-9;]*m/g, ''));
if (failed.size === 0) process.exit(0);
console.log(`\nWhy the ${failed.size} failing test${failed.size === 1 ? '' : 's'} failed (whole outputs: ${testLog}):`);
for (const [name, output] of failed) {
  const reasons = nodeReasons(output) ?? gtestReasons(output) ?? output.trimEnd().split('\n').slice(-4).map((line) => `  ${line}`);
  console.log(`${name}:`);
  for (const line of reasons) console.log(`  ${line.slice(0, 300)}`);
}
