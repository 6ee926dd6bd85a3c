// The import check against a small tree with one fault of each kind, run as `npm test` runs it.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const script = join('scripts', 'check-imports.mjs');

function check(...args) {
  const run = spawnSync(process.execPath, [script, ...args], { cwd: ui, encoding: 'utf8' });
  return { status: run.status, lines: run.stdout.split('\n').filter((line) => line !== ''), error: run.stderr };
}

describe('the import check', () => {
  it('names each import against the order, each barred name and each pair that import each other, with its file and line', () => {
    const tree = join('scripts', 'fixtures', 'bad-imports');
    const layers = join(tree, 'layers.txt');
    const { status, lines } = check(tree, layers);
    expect(status).toBe(1);
    expect(lines).toEqual([
      'controls/Control.ts:4: imports views/View (layer views), above its own layer controls',
      'controls/Control.ts:6: imports invoke from platform/bridge, which only platform/ and stores/ may import',
      'lib/rule.ts:2: imports stores/store (layer stores), above its own layer lib',
      'misc/loose.ts: folder misc/ is in no layer',
      'shell/Frame.ts:4: imports invoke from platform/bridge, which only platform/ and stores/ may import',
      'stores/store.test.ts:3: imports shell/Frame (layer frame), above its own layer stores',
      'stores/store.ts:1: imports testing/fake (layer testing), which only tests may import, into layer stores',
      'views/View.ts:5: imports invoke from platform/bridge, which only platform/ and stores/ may import',
      'folders assets/ and generated/ import each other: assets/logo.ts:1 and generated/names.ts:2',
      'modules platform/bridge and platform/services import each other: platform/bridge.ts:1 and platform/services.ts:2',
      `${layers}: the exception lib/gone.ts -> stores/store is no longer needed`,
    ]);
  });

  it('refuses a layers file it cannot read instead of passing', () => {
    const folder = mkdtempSync(join(tmpdir(), 'qir-imports-'));
    try {
      mkdirSync(join(folder, 'lib'));
      writeFileSync(join(folder, 'lib', 'a.ts'), "import { b } from '../stores/b';\n");
      writeFileSync(join(folder, 'layers.txt'), 'layer lib: lib\nlayer stores: stores lib\n');
      const { status, error } = check(folder, join(folder, 'layers.txt'));
      expect(status).toBe(2);
      expect(error).toContain('layers.txt:2: folder lib is in two layers');
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
