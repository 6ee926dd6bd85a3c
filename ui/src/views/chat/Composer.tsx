import { Mic, Send, X } from 'lucide-react';
import { lazy, Suspense, useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from 'react';
import { ComposerActions, ModelSwitcher } from '../../controls/ModelSwitcher';
import { acceleratorPrefix } from '../../platform/platform';
import type { Attachment } from '../../lib/chatModel';
import { CLI_ENGINES } from '../../lib/chatModel';
import { workingFolderLabel, workingFolderTitle, type WorkingFolder } from '../../lib/workingFolder';
import { backgroundTaskStore, chatStore, cognitiveStore, fileAccessStore, useChat, useWorkspaces } from '../../stores/live';
import { usePreferencesStore } from '../../stores/preferences';
import { useToastStore } from '../../stores/toasts';
import { acceptAttachments, ACCEPT_LIST, MAX_ATTACHMENTS } from './attachments';
import { DICTATION_TEXTS, startDictation } from './dictation';

// Loaded with the first image that waits for its crop, not with the page.
const CropDialog = lazy(() => import('./CropDialog').then((module) => ({ default: module.CropDialog })));

// Where a command-line turn will run, for a command-line engine in normal mode. Asked again when
// the conversation, its workspace, the engine, the workspace list or the number of messages
// changes, and when a turn was granted a folder; a failed answer hides it.
function WorkingFolderChip() {
  const engine = usePreferencesStore((s) => s.activeEngine);
  const council = usePreferencesStore((s) => s.councilMode);
  const background = usePreferencesStore((s) => s.backgroundMode);
  const conversationId = useChat((s) => s.activeConversationId);
  const conversationWorkspace = useChat((s) => s.conversations.find((c) => c.id === s.activeConversationId)?.workspaceId ?? null);
  const messageCount = useChat((s) => s.conversations.find((c) => c.id === s.activeConversationId)?.messages.length ?? 0);
  const activeWorkspace = useWorkspaces((s) => s.activeWorkspaceId);
  const workspaceList = useWorkspaces((s) => s.workspaces.map((w) => `${w.id}:${w.path}`).join('|'));
  const [folder, setFolder] = useState<WorkingFolder | null>(null);
  const [grants, setGrants] = useState(0);
  const shown = CLI_ENGINES.has(engine) && !council && !background;
  const workspaceId = conversationWorkspace ?? activeWorkspace;

  useEffect(() => fileAccessStore.getState().onGrantsChanged(() => setGrants((n) => n + 1)), []);
  useEffect(() => {
    if (!shown) return;
    let current = true;
    chatStore
      .getState()
      .workingFolder(conversationId, workspaceId, engine)
      .then((answer) => {
        if (current) setFolder(answer);
      })
      .catch(() => {
        if (current) setFolder(null);
      });
    return () => {
      current = false;
    };
  }, [shown, conversationId, workspaceId, engine, workspaceList, messageCount, grants]);

  if (!shown || folder === null) return null;
  return (
    <span className="max-w-[14rem] truncate rounded-full border border-qir-border px-2 py-0.5 text-xs text-qir-text-muted" title={workingFolderTitle(folder)} data-testid="working-folder-chip">
      {workingFolderLabel(folder)}
    </span>
  );
}

export type SendHandling = 'interrupt' | 'queue';

const ENGINE_DESTINATIONS: Record<string, string> = {
  claude: 'sends to Anthropic',
  gemini: 'sends to Google',
  copilot: 'sends to GitHub Copilot',
  codex: 'sends to OpenAI',
};

function SendModeMenu() {
  const council = usePreferencesStore((s) => s.councilMode);
  const background = usePreferencesStore((s) => s.backgroundMode);
  const [open, setOpen] = useState(false);
  const label = council ? 'Council' : background ? 'Background' : 'Normal';
  const choose = (mode: 'normal' | 'background' | 'council') => {
    const p = usePreferencesStore.getState();
    p.setCouncilMode(mode === 'council');
    p.setBackgroundMode(mode === 'background');
    setOpen(false);
  };
  useEffect(() => {
    if (!open) return;
    const onKey = (e: globalThis.KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);
  return (
    <div className="relative">
      <button type="button" className="qir-secondary-button text-xs" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        Send mode: {label}
      </button>
      {open && (
        <div role="menu" aria-label="Choose how QIR handles this message" className="absolute bottom-full left-0 z-20 mb-2 w-72 rounded-xl border border-qir-border bg-qir-surface p-2 shadow-lg">
          <p className="px-2 text-xs font-semibold text-qir-text">Send mode</p>
          <p className="px-2 pb-1 text-xs text-qir-text-muted">Applies to your next message</p>
          {(
            [
              ['normal', 'Normal', 'One focused response in this conversation'],
              ['background', 'Background', 'Run the request as a task while you keep working'],
              ['council', 'Council', 'Ask available engines and synthesize one answer'],
            ] as const
          ).map(([mode, title, detail]) => (
            <button key={mode} type="button" role="menuitemradio" aria-checked={label === title} className="block w-full rounded-lg px-2 py-1.5 text-left hover:bg-qir-canvas" onClick={() => choose(mode)}>
              <span className="block text-sm text-qir-text">{title}</span>
              <span className="block text-xs text-qir-text-muted">{detail}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function Composer({ handling }: { handling: SendHandling }) {
  const [text, setText] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [dictating, setDictating] = useState(false);
  const [dragging, setDragging] = useState(false);
  // Images waiting for the crop dialog, first one shown; not attached until answered.
  const [cropQueue, setCropQueue] = useState<Attachment[]>([]);
  const lastKey = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const streaming = useChat((s) => s.isStreaming);
  const restored = useChat((s) => s.restoredDraft);
  const demoTyping = useChat((s) => s.demoTyping);
  const consent = useChat((s) => s.attachmentConsentRequest);
  const siteChoice = useChat((s) => s.siteChoiceRequest);
  const engine = usePreferencesStore((s) => s.activeEngine);
  const background = usePreferencesStore((s) => s.backgroundMode);
  const addToast = useToastStore((s) => s.addToast);

  useEffect(() => {
    if (!restored) return;
    setText((current) => (current === '' ? restored.content : `${current} ${restored.content}`));
    setAttachments((current) => [...current, ...restored.attachments].slice(0, MAX_ATTACHMENTS));
    chatStore.getState().clearRestoredDraft();
  }, [restored]);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 200)}px`;
  }, [text]);

  const placeholder = dictating
    ? 'Listening...'
    : streaming
      ? handling === 'queue'
        ? 'Queue a task to run next…'
        : 'Send a message to QIR while it works…'
      : background
        ? 'Describe one or more jobs — they run in parallel in the background…'
        : 'Ask QIR anything...';

  const send = () => {
    const content = text.trim();
    if (content === '' && attachments.length === 0) return;
    if (consent) {
      addToast({ message: 'Answer the attachment question above first (cloud or on-device).', type: 'warning', duration: 4000 });
      return;
    }
    if (siteChoice) {
      addToast({ message: 'Pick a site above first (or cancel).', type: 'warning', duration: 4000 });
      return;
    }
    if (cropQueue.length > 0) {
      addToast({ message: "Finish or cancel the image crop first — it isn't attached yet.", type: 'warning', duration: 4000 });
      return;
    }
    const sentAttachments = attachments;
    setText('');
    setAttachments([]);
    const chat = chatStore.getState();
    if (/^\/demo\b/i.test(content)) {
      void chat.sendMessage(content, sentAttachments);
      return;
    }
    if (chat.isStreaming) {
      if (handling === 'queue') {
        void backgroundTaskStore
          .getState()
          .queueTask({ title: content.slice(0, 48), prompt: content, workspaceId: null, engine, split: false })
          .catch((error: unknown) => console.warn('queue task failed', error));
      } else {
        void chat.pushInterrupt(content).catch(() => undefined);
      }
      return;
    }
    if (background && sentAttachments.length === 0) {
      void chat.dispatchBackground(content);
      return;
    }
    void chat.sendMessage(content, sentAttachments);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const now = Date.now();
    const interval = lastKey.current === 0 ? 0 : now - lastKey.current;
    lastKey.current = now;
    cognitiveStore.getState().reportKeyEvent(interval, event.key === 'Backspace' || event.key === 'Delete');
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      send();
    }
  };

  const onFiles = async (event: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(event.target.files ?? []);
    event.target.value = '';
    await attach(files);
  };

  const attach = async (files: File[]) => {
    if (files.length === 0) return;
    const { added, images, problems, dropped, skippedImages } = await acceptAttachments(files, attachments.length, cropQueue.length);
    if (problems.length > 0) addToast({ message: `Couldn't attach: ${problems.join('; ')}`, type: 'error', duration: 6000 });
    if (dropped) addToast({ message: `Up to ${MAX_ATTACHMENTS} attachments per message — extra files were dropped.`, type: 'warning', duration: 4000 });
    if (skippedImages > 0) addToast({ message: `Up to ${MAX_ATTACHMENTS} attachments per message — ${skippedImages} image(s) skipped.`, type: 'warning', duration: 4000 });
    setAttachments((current) => [...current, ...added].slice(0, MAX_ATTACHMENTS));
    if (images.length > 0) setCropQueue((current) => [...current, ...images]);
  };

  const stopDictation = useRef<(() => void) | null>(null);
  const dictate = () => {
    if (stopDictation.current) {
      stopDictation.current();
      return;
    }
    const stop = startDictation(text.trim(), {
      setText,
      toast: (message, type, duration) => addToast({ message, type, duration }),
      ended: () => {
        stopDictation.current = null;
        setDictating(false);
      },
    });
    if (!stop) {
      addToast({ message: DICTATION_TEXTS.unavailable, type: 'warning', duration: 5000 });
      return;
    }
    stopDictation.current = stop;
    setDictating(true);
  };

  const note = engine === 'ollama' ? 'Built-in · hard requests may go to the cloud provider whose key you added' : `Cloud — ${ENGINE_DESTINATIONS[engine] ?? ''}`;

  const cropping = cropQueue[0];
  return (
    <div className="mx-auto w-full max-w-3xl px-4 pb-4">
      {cropping && (
        <Suspense fallback={null}>
          <CropDialog
            key={`${cropping.name}-${cropQueue.length}`}
            image={cropping}
            onDone={(attachment) => {
              if (attachment) setAttachments((current) => [...current, attachment].slice(0, MAX_ATTACHMENTS));
              setCropQueue((current) => current.slice(1));
            }}
          />
        </Suspense>
      )}
      <div
        className={`rounded-2xl border bg-qir-surface p-2 shadow-sm ${dragging ? 'border-qir-focus' : 'border-qir-border'}`}
        onDragOver={(e) => {
          if (!e.dataTransfer.types.includes('Files')) return;
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={(e) => {
          e.preventDefault();
          setDragging(false);
          void attach(Array.from(e.dataTransfer.files));
        }}
      >
        {dragging && <p className="px-2 text-xs text-qir-text-muted">Drop image or document here</p>}
        {attachments.length > 0 && (
          <ul className="mb-2 flex flex-wrap gap-2" aria-label="Attachments">
            {attachments.map((a, index) => (
              <li key={`${a.name}-${index}`} className="flex items-center gap-1 rounded-lg border border-qir-border px-2 py-1 text-xs text-qir-text">
                {a.type === 'image' ? (
                  <img src={`data:${a.mediaType};base64,${a.data}`} alt="" className="h-8 w-8 rounded object-cover" />
                ) : (
                  <span>{a.mediaType === 'application/pdf' ? 'PDF' : 'Document'}</span>
                )}
                <span>{a.name}</span>
                <button type="button" className="qir-text-button" aria-label={`Remove attachment ${a.name}`} onClick={() => setAttachments(attachments.filter((_, i) => i !== index))}>
                  <X size={12} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        )}
        <textarea
          ref={area}
          aria-label="Message QIR"
          className="max-h-[200px] w-full resize-none bg-transparent px-2 py-1 text-sm text-qir-text outline-none placeholder:text-qir-text-muted"
          rows={1}
          placeholder={placeholder}
          value={demoTyping ?? text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={(e) => {
            const images = Array.from(e.clipboardData.files).filter((f) => f.type.startsWith('image/'));
            if (images.length === 0) return;
            e.preventDefault();
            void attach(images);
          }}
        />
        <div className="flex min-w-0 items-center gap-2 pt-1">
          <input ref={fileInput} type="file" multiple accept={ACCEPT_LIST} className="hidden" aria-label="Add files or photos" onChange={(e) => void onFiles(e)} />
          <ComposerActions
            onAddFiles={() => fileInput.current?.click()}
            onInsert={(insert) => setText((current) => (current === '' ? insert : `${current} ${insert}`))}
          />
          <SendModeMenu />
          <ModelSwitcher />
          <WorkingFolderChip />
          <div className="ml-auto flex shrink-0 items-center gap-2">
            <button
              type="button"
              className="qir-icon-button"
              aria-label={dictating ? 'Stop voice dictation and keep draft' : 'Start voice dictation'}
              title="Voice input — click to speak"
              onClick={dictate}
            >
              <Mic size={16} aria-hidden="true" />
            </button>
            <button type="button" className="qir-icon-button" aria-label="Send message" disabled={text.trim() === '' && attachments.length === 0} onClick={send}>
              <Send size={16} aria-hidden="true" />
            </button>
          </div>
        </div>
      </div>
      <p className="mt-1 flex gap-3 px-2 text-xs text-qir-text-muted">
        <span>{note}</span>
        <span className="ml-auto">{acceleratorPrefix()}K</span>
      </p>
    </div>
  );
}
