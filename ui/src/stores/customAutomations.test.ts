// Saving a custom automation against a scripted bridge: what is refused before anything is sent,
// what is written, and the server entry that is registered once.
import { beforeEach, describe, expect, it, vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;
const answers = new Map<string, Handler>();
const calls: [string, Record<string, unknown>][] = [];

vi.mock('../platform/bridge', () => ({
  isDesktopShell: () => true,
  listen: () => () => {},
  invoke: async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    const handler = answers.get(name);
    if (!handler) throw new Error(`${name} is not available yet.`);
    return handler(args);
  },
}));

const { useCustomAutomationsStore } = await import('./customAutomations');
const { usePreferencesStore } = await import('./preferences');
const { useToastStore } = await import('./toasts');
const { resetOwnerCheck } = await import('../platform/ownerCheck');
const { AUTOMATION_TEMPLATES, definitionFromTemplate } = await import('../lib/customAutomation');

const called = (name: string) => calls.filter(([n]) => n === name).map(([, args]) => args);
const toasts = () => useToastStore.getState().toasts.map((t) => t.message);
const initial = usePreferencesStore.getState();

beforeEach(() => {
  answers.clear();
  calls.length = 0;
  resetOwnerCheck();
  useToastStore.setState({ toasts: [] });
  useCustomAutomationsStore.setState({ definitions: [] });
  usePreferencesStore.setState({ ...initial, loaded: true }, true);
  answers.set('change_security_setting', () => ({ ok: true }));
  answers.set('mcp_sync_enabled', () => []);
  answers.set('save_custom_automation', () => '/data/custom-automations/x.json');
});

describe('saving a custom automation', () => {
  it('refuses an old {{ }} placeholder with its sentence and sends nothing', async () => {
    const definition = {
      ...definitionFromTemplate(AUTOMATION_TEMPLATES[0]!),
      tools: [{ name: 'set_tempo', description: '', inputs: [], scripts: { linux: 'xdotool type {{ bpm }}' }, interpreters: { linux: 'sh' as const } }],
    };
    await expect(useCustomAutomationsStore.getState().saveDefinition(definition)).resolves.toBe(false);
    expect(calls).toEqual([]);
    expect(toasts()[0]).toMatch(/^Not saved: set_tempo still use the old \{\{\.\.\.\}\} placeholders/);
  });

  it('writes the normalised definition and registers "custom-{id}" switched off, once', async () => {
    const ableton = definitionFromTemplate(AUTOMATION_TEMPLATES[0]!);
    await expect(useCustomAutomationsStore.getState().saveDefinition(ableton)).resolves.toBe(true);
    await expect(useCustomAutomationsStore.getState().saveDefinition(ableton)).resolves.toBe(true);
    const written = called('save_custom_automation').map((args) => JSON.parse(String(args.definitionJson)));
    expect(written).toHaveLength(2);
    expect(written[0]).toMatchObject({ id: 'ableton-live', version: '1.0.0' });
    const entries = usePreferencesStore.getState().mcpServers.filter((s) => s.id === 'custom-ableton-live');
    expect(entries).toHaveLength(1);
    expect(entries[0]).toMatchObject({
      enabled: false,
      command: 'node',
      args: ['__BUNDLED__/mcp-servers/custom-runner/index.mjs', '__CUSTOM__/ableton-live.json'],
      source: 'custom',
    });
    expect(useCustomAutomationsStore.getState().definitions.map((d) => d.id)).toEqual(['ableton-live']);
    expect(toasts()).toContain('Saved: Ableton Live');
  });

  it('reports a failed write and registers nothing', async () => {
    answers.set('save_custom_automation', () => {
      throw new Error('Write failed: disk full');
    });
    await expect(useCustomAutomationsStore.getState().saveDefinition(definitionFromTemplate(AUTOMATION_TEMPLATES[4]!))).resolves.toBe(false);
    expect(toasts()).toContain('Failed to save: Write failed: disk full');
    expect(usePreferencesStore.getState().mcpServers.some((s) => s.id === 'custom-blender')).toBe(false);
  });
});
