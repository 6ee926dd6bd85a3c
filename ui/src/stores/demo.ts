// The demo player: runs a demo script from the "QIR Demos" folder beat by beat (captions,
// navigation, pauses, holds, and messages typed into the composer and sent), after checking
// that the engine and the accounts the script needs are ready, so a recording never breaks
// half-way. The control bar (shell/DemoBar.tsx) shows it and takes its keys.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { errorText } from '../platform/bridge';
import { record, text } from '../lib/answers';
import { parseDemoScript, pauseSeconds, type DemoScript } from '../lib/demoScript';
import type { ChatStore } from './chat';

export interface DemoDeps extends Pick<BridgeDeps, 'invoke'> {
  chat: ChatStore;
  preferences: () => { engine: string; councilMode: boolean; backgroundMode: boolean; localModel: string };
  /** The installed local models with their capabilities; null when not known. */
  localModels: () => { name: string; capabilities?: string[] }[] | null;
  navigate: (path: string) => void;
  sleep: (ms: number) => Promise<void>;
  toast: BridgeDeps['toast'];
}

export interface DemoState {
  script: DemoScript | null;
  scriptId: string | null;
  index: number;
  running: boolean;
  paused: boolean;
  hidden: boolean;
  caption: string | null;
  status: string;
  /** Starts a demo; answers the refusal to show in the chat, or null when it runs. */
  start: (id: string) => Promise<string | null>;
  advance: () => void;
  togglePause: () => void;
  toggleHidden: () => void;
  stop: () => void;
}

export type DemoStore = StoreApi<DemoState>;

const TYPE_MS = 26;
const AFTER_TYPING_MS = 450;
const POLL_MS = 120;
const DONE_POLL_MS = 200;
const END_WAIT_MS = 300_000;
const GOTO_MS = 700;
const BETWEEN_SAYS_MS = 600;

