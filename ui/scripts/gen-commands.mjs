// Turns the back end's command list (src/commands.json at the repository root) into a
// TypeScript module, so `invoke` accepts only names the back end really has. The output
// is rewritten only when it changes, which keeps incremental builds quiet.
import { mkdirSync, readFileSync, renameSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const source = join(ui, '..', 'src', 'commands.json');
const target = join(ui, 'src', 'generated', 'commands.ts');

const list = JSON.parse(readFileSync(source, 'utf8'));
if (!Array.isArray(list)) throw new Error(`${source}: expected an array`);
const seen = new Set();
for (const entry of list) {
  if (typeof entry?.name !== 'string' || !/^[a-z][a-z0-9_]*$/.test(entry.name)) {
    throw new Error(`${source}: bad command entry ${JSON.stringify(entry)}`);
  }
  if (entry.kind !== 'task' && entry.kind !== 'inline') {
    throw new Error(`${source}: command ${entry.name} has unknown kind ${JSON.stringify(entry.kind)}`);
  }
  if (seen.has(entry.name)) throw new Error(`${source}: command ${entry.name} listed twice`);
  seen.add(entry.name);
}

const lines = list.map((c) => `  ${JSON.stringify(c.name)},`);
const text = `// Generated from src/commands.json by ui/scripts/gen-commands.mjs; do not edit.
export const COMMAND_NAMES = [
${lines.join('\n')}
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];
`;

if (!existsSync(target) || readFileSync(target, 'utf8') !== text) {
  mkdirSync(dirname(target), { recursive: true });
  const temporary = `${target}.${process.pid}.tmp`;
  writeFileSync(temporary, text);
  renameSync(temporary, target);
}
