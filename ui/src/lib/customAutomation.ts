// Custom app automations: a desktop application described as tools, each with named inputs and
// one script per operating system. The rules here decide a script's type, normalise a definition
// before it is saved, and refuse what the runner would not run as the user meant.
export type PlatformKey = 'macos' | 'windows' | 'linux';
export type ScriptType = 'applescript' | 'sh' | 'powershell' | 'cmd';
export type InputType = 'string' | 'number' | 'boolean';

export interface ToolInput {
  name: string;
  type: InputType;
  description: string;
  required: boolean;
  enum?: string[];
  maxLength?: number;
}

export interface AutomationTool {
  name: string;
  description: string;
  inputs: ToolInput[];
  scripts: Partial<Record<PlatformKey, string>>;
  interpreters: Partial<Record<PlatformKey, ScriptType>>;
}

export interface AutomationDefinition {
  id: string;
  name: string;
  description: string;
  version: string;
  app: string;
  tools: AutomationTool[];
}

export const PLATFORM_KEYS: readonly PlatformKey[] = ['macos', 'windows', 'linux'];

export const PLATFORM_LABELS: Readonly<Record<PlatformKey, string>> = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };

export const SCRIPT_TYPES: Readonly<Record<PlatformKey, readonly { value: ScriptType; label: string }[]>> = {
  macos: [
    { value: 'applescript', label: 'AppleScript' },
    { value: 'sh', label: 'Shell (sh)' },
  ],
  windows: [
    { value: 'powershell', label: 'PowerShell' },
    { value: 'cmd', label: 'Command Prompt' },
  ],
  linux: [{ value: 'sh', label: 'Shell (sh)' }],
};

export const DEFAULT_SCRIPT_TYPE: Readonly<Record<PlatformKey, ScriptType>> = { macos: 'applescript', windows: 'powershell', linux: 'sh' };

const INPUT_HINTS: Readonly<Record<ScriptType, string>> = {
  powershell: 'Read an input as a variable named after it, for example $bpm (or $QIR_ARGS.bpm).',
  sh: 'Read an input as "$QIR_ARG_NAME": its name in capitals, in quotes, for example "$QIR_ARG_BPM".',
  applescript: 'Read inputs with item 1 of argv, item 2 of argv, in the order the inputs are listed.',
  cmd: 'Command Prompt scripts cannot take inputs.',
};

/** The two lines of a script box's placeholder: an example, then how the script reads inputs. */
export function scriptPlaceholder(platform: PlatformKey, type: ScriptType): string {
  const example =
    type === 'applescript'
      ? 'tell application "App Name" to ...'
      : type === 'powershell'
        ? '$wshell = New-Object -ComObject WScript.Shell'
        : type === 'cmd'
          ? 'start "" notepad'
          : platform === 'macos'
            ? 'open -a "App Name"'
            : 'xdotool key ...';
  return `${example}\n${INPUT_HINTS[type]}`;
}

const blank = (text: string | undefined) => (text ?? '').trim() === '';

/** The type a script's text suggests, for a tool saved before types were chosen. */
export function guessScriptType(platform: PlatformKey, script: string): ScriptType {
  if (platform === 'macos') {
    const trimmed = script.trim();
    return trimmed.startsWith('tell ') || trimmed.startsWith('do ') || script.includes('end tell') ? 'applescript' : 'sh';
  }
  if (platform === 'windows') {
    return ['$', 'Get-', 'New-Object', 'Invoke-'].some((mark) => script.includes(mark)) ? 'powershell' : 'cmd';
  }
  return 'sh';
}

export function effectiveScriptType(tool: AutomationTool, platform: PlatformKey): ScriptType {
  const chosen = tool.interpreters[platform];
  if (chosen) return chosen;
  const script = tool.scripts[platform];
  if (Object.keys(tool.interpreters).length === 0 && !blank(script)) return guessScriptType(platform, script ?? '');
  return DEFAULT_SCRIPT_TYPE[platform];
}

/** A Command Prompt script has no way to receive inputs. */
export function invalidForCommandPrompt(tool: AutomationTool): boolean {
  return tool.inputs.length > 0 && !blank(tool.scripts.windows) && effectiveScriptType(tool, 'windows') === 'cmd';
}

/** What an input name must look like: it becomes a variable name in the script. */
export const INPUT_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** The first input whose name a script could not read, or null. */
export function badInputName(tool: AutomationTool): string | null {
  return tool.inputs.find((input) => !INPUT_NAME.test(input.name))?.name ?? null;
}

/** A typed tool name in snake_case: letters lower-cased, each space a "_", anything else but
 * a-z, 0-9 and "_" dropped, so "Write Note!" is "write_note". */
export function toolNameOf(typed: string): string {
  return typed.toLowerCase().replace(/ /g, '_').replace(/[^a-z0-9_]/g, '');
}

/** A definition id from a name: lower case, every run of other characters a "-". */
export function automationIdOf(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, '-');
}

/** A template label as an id: as above, without a trailing "-". */
export function templateIdOf(label: string): string {
  return automationIdOf(label).replace(/-+$/, '');
}

