// Fails when an import of the interface points against its layers.
//
// Usage: node scripts/check-imports.mjs [<src folder> <layers file>]
// (from ui/; without arguments it checks src/ against src/layers.txt). The layers file lists
// the layers bottom up, the folders only tests may import, and the allowed exceptions; see
// src/layers.txt. Each fault is one line naming the file, the line and both layers; the exit
// status is 1 when there is any.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE = /\.(ts|tsx|mts|js|jsx|mjs)$/;
const TEST = /\.test\.(ts|tsx|mts|js|mjs)$/;
// Static imports and re-exports ("from '...'", "import '...'"), dynamic imports and the
// modules a test replaces (vi.mock); only relative specifiers name a file of the tree.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.(?:do)?[mM]ock\s*\(\s*)(['"])(\.{1,2}\/[^'"\n]*)\1/g;

/** Reads a layers file: `layer <name>: <folders>`, `tests-only <folder>: <reason>`, `allow <file> -> <module>: <reason>`. */
export function readLayers(path) {
  const layerOf = new Map();
  const rank = new Map();
  const testsOnly = new Set();
  const allowed = new Map();
  const lines = readFileSync(path, 'utf8').split('\n');
  lines.forEach((raw, index) => {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) return;
    const where = `${path}:${index + 1}`;
    let m = /^layer (\S+): (.+)$/.exec(line);
    if (m) {
      const [, name, folders] = m;
      if (rank.has(name)) throw new Error(`${where}: layer ${name} is listed twice`);
      rank.set(name, rank.size);
      for (const folder of folders.split(/\s+/)) {
        if (layerOf.has(folder)) throw new Error(`${where}: folder ${folder} is in two layers`);
        layerOf.set(folder, name);
      }
      return;
    }
    m = /^tests-only (\S+): (.+)$/.exec(line);
    if (m) {
      testsOnly.add(m[1]);
      return;
    }
    m = /^allow (\S+) -> (\S+): (.+)$/.exec(line);
    if (m) {
      allowed.set(`${m[1]} -> ${m[2]}`, m[3]);
      return;
    }
    throw new Error(`${where}: not a layer, tests-only or allow line`);
  });
  for (const folder of testsOnly) {
    if (!layerOf.has(folder)) throw new Error(`${path}: the tests-only folder ${folder} is in no layer`);
  }
  return { layerOf, rank, testsOnly, allowed };
}

/** The folder of a path inside the tree: its first part, or "." for a file at the top. */
function folderOf(path) {
  const slash = path.indexOf('/');
  return slash === -1 ? '.' : path.slice(0, slash);
}

function sourceFiles(root, folder = '') {
  const files = [];
  for (const entry of readdirSync(join(root, folder), { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
    const path = folder === '' ? entry.name : `${folder}/${entry.name}`;
    if (entry.isDirectory()) files.push(...sourceFiles(root, path));
    else if (SOURCE.test(entry.name) && !entry.name.endsWith('.d.ts')) files.push(path);
  }
  return files;
}

/** Blanks comments, keeping every line where it was, so a commented-out import is no import. */
function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, (comment) => comment.replace(/[^\n]/g, ' ')).replace(/^\s*\/\/.*$/gm, '');
}

/** The imports of one file that name a module of the tree: its line and the module's path (no extension). */
function importsOf(file, text) {
  const found = [];
  const clean = withoutComments(text);
  for (const match of clean.matchAll(SPECIFIER)) {
    const target = posix.normalize(posix.join(posix.dirname(file), match[2])).replace(SOURCE, '');
    if (target.startsWith('../')) continue; // outside the tree (the package manifest)
    const line = clean.slice(0, match.index + match[0].length).split('\n').length;
    found.push({ line, target });
  }
  return found;
}

/** The faults of a tree, one line each. */
export function checkImports(src, layersFile) {
  const { layerOf, rank, testsOnly, allowed } = readLayers(layersFile);
  const faults = [];
  const used = new Set();
  for (const file of sourceFiles(src)) {
    const own = folderOf(file);
    const ownLayer = layerOf.get(own);
    if (ownLayer === undefined) {
      faults.push(`${file}: folder ${own}/ is in no layer`);
      continue;
    }
    const isTest = TEST.test(file);
    for (const { line, target } of importsOf(file, readFileSync(join(src, file), 'utf8'))) {
      const folder = folderOf(target);
      const layer = layerOf.get(folder);
      const exception = `${file} -> ${target}`;
      let fault = null;
      if (layer === undefined) fault = `${file}:${line}: imports ${target}, whose folder ${folder}/ is in no layer`;
      else if (testsOnly.has(folder) && folder !== own) {
        if (!isTest) fault = `${file}:${line}: imports ${target} (layer ${layer}), which only tests may import, into layer ${ownLayer}`;
      } else if (rank.get(layer) > rank.get(ownLayer)) {
        fault = `${file}:${line}: imports ${target} (layer ${layer}), above its own layer ${ownLayer}`;
      }
      if (fault === null) continue;
      if (allowed.has(exception)) {
        used.add(exception);
        continue;
      }
      faults.push(fault);
    }
  }
  for (const exception of allowed.keys()) {
    if (!used.has(exception)) faults.push(`${layersFile}: the exception ${exception} is no longer needed`);
  }
  return faults;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
  const args = process.argv.slice(2);
  if (args.length !== 0 && args.length !== 2) {
    console.error('usage: node scripts/check-imports.mjs [<src folder> <layers file>]');
    process.exit(2);
  }
  const [src, layersFile] = args.length === 2 ? args : [join(ui, 'src'), join(ui, 'src', 'layers.txt')];
  if (!existsSync(src) || !existsSync(layersFile)) {
    console.error(`check-imports: ${existsSync(src) ? layersFile : src} does not exist`);
    process.exit(2);
  }
  let faults;
  try {
    faults = checkImports(src, layersFile);
  } catch (error) {
    console.error(`check-imports: ${error instanceof Error ? error.message : String(error)}`);
    process.exit(2);
  }
  for (const fault of faults) console.log(fault);
  process.exit(faults.length === 0 ? 0 : 1);
}
