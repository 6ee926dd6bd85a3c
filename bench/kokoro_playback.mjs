// On-device speech from reply to sound: 60 s of 24 kHz 16-bit PCM, as a `kokoro_speak` reply
// carries it (base64), handed to the page's player (ui/src/lib/kokoroPlayer.ts) in Debian's
// Chromium until its Web Audio source starts, against decoding the same base64 in Node with
// Buffer.from into an Int16Array. The figure is the ratio (Chromium / Node): what the page's
// decoding, buffer copy and output start cost over the bare decode. No threshold is set, since
// the figures depend on the machine; it fails only when playback does not start.
//   node bench/kokoro_playback.mjs [--runs N]
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const ts = require('typescript');
const { chromium } = require('playwright-core');

const runsAt = process.argv.indexOf('--runs');
const RUNS = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 7;
const RATE = 24000;
const SECONDS = 60;

// The two modules as one classic script: their exports become globals of the page.
function pageScript() {
  const js = (file) =>
    ts
      .transpileModule(readFileSync(new URL(`../ui/src/lib/${file}`, import.meta.url), 'utf8'), { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } })
      .outputText.replace(/^import .*$/gm, '')
      .replace(/^export /gm, '');
  return `${js('kokoroSpeech.ts')}\n${js('kokoroPlayer.ts')}\nwindow.createKokoroPlayer = createKokoroPlayer;`;
}

// A 220 Hz tone with a slow swell: speech-like levels across the whole 16-bit range.
function reply() {
  const samples = new Int16Array(RATE * SECONDS);
  for (let i = 0; i < samples.length; i++) samples[i] = Math.round(Math.sin((2 * Math.PI * 220 * i) / RATE) * 20000 * (0.5 + 0.5 * Math.sin(i / RATE)));
  return { sample_rate: RATE, samples: Buffer.from(samples.buffer).toString('base64') };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const answer = reply();
const node = [];
for (let run = 0; run < RUNS; run++) {
  const start = performance.now();
  const bytes = Buffer.from(answer.samples, 'base64');
  const pcm = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2);
  node.push(performance.now() - start);
  assert.equal(pcm.length, RATE * SECONDS);
}

const browser = await chromium.launch({
  executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const page = await browser.newPage();
  await page.goto('about:blank');
  await page.addScriptTag({ content: pageScript() });
  const pageTimes = await page.evaluate(
    async ({ reply, runs }) => {
      const times = [];
      for (let run = 0; run < runs; run++) {
        let started = 0;
        const Real = window.AudioContext;
        const open = () => {
          const context = new Real();
          const make = context.createBufferSource.bind(context);
          context.createBufferSource = () => {
            const source = make();
            const start = source.start.bind(source);
            source.start = (...a) => {
              started = performance.now();
              return start(...a);
            };
            return source;
          };
          return context;
        };
        const player = window.createKokoroPlayer({ invoke: async () => reply, setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (h) => clearTimeout(h), openOutput: open });
        const begin = performance.now();
        const said = player.say('bench', { sid: 3, rate: 1, pitch: 1, volume: 1, dictionary: {} });
        while (started === 0) await new Promise((done) => setTimeout(done, 0));
        times.push(started - begin);
        player.stop();
        await said;
      }
      return times;
    },
    { reply: answer, runs: RUNS },
  );
  assert.equal(pageTimes.length, RUNS, 'playback did not start');
  const browserMs = median(pageTimes);
  const nodeMs = median(node);
  console.log(`reply: ${SECONDS} s of ${RATE} Hz 16-bit PCM, ${(answer.samples.length / 1e6).toFixed(2)} MB of base64, ${RUNS} runs (medians)`);
  console.log(`Node, Buffer.from into Int16Array:      ${nodeMs.toFixed(2)} ms`);
  console.log(`Chromium, reply to playback start:      ${browserMs.toFixed(2)} ms (ratio ${(browserMs / nodeMs).toFixed(1)})`);
} finally {
  await browser.close();
}