export function normaliseTool(tool: AutomationTool): AutomationTool {
  const interpreters: Partial<Record<PlatformKey, ScriptType>> = { ...tool.interpreters };
  if (Object.keys(tool.interpreters).length === 0) {
    for (const platform of PLATFORM_KEYS) {
      const script = tool.scripts[platform];
      if (!blank(script)) interpreters[platform] = guessScriptType(platform, script ?? '');
    }
  } else {
    if (!blank(tool.scripts.windows) && !interpreters.windows) interpreters.windows = 'powershell';
    if (!blank(tool.scripts.linux) && !interpreters.linux) interpreters.linux = 'sh';
  }
  return { ...tool, interpreters };
}

export function normaliseDefinition(definition: AutomationDefinition): AutomationDefinition {
  return { ...definition, tools: definition.tools.map(normaliseTool) };
}

const OLD_PLACEHOLDER = /\{\{\s*[A-Za-z_][A-Za-z0-9_.-]*\s*\}\}/;

/** The first reason a normalised definition must not be saved, or null. */
export function saveRefusal(definition: AutomationDefinition): string | null {
  const names = (tools: AutomationTool[]) => tools.map((tool) => tool.name).join(', ');
  const oldForm = definition.tools.filter((tool) => PLATFORM_KEYS.some((platform) => OLD_PLACEHOLDER.test(tool.scripts[platform] ?? '')));
  if (oldForm.length > 0) {
    return `Not saved: ${names(oldForm)} still use the old {{...}} placeholders, which are no longer run. Rewrite the script to read its values as variables (the hint in each script box shows how), then save again.`;
  }
  const commandPrompt = definition.tools.filter(invalidForCommandPrompt);
  if (commandPrompt.length > 0) {
    return `Not saved: ${names(commandPrompt)} use a Command Prompt script with inputs. Choose PowerShell for the Windows script, or remove the inputs.`;
  }
  const untyped = definition.tools.filter((tool) => !blank(tool.scripts.macos) && !tool.interpreters.macos);
  if (untyped.length > 0) {
    return `Not saved: choose a script type (AppleScript or Shell) for the macOS script of ${names(untyped)}. Open the tool in the builder, pick one, and save again.`;
  }
  return null;
}

/** The server entry's launch of a saved definition, run by the shipped runner. */
export function customServerArgs(id: string): string[] {
  return ['__BUNDLED__/mcp-servers/custom-runner/index.mjs', `__CUSTOM__/${id}.json`];
}

// ---- templates ----

export interface AutomationTemplate {
  label: string;
  app: string;
  description: string;
  tools: AutomationTool[];
}

function tool(
  name: string,
  description: string,
  scripts: Partial<Record<PlatformKey, string>>,
  inputs: ToolInput[] = [],
): AutomationTool {
  const interpreters: Partial<Record<PlatformKey, ScriptType>> = {};
  if (scripts.macos !== undefined) interpreters.macos = 'applescript';
  if (scripts.windows !== undefined) interpreters.windows = 'powershell';
  if (scripts.linux !== undefined) interpreters.linux = 'sh';
  return { name, description, inputs, scripts, interpreters };
}

const input = (name: string, type: InputType, description: string, required: boolean, extra: Partial<ToolInput> = {}): ToolInput => ({
  name,
  type,
  description,
  required,
  ...extra,
});

/** An AppleScript that brings `app` forward and runs `body` inside its System Events process. */
const mac = (app: string, body: string) =>
  `tell application "${app}" to activate\ntell application "System Events"\n  tell process "${app}"\n    ${body}\n  end tell\nend tell`;
const menu = (app: string, top: string, item: string) => mac(app, `click menu item "${item}" of menu "${top}" of menu bar 1`);
const submenu = (app: string, top: string, sub: string, item: string) =>
  mac(app, `click menu item "${item}" of menu "${sub}" of menu item "${sub}" of menu "${top}" of menu bar 1`);
const keys = (app: string, stroke: string) => mac(app, stroke);
/** PowerShell: bring the window whose title names `title` forward, wait, send `keys`. */
const win = (title: string, sendKeys: string) =>
  `$wshell = New-Object -ComObject WScript.Shell\n$null = $wshell.AppActivate('${title}')\nStart-Sleep -Milliseconds 300\n$wshell.SendKeys('${sendKeys}')`;

const ABLETON = 'Ableton Live 12';