export function createDemoStore(deps: DemoDeps): DemoStore {
  // Each start takes a new number; a run whose number is no longer current stops.
  let runNumber = 0;

  return createStore<DemoState>()((set, get) => {
    const current = (run: number) => run === runNumber && get().running;

    async function waitWhilePaused(run: number): Promise<void> {
      while (current(run) && get().paused) await deps.sleep(POLL_MS);
    }

    async function waitFor(run: number, test: () => boolean, limitMs: number, everyMs: number): Promise<boolean> {
      for (let waited = 0; waited < limitMs; waited += everyMs) {
        if (!current(run)) return false;
        if (test()) return true;
        await deps.sleep(everyMs);
      }
      return test();
    }

    async function refusal(id: string, script: DemoScript): Promise<string | null> {
      const prefs = deps.preferences();
      if (script.beats.length === 0) return `"${id}" has no beats. Add a \`say:\` or \`note:\` line and try again.`;
      if (script.engine !== '' && script.engine !== prefs.engine) {
        return `This demo needs the **${script.engine}** engine (your Google data is only ever offered to the on-device engine). Pick it in the engine selector at the bottom of the sidebar, then run \`/demo ${id}\` again.`;
      }
      if (script.engine === 'ollama') {
        if (prefs.councilMode || prefs.backgroundMode) {
          return 'Turn **Council** and **Background** off before recording — both override the engine picker and would send this conversation to cloud engines.';
        }
        const routing = await deps.invoke<unknown>('get_setting_value', { key: 'llm_routing_mode' }).catch(() => null);
        if (typeof routing === 'string' && routing !== '' && routing !== 'auto') {
          return 'Set routing back to **Auto** in Settings before recording — "always use my preferred LLM" sends every message to the cloud, including the email content already in this conversation.';
        }
        const models = deps.localModels();
        const model = models?.find((m) => m.name === prefs.localModel);
        if (model?.capabilities && !model.capabilities.includes('tools')) {
          const capable = (models ?? []).filter((m) => m.capabilities?.includes('tools')).slice(0, 3);
          const next = capable.length > 0 ? ` Switch to ${capable.map((m) => `**${m.name}**`).join(', ')} in the sidebar` : ' Pull a tool-capable model';
          return `**${model.name}** can't call tools, so Gmail, Drive and Calendar won't work on it.${next}, then run \`/demo ${id}\` again.`;
        }
      }
      if (script.requires.includes('google')) {
        let state = 'unknown';
        let detail = 'Could not check the Google sign-in.';
        try {
          const health = record(await deps.invoke('google_auth_health'));
          state = text(health.state) || 'unknown';
          detail = text(health.detail) || detail;
        } catch {
          // Not checked: the refusal below says so.
        }
        if (state === 'reconnect_required' || state === 'not_connected') return `**Not ready to record.** ${detail}`;
        if (state === 'unknown') {
          return `**Couldn't verify Google before recording.** ${detail} Fix that first — a token that dies mid-take costs you the whole recording.`;
        }
      }
      return null;
    }

    async function say(run: number, script: DemoScript, value: string): Promise<string | null> {
      set({ status: 'typing…' });
      for (let i = 1; i <= value.length; i++) {
        if (!current(run)) return null;
        deps.chat.setState({ demoTyping: value.slice(0, i) });
        await deps.sleep(TYPE_MS);
      }
      await deps.sleep(AFTER_TYPING_MS);
      deps.chat.setState({ demoTyping: null });
      if (!current(run)) return null;
      set({ status: 'QIR is answering…' });
      const chat = deps.chat.getState();
      try {
        await chat.sendMessage(value);
      } catch (error) {
        deps.toast({ message: `Send failed: ${errorText(error)}`, type: 'error' });
        return 'Send failed — demo stopped';
      }
      // Sending returns once the turn has started streaming, and usually only when its answer
      // is in: waiting for a start here would hold every beat whose answer came quickly.
      const ended = await waitFor(run, () => !deps.chat.getState().isStreaming, END_WAIT_MS, DONE_POLL_MS);
      if (!current(run)) return null;
      if (!ended) return 'Turn never completed — demo stopped';
      const state = deps.chat.getState();
      const messages = state.conversations.find((c) => c.id === state.activeConversationId)?.messages ?? [];
      const last = messages.at(-1);
      if (last?.failure) return `Stopped — that turn failed: ${last.failure.title.slice(0, 120)}`;
      const request = [...messages].reverse().find((m) => m.role === 'user');
      if (script.engine === 'ollama' && request?.llmTier === 'cloud') return 'Stopped — that turn was routed to a cloud engine.';
      await deps.sleep(BETWEEN_SAYS_MS);
      return null;
    }

    // The bar goes when the run ends; how it ended stays on screen for a moment.
    function finish(number: number, status: string, type: 'success' | 'warning'): void {
      if (!current(number)) return;
      set({ running: false, status });
      deps.toast({ message: status, type });
    }

    async function run(number: number, script: DemoScript): Promise<void> {
      for (let index = 0; index < script.beats.length; index++) {
        await waitWhilePaused(number);
        if (!current(number)) return;
        const beat = script.beats[index];
        if (!beat) continue;
        set({ index });
        let stopped: string | null = null;
        if (beat.kind === 'note') set({ caption: beat.value });
        else if (beat.kind === 'goto') {
          set({ status: `→ ${beat.value}` });
          deps.navigate(beat.value);
          await deps.sleep(GOTO_MS);
        } else if (beat.kind === 'pause') await deps.sleep(pauseSeconds(beat.value) * 1000);
        else if (beat.kind === 'hold') {
          set({ paused: true, status: 'Holding — press → to continue' });
          await waitWhilePaused(number);
        } else stopped = await say(number, script, beat.value);
        if (stopped !== null) {
          finish(number, stopped, 'warning');
          return;
        }
      }
      finish(number, 'Demo complete', 'success');
    }

    return {
      script: null,
      scriptId: null,
      index: 0,
      running: false,
      paused: false,
      hidden: false,
      caption: null,
      status: '',

      start: async (id) => {
        const number = ++runNumber;
        let source: string;
        try {
          source = text(await deps.invoke('read_demo_script', { id }));
        } catch (error) {
          return errorText(error);
        }
        const script = parseDemoScript(source);
        const refused = await refusal(id, script);
        if (refused !== null) return refused;
        if (number !== runNumber) return null;
        set({ script, scriptId: id, index: 0, running: true, paused: false, hidden: false, caption: null, status: '' });
        void run(number, script);
        return null;
      },

      advance: () => set({ paused: false }),
      togglePause: () => set({ paused: !get().paused }),
      toggleHidden: () => set({ hidden: !get().hidden }),
      stop: () => {
        runNumber += 1;
        deps.chat.setState({ demoTyping: null });
        set({ running: false, paused: false, caption: null, status: '' });
      },
    };
  });
}
