import { describe, expect, it } from 'vitest';
import { parseDemoScript, pauseSeconds } from './demoScript';

describe('demo scripts', () => {
  it('reads the title, engine, requirements and beats by section, without comments', () => {
    const script = parseDemoScript(
      ['<!-- a note for the author\nover two lines -->', '# Morning briefing', 'Engine: ollama', 'requires: google, slack', '## Start', 'note: Hello', 'say: What is new?', 'hold:', '## Later', 'goto: /dashboard', 'pause: 2', 'unknown: skipped', 'a line without a colon'].join('\n'),
    );
    expect(script).toEqual({
      title: 'Morning briefing',
      engine: 'ollama',
      requires: ['google', 'slack'],
      beats: [
        { kind: 'note', value: 'Hello', section: 'Start' },
        { kind: 'say', value: 'What is new?', section: 'Start' },
        { kind: 'hold', value: '', section: 'Start' },
        { kind: 'goto', value: '/dashboard', section: 'Later' },
        { kind: 'pause', value: '2', section: 'Later' },
      ],
    });
  });

  it('a title alone has no beats, and a pause that is not a number waits no time', () => {
    expect(parseDemoScript('# Only a title').beats).toEqual([]);
    expect(pauseSeconds('soon')).toBe(0);
    expect(pauseSeconds('1.5')).toBe(1.5);
  });
});
