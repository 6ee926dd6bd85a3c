import { describe, expect, it } from 'vitest';
import { firstRunDone } from './firstRun';

describe('first run', () => {
  const engine = (installed: boolean, running: boolean, names: string[]) => ({ installed, running, models: names.map((name) => ({ name })), selected_model: null });
  it.each([
    ['set-up completed once', true, [{ ready: false }], engine(false, false, []), true],
    ['everything ready', false, [{ ready: true }], engine(true, true, ['qwen3:8b']), true],
    ['no speech models to wait for', false, [], engine(true, true, ['qwen3:4b']), true],
    ['a speech model missing', false, [{ ready: true }, { ready: false }], engine(true, true, ['qwen3:8b']), false],
    ['engine not running', false, [{ ready: true }], engine(true, false, ['qwen3:8b']), false],
    ['no qwen3 model', false, [{ ready: true }], engine(true, true, ['llama3:8b', 'qwen2.5:7b']), false],
  ] as const)('%s', (_name, setupComplete, speech, status, done) => {
    expect(firstRunDone(setupComplete, speech, status)).toBe(done);
  });
});
