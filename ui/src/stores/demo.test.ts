import { describe, expect, it, vi } from 'vitest';
import { createChatStore } from './chat';
import { createDemoStore } from './demo';
import { chatDeps } from '../testing/chatDeps';
import { ScriptedBridge } from '../testing/scriptedBridge';

function harness(engine = 'ollama') {
  const bridge = new ScriptedBridge();
  const settings = { engine, council: false, background: false, talkMode: false, autoSpeak: false, ttsProvider: 'kokoro' };
  const chat = createChatStore(chatDeps(bridge, settings));
  const visited: string[] = [];
  const waited = { ms: 0 };
  const demo = createDemoStore({
    invoke: bridge.invoke,
    toast: (toast) => bridge.toasts.push(toast),
    chat,
    preferences: () => ({ engine: settings.engine, councilMode: settings.council, backgroundMode: settings.background, localModel: 'qwen3:8b' }),
    localModels: () => [{ name: 'qwen3:8b', capabilities: ['tools'] }],
    navigate: (path) => visited.push(path),
    // Time passes at once: the run's waits are counted, not slept.
    sleep: async (ms) => {
      waited.ms += ms;
    },
  });
  return { bridge, chat, demo, settings, visited, waited };
}

describe('the demo player', () => {
  it.each([
    { source: '# Only a title', engine: 'ollama', refusal: '"intro" has no beats. Add a `say:` or `note:` line and try again.' },
    { source: '# Cloud\nengine: claude\nnote: hi', engine: 'ollama', refusal: /needs the \*\*claude\*\* engine/ },
    { source: '# Mail\nrequires: google\nnote: hi', engine: 'ollama', refusal: /Couldn't verify Google before recording/ },
  ])('refuses a script it cannot run: $refusal', async ({ source, engine, refusal }) => {
    const { bridge, demo } = harness(engine);
    bridge.on('read_demo_script', source);
    bridge.on('get_setting_value', 'auto');
    const answer = await demo.getState().start('intro');
    if (typeof refusal === 'string') expect(answer).toBe(refusal);
    else expect(answer).toMatch(refusal);
    expect(demo.getState().running).toBe(false);
  });

  it('runs its beats: a caption, a page, and a message typed into the composer and sent', async () => {
    const { bridge, chat, demo, visited, waited } = harness();
    bridge.on('read_demo_script', '# Tour\n## One\nnote: Welcome\ngoto: /dashboard\npause: soon\nsay: Hi QIR');
    bridge.on('get_setting_value', 'auto');
    bridge.on('analyze_request', { tier: 'local' });
    bridge.on('chat_local', (args) => {
      bridge.emit('chat-stream-done', { conversation_id: args.conversationId, full_content: 'Hello!' });
      return null;
    });
    chat.getState().initEvents();
    expect(await demo.getState().start('tour')).toBeNull();
    await vi.waitUntil(() => !demo.getState().running, { timeout: 3000 });
    expect(visited).toEqual(['/dashboard']);
    expect(demo.getState().caption).toBe('Welcome');
    expect(bridge.callsOf('chat_local').map((args) => args.message)).toEqual(['Hi QIR']);
    expect(chat.getState().demoTyping).toBeNull();
    expect(demo.getState().status).toBe('Demo complete');
    // The answer was in when sending returned: the run went on without waiting for a start.
    expect(waited.ms).toBeLessThan(5000);
  });
});
