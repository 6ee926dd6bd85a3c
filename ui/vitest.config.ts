import { readFileSync, readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const TESTS = ['src/**/*.test.ts', 'scripts/**/*.test.mjs'];

/**
 * The test files that replace a module (vi.mock). A replacement only holds for modules loaded
 * after it, so these files get a module cache of their own; found by reading the files, so a
 * new one cannot land among the others by mistake.
 */
function filesReplacingModules(folder: string): string[] {
  const here = dirname(fileURLToPath(import.meta.url));
  return readdirSync(join(here, folder), { recursive: true, encoding: 'utf8' })
    .filter((name) => /\.test\.(ts|mjs)$/.test(name))
    .map((name) => join(folder, name))
    .filter((file) => /\bvi\.(mock|doMock)\(/.test(readFileSync(join(here, file), 'utf8')));
}

const replacing = [...filesReplacingModules('src'), ...filesReplacingModules('scripts')];

export default defineConfig({
  test: {
    environment: 'node',
    testTimeout: 10000,
    // Worker threads start faster than forked processes, and a second worker even on a
    // two-core machine (where the default leaves one) keeps both cores busy: the run took a
    // third of the time there.
    pool: 'threads',
    maxWorkers: Math.max(2, availableParallelism() - 1),
    projects: [
      { extends: true, test: { name: 'own-modules', include: replacing, isolate: true } },
      // The other files share each worker's modules: loading and transforming the stores,
      // React and the bridge once per worker instead of once per file was two thirds of the
      // run's processor time. Every file resets the state it sets up (stores, timers, spies).
      { extends: true, test: { name: 'shared-modules', include: TESTS, exclude: replacing, isolate: false } },
    ],
  },
});
