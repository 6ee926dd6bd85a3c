// One browserless test, reported by Playwright's HTML reporter into PLAYWRIGHT_HTML_OUTPUT_DIR;
// its other files go to PLAYWRIGHT_RESULTS_DIR, outside the source tree.
export default {
  testDir: '.',
  testMatch: 'evidence.spec.mjs',
  reporter: [['html', { open: 'never' }]],
  outputDir: process.env.PLAYWRIGHT_RESULTS_DIR,
  use: {},
};