export const AUTOMATION_TEMPLATES: readonly AutomationTemplate[] = [
  {
    label: 'Ableton Live',
    app: ABLETON,
    description: 'Music production — create tracks, add effects, control transport',
    tools: [
      tool(
        'create_audio_track',
        'Create a new audio track',
        { macos: menu(ABLETON, 'Create', 'Insert Audio Track'), windows: win('Ableton Live', '^t') },
        [input('track_name', 'string', 'Name for the new track', false)],
      ),
      tool(
        'create_midi_track',
        'Create a new MIDI track',
        { macos: menu(ABLETON, 'Create', 'Insert MIDI Track'), windows: win('Ableton Live', '^+t') },
        [input('track_name', 'string', 'Name for the new track', false)],
      ),
      tool('play', 'Start playback', { macos: keys(ABLETON, 'keystroke space'), windows: win('Ableton Live', ' ') }),
      tool('stop', 'Stop playback', { macos: keys(ABLETON, 'keystroke space'), windows: win('Ableton Live', ' ') }),
      tool(
        'set_tempo',
        'Set project tempo (BPM)',
        {
          macos: `on run argv\n${mac(ABLETON, 'set value of text field 1 of group 1 of toolbar 1 of window 1 to item 1 of argv')}\nend run`,
        },
        [input('bpm', 'number', 'Tempo in beats per minute', true)],
      ),
      tool('export_audio', 'Export audio (render)', { macos: menu(ABLETON, 'File', 'Export Audio/Video...'), windows: win('Ableton Live', '^+r') }),
    ],
  },
  {
    label: 'Logic Pro',
    app: 'Logic Pro',
    description: "Music production — Apple's professional DAW",
    tools: [
      tool('create_audio_track', 'Create a new audio track', { macos: submenu('Logic Pro', 'Track', 'New Tracks...', 'Audio') }),
      tool('create_software_instrument', 'Create a software instrument track', { macos: submenu('Logic Pro', 'Track', 'New Tracks...', 'Software Instrument') }),
      tool('play', 'Start playback', { macos: keys('Logic Pro', 'keystroke space') }),
      tool('record', 'Start recording', { macos: keys('Logic Pro', 'keystroke "r"') }),
      tool('bounce', 'Bounce project to audio file', { macos: keys('Logic Pro', 'keystroke "b" using command down') }),
    ],
  },
  {
    label: 'DaVinci Resolve',
    app: 'DaVinci Resolve',
    description: 'Video editing, color grading, and VFX',
    tools: [
      tool('new_timeline', 'Create a new timeline', { macos: menu('DaVinci Resolve', 'File', 'Create New Timeline...') }, [
        input('name', 'string', 'Name for the timeline', false),
      ]),
      tool('import_media', 'Open import dialog', { macos: keys('DaVinci Resolve', 'keystroke "i" using command down') }),
      tool(
        'switch_page',
        'Switch to a workspace page',
        { macos: `on run argv\n${mac('DaVinci Resolve', 'click menu item (item 1 of argv) of menu "Workspace" of menu bar 1')}\nend run` },
        [input('page', 'string', 'The page to open', true, { enum: ['media', 'cut', 'edit', 'fusion', 'color', 'fairlight', 'deliver'] })],
      ),
      tool('render', 'Add to render queue and start render', { macos: keys('DaVinci Resolve', 'keystroke "r" using {command down, shift down}') }),
    ],
  },
  {
    label: 'Final Cut Pro',
    app: 'Final Cut Pro',
    description: 'Professional video editing on macOS',
    tools: [
      tool('new_project', 'Create a new project', { macos: keys('Final Cut Pro', 'keystroke "n" using command down') }),
      tool('import_media', 'Import media files', { macos: keys('Final Cut Pro', 'keystroke "i" using command down') }),
      tool('play', 'Play/pause', { macos: keys('Final Cut Pro', 'keystroke space') }),
      tool('blade', 'Cut clip at playhead', { macos: keys('Final Cut Pro', 'keystroke "b" using command down') }),
      tool('export', 'Share/export project', { macos: keys('Final Cut Pro', 'keystroke "e" using command down') }),
    ],
  },
  {
    label: 'Blender',
    app: 'Blender',
    description: '3D modeling, animation, and rendering',
    tools: [
      tool('new_file', 'Create a new file', { macos: keys('Blender', 'keystroke "n" using command down'), linux: 'xdotool search --class Blender windowactivate --sync key ctrl+n' }),
      tool('render_image', 'Render current frame', { macos: keys('Blender', 'key code 111'), linux: 'xdotool search --class Blender windowactivate --sync key F12' }),
      tool(
        'run_script',
        'Execute a Python script in Blender',
        {
          macos: 'tell application "System Events"\n  tell process "Blender"\n  end tell\nend tell',
          linux: 'xdotool search --class Blender windowactivate --sync type --delay 1 -- "$QIR_ARG_SCRIPT"',
        },
        [input('script', 'string', 'Python code to run in Blender\'s console', true, { maxLength: 20000 })],
      ),
    ],
  },
  { label: 'Blank (Start from scratch)', app: '', description: 'Create a custom automation from scratch', tools: [] },
];

/**
 * The definition a chosen template starts the wizard with. A blank one starts without an id, so
 * that its name gives it one: two automations built from scratch must not share a file.
 */
export function definitionFromTemplate(template: AutomationTemplate): AutomationDefinition {
  const blankTemplate = template.tools.length === 0 && template.app === '';
  return {
    id: blankTemplate ? '' : templateIdOf(template.label),
    name: blankTemplate ? '' : template.label,
    description: template.description,
    version: '1.0.0',
    app: template.app,
    tools: structuredClone(template.tools),
  };
}
