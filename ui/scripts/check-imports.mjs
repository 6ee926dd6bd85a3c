// Fails when an import of the interface points against its layers.
//
// Usage: node scripts/check-imports.mjs [<src folder> <layers file>]
// (from ui/; without arguments it checks src/ against src/layers.txt). The layers file lists
// the layers bottom up, the folders only tests may import, the names only some folders may
// import, and the allowed exceptions; see src/layers.txt. Besides the order, no two folders
// and no two modules may import each other. Each fault is one line naming the file and the
// line; the exit status is 1 when there is any.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE = /\.(ts|tsx|mts|js|jsx|mjs)$/;
const TEST = /\.test\.(ts|tsx|mts|js|mjs)$/;
// Static imports and re-exports ("from '...'", "import '...'"), dynamic imports and the
// modules a test replaces (vi.mock); only relative specifiers name a file of the tree.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.(?:do)?[mM]ock\s*\(\s*)(['"])(\.{1,2}\/[^'"\n]*)\1/g;
// The statement an import or re-export with "from" belongs to: its keyword, whether it is
// type-only, and what it names (no quote or semicolon fits in between).
const STATEMENT = /\b(import|export)\s+(type\s+)?([^'";]*?)\s*from\s*$/;

/**
 * Reads a layers file: `layer <name>: <folders>`, `tests-only <folder>: <reason>`,
 * `only <folders> import <module> <name>: <reason>`, `allow <file> -> <module>: <reason>`.
 */
export function readLayers(path) {
  const layerOf = new Map();
  const rank = new Map();
  const testsOnly = new Set();
  const onlyIn = [];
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
    m = /^only (.+?) import (\S+) (\S+): (.+)$/.exec(line);
    if (m) {
      onlyIn.push({ folders: new Set(m[1].split(/\s+/)), module: m[2], name: m[3], where });
      return;
    }
    m = /^allow (\S+) -> (\S+): (.+)$/.exec(line);
    if (m) {
      allowed.set(`${m[1]} -> ${m[2]}`, m[3]);
      return;
    }
    throw new Error(`${where}: not a layer, tests-only, only or allow line`);
  });
  for (const folder of testsOnly) {
    if (!layerOf.has(folder)) throw new Error(`${path}: the tests-only folder ${folder} is in no layer`);
  }
  for (const rule of onlyIn) {
    for (const folder of rule.folders) {
      if (!layerOf.has(folder)) throw new Error(`${rule.where}: the folder ${folder} is in no layer`);
    }
  }
  return { layerOf, rank, testsOnly, onlyIn, allowed };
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

/**
 * The names an import takes from its module: those in braces (by their exported name, type-only
 * ones left out), "default" for a default import, "*" for a namespace, a re-export of
 * everything or a dynamic import (each reaches every name); none for a type-only statement, a
 * bare import or a module a test replaces.
 */
function namesOf(before, match) {
  if (/\bimport\s*\(\s*$/.test(match)) return ['*'];
  if (!/\bfrom\s*$/.test(match)) return [];
  const statement = STATEMENT.exec(before);
  if (!statement || statement[2]) return [];
  const clause = statement[3];
  const names = [];
  const braces = /\{([^}]*)\}/.exec(clause);
  if (braces) {
    for (const part of braces[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/)[0].trim();
      if (name !== '' && !name.startsWith('type ')) names.push(name);
    }
  }
  const outside = clause.replace(/\{[^}]*\}/, '').replace(/,/g, ' ').trim();
  if (outside.includes('*')) names.push('*');
  else if (outside !== '' && statement[1] === 'import') names.push('default');
  return names;
}

/** The imports of one file that name a module of the tree: its line, the module's path (no extension) and the names it takes. */
function importsOf(file, text) {
  const found = [];
  const clean = withoutComments(text);
  for (const match of clean.matchAll(SPECIFIER)) {
    const target = posix.normalize(posix.join(posix.dirname(file), match[2])).replace(SOURCE, '');
    if (target.startsWith('../')) continue; // outside the tree (the package manifest)
    const line = clean.slice(0, match.index + match[0].length).split('\n').length;
    const opening = match[0].slice(0, match[0].length - match[2].length - 2);
    found.push({ line, target, names: namesOf(clean.slice(0, match.index) + opening, opening) });
  }
  return found;
}

/** Each pair of nodes that reach each other straight, once, named by the first edge each way. */
function bothWays(edges) {
  const pairs = [];
  for (const [key, edge] of edges) {
    const [from, to] = key.split('\n');
    const back = edges.get(`${to}\n${from}`);
    if (back && from < to) pairs.push({ from, to, edge, back });
  }
  return pairs;
}

/** The faults of a tree, one line each. */
export function checkImports(src, layersFile) {
  const { layerOf, rank, testsOnly, onlyIn, allowed } = readLayers(layersFile);
  const faults = [];
  const used = new Set();
  // The imports of the page that passed, folder to folder and module to module, each with its first place.
  const folderEdges = new Map();
  const moduleEdges = new Map();
  const remember = (edges, from, to, place) => {
    if (from !== to && !edges.has(`${from}\n${to}`)) edges.set(`${from}\n${to}`, place);
  };
  for (const file of sourceFiles(src)) {
    const own = folderOf(file);
    const ownLayer = layerOf.get(own);
    if (ownLayer === undefined) {
      faults.push(`${file}: folder ${own}/ is in no layer`);
      continue;
    }
    const isTest = TEST.test(file);
    for (const { line, target, names } of importsOf(file, readFileSync(join(src, file), 'utf8'))) {
      const folder = folderOf(target);
      const layer = layerOf.get(folder);
      const exception = `${file} -> ${target}`;
      const barred = onlyIn.find((rule) => rule.module === target && !rule.folders.has(own) && (names.includes(rule.name) || names.includes('*')));
      let fault = null;
      if (layer === undefined) fault = `${file}:${line}: imports ${target}, whose folder ${folder}/ is in no layer`;
      else if (testsOnly.has(folder) && folder !== own) {
        if (!isTest) fault = `${file}:${line}: imports ${target} (layer ${layer}), which only tests may import, into layer ${ownLayer}`;
      } else if (rank.get(layer) > rank.get(ownLayer)) {
        fault = `${file}:${line}: imports ${target} (layer ${layer}), above its own layer ${ownLayer}`;
      } else if (barred) {
        const folders = [...barred.folders].map((name) => `${name}/`).join(', ').replace(/, ([^,]*)$/, ' and $1');
        fault = `${file}:${line}: imports ${barred.name} from ${target}, which only ${folders} may import`;
      }
      if (fault === null) {
        // A test is no part of the page's graph: it imports the stand-ins that import what it tests.
        if (!isTest) {
          const place = `${file}:${line}`;
          remember(folderEdges, own, folder, place);
          remember(moduleEdges, file.replace(SOURCE, ''), target, place);
        }
        continue;
      }
      if (allowed.has(exception)) {
        used.add(exception);
        continue;
      }
      faults.push(fault);
    }
  }
  for (const { from, to, edge, back } of bothWays(folderEdges)) {
    faults.push(`folders ${from}/ and ${to}/ import each other: ${edge} and ${back}`);
  }
  // Two modules of different folders that import each other are already two folders that do.
  for (const { from, to, edge, back } of bothWays(moduleEdges)) {
    if (folderOf(from) === folderOf(to)) faults.push(`modules ${from} and ${to} import each other: ${edge} and ${back}`);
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
