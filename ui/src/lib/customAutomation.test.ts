import { describe, expect, it } from 'vitest';
import {
  AUTOMATION_TEMPLATES,
  badInputName,
  definitionFromTemplate,
  effectiveScriptType,
  invalidForCommandPrompt,
  normaliseDefinition,
  saveRefusal,
  toolNameOf,
  type AutomationDefinition,
  type AutomationTool,
} from './customAutomation';

const tool = (patch: Partial<AutomationTool>): AutomationTool => ({ name: 't', description: '', inputs: [], scripts: {}, interpreters: {}, ...patch });
const input = (name: string) => ({ name, type: 'string' as const, description: '', required: false });
const definition = (tools: AutomationTool[]): AutomationDefinition => ({ id: 'x', name: 'X', description: '', version: '1.0.0', app: '', tools });

describe('the script type of a tool', () => {
  it.each([
    ['macos', 'tell application "Music" to play', 'applescript'],
    ['macos', '  do shell script "ls"', 'applescript'],
    ['macos', 'activate\nend tell', 'applescript'],
    ['macos', 'open -a Music', 'sh'],
    ['windows', '$w = 1', 'powershell'],
    ['windows', 'Get-Process', 'powershell'],
    ['windows', 'start "" notepad', 'cmd'],
    ['linux', 'xdotool key space', 'sh'],
  ] as const)('%s %j -> %s', (platform, script, type) => {
    expect(effectiveScriptType(tool({ scripts: { [platform]: script } }), platform)).toBe(type);
  });

  it('takes a chosen type over a guess, and the default for an empty script', () => {
    expect(effectiveScriptType(tool({ scripts: { windows: 'start x' }, interpreters: { windows: 'powershell' } }), 'windows')).toBe('powershell');
    expect(effectiveScriptType(tool({}), 'macos')).toBe('applescript');
    // Once any type is chosen nothing is guessed for the other platforms.
    expect(effectiveScriptType(tool({ scripts: { windows: 'start x' }, interpreters: { linux: 'sh' } }), 'windows')).toBe('powershell');
  });

  it('blocks a Windows script without PowerShell marks as Command Prompt when the tool has inputs', () => {
    expect(invalidForCommandPrompt(tool({ scripts: { windows: 'start "" notepad' }, inputs: [input('file')] }))).toBe(true);
    expect(invalidForCommandPrompt(tool({ scripts: { windows: 'start "" notepad' } }))).toBe(false);
    expect(invalidForCommandPrompt(tool({ scripts: { windows: 'Invoke-Item $file' }, inputs: [input('file')] }))).toBe(false);
  });
});

describe('names', () => {
  it.each([
    ['Write Note!', 'write_note'],
    ['Create Track-2_x', 'create_track2_x'],
    ['ALL CAPS 42', 'all_caps_42'],
    ['already_snake', 'already_snake'],
    ['tab\there', 'tabhere'],
  ])('tool name typed %j -> %j', (typed, name) => {
    expect(toolNameOf(typed)).toBe(name);
  });
  it.each([
    ['track name', 'track name'],
    ['bpm', null],
    ['_x9', null],
    ['2x', '2x'],
  ])('input %j -> %j', (name, bad) => {
    expect(badInputName(tool({ inputs: [input('ok'), input(name)] }))).toBe(bad);
  });
});

describe('saving a definition', () => {
  it('normalises a tool without types from its scripts', () => {
    const [saved] = normaliseDefinition(definition([tool({ scripts: { macos: 'tell application "X" to quit', windows: 'start x', linux: 'true' } })])).tools;
    expect(saved?.interpreters).toEqual({ macos: 'applescript', windows: 'cmd', linux: 'sh' });
    const [typed] = normaliseDefinition(definition([tool({ scripts: { macos: 'open -a X', windows: 'start x', linux: 'true' }, interpreters: { macos: 'sh' } })])).tools;
    expect(typed?.interpreters).toEqual({ macos: 'sh', windows: 'powershell', linux: 'sh' });
  });

  it('refuses in order: old placeholders, then Command Prompt inputs, then an untyped macOS script', () => {
    const oldForm = tool({ name: 'set_tempo', scripts: { linux: 'echo {{ bpm }}' }, interpreters: { linux: 'sh' } });
    const prompt = tool({ name: 'open_file', scripts: { windows: 'start x' }, interpreters: { windows: 'cmd' }, inputs: [input('f')] });
    const untyped = tool({ name: 'play', scripts: { macos: 'open -a X' }, interpreters: { linux: 'sh' } });
    expect(saveRefusal(definition([untyped, prompt, oldForm]))).toBe(
      'Not saved: set_tempo still use the old {{...}} placeholders, which are no longer run. Rewrite the script to read its values as variables (the hint in each script box shows how), then save again.',
    );
    expect(saveRefusal(definition([untyped, prompt]))).toBe('Not saved: open_file use a Command Prompt script with inputs. Choose PowerShell for the Windows script, or remove the inputs.');
    expect(saveRefusal(definition([untyped]))).toBe(
      'Not saved: choose a script type (AppleScript or Shell) for the macOS script of play. Open the tool in the builder, pick one, and save again.',
    );
    expect(saveRefusal(definition([tool({ scripts: { linux: 'echo "$QIR_ARG_NAME"' }, interpreters: { linux: 'sh' } })]))).toBeNull();
  });

  it('starts each template with its tools and a blank one without an id', () => {
    const ableton = definitionFromTemplate(AUTOMATION_TEMPLATES[0]!);
    expect(ableton).toMatchObject({ id: 'ableton-live', name: 'Ableton Live', app: 'Ableton Live 12', version: '1.0.0' });
    expect(ableton.tools.map((t) => t.name)).toEqual(['create_audio_track', 'create_midi_track', 'play', 'stop', 'set_tempo', 'export_audio']);
    expect(saveRefusal(normaliseDefinition(ableton))).toBeNull();
    const blank = definitionFromTemplate(AUTOMATION_TEMPLATES[AUTOMATION_TEMPLATES.length - 1]!);
    expect(blank).toMatchObject({ id: '', name: '', tools: [] });
    expect(AUTOMATION_TEMPLATES.map((t) => t.label)).toEqual(['Ableton Live', 'Logic Pro', 'DaVinci Resolve', 'Final Cut Pro', 'Blender', 'Blank (Start from scratch)']);
  });
});
