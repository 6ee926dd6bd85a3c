import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.mjs'],
    testTimeout: 10000,
    // Worker threads start faster than forked processes, and a second worker even on a
    // two-core machine (where the default leaves one) keeps both cores busy: the run took a
    // third of the time there.
    pool: 'threads',
    maxWorkers: Math.max(2, availableParallelism() - 1),
  },
});
