import { useEffect, useRef, useState } from 'react';
import { acceleratorPrefix } from '../../platform/platform';
import { useAccountStore } from '../../stores/account';
import { engineTag, type Message, type ToolCall } from '../../lib/chatModel';
import { ENGINE_LABELS } from '../../lib/engineCatalog';
import { chatStore, useApprovals, useChat } from '../../stores/live';
import { usePreferencesStore } from '../../stores/preferences';
import { ApprovalQueue } from './ApprovalQueue';
import { Composer, type SendHandling } from './Composer';
import { JumpTo, ThreadSnapshot, useSnapshotToggle } from './ConversationMap';
import { CouncilPanel } from './CouncilPanel';
import { copyText, FailureCard } from './FailureCard';
import { PlanPanel } from './PlanPanel';
import { RichText } from './RichText';

const STARTERS: [string, string][] = [
  ['Analytics', "What's my business health?"],
  ['Sales', "Show me today's leads"],
  ['Monitoring', 'Check my site uptime'],
  ['Content', 'Draft a social media post'],
  ['Reports', 'Summarize client activity'],
  ['SEO', 'Review SEO performance'],
];

const DENIED = '[QIR_APPROVAL_DENIED]';

function time(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

function greeting(now = new Date()): string {
  const hour = now.getHours();
  return hour < 12 ? 'Good morning' : hour < 17 ? 'Good afternoon' : 'Good evening';
}

function toolState(call: ToolCall, waiting: boolean): string {
  if (call.status === 'calling') return waiting ? 'waiting for your approval' : 'running...';
  const result = (call.result ?? '').trimStart();
  if (result.startsWith(DENIED)) return /was NOT run/.test(result) ? 'not run' : 'refused';
  return call.isError ? 'error' : 'done';
}

function ToolList({ calls }: { calls: ToolCall[] }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="mt-2 text-xs">
      <button type="button" className="qir-text-button" aria-expanded={open} onClick={() => setOpen(!open)}>
        {calls.length} {calls.length === 1 ? 'tool used' : 'tools used'}
      </button>
      {open && (
        <ul className="mt-1 space-y-1">
          {calls.map((call, index) => (
            <li key={index} className="text-qir-text-muted">
              <span className={call.isError ? 'text-qir-danger' : 'text-qir-success'}>{call.isError ? '✗' : '✓'}</span> {call.toolName}
              {call.result ? `: ${call.result.length > 300 ? `${call.result.slice(0, 300)}...` : call.result}` : ''}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function MessageCard({ message }: { message: Message }) {
  const [copied, setCopied] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(message.content);
  const streaming = useChat((s) => s.isStreaming);
  const speaking = useChat((s) => s.isSpeaking);
  const talkMode = usePreferencesStore((s) => s.talkMode);
  if (message.role === 'system') {
    return (
      <div role="status" className="mx-auto max-w-xl rounded-lg border border-qir-border px-3 py-2 text-center text-xs text-qir-text-muted">
        <RichText text={message.content} />
      </div>
    );
  }
  const mine = message.role === 'user';
  return (
    <article className={`rounded-2xl border border-qir-border p-4 ${mine ? 'bg-qir-canvas' : 'bg-qir-surface'}`} data-testid={mine ? 'user-message' : 'assistant-message'} aria-label={mine ? 'You' : 'QIR'}>
      <header className="mb-1 flex items-center gap-2 text-xs text-qir-text-muted">
        <span className="font-semibold text-qir-text">{mine ? 'You' : 'QIR'}</span>
        <span className="rounded-full border border-qir-border px-1.5">{engineTag(message)}</span>
        <time dateTime={message.createdAt}>{time(message.createdAt)}</time>
      </header>
      {message.council && message.council.length > 0 && <CouncilPanel contributions={message.council} running={false} />}
      {message.failure ? (
        <FailureCard messageId={message.id} report={message.failure} createdAt={message.createdAt} />
      ) : editing ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (draft.trim() === '') return;
            setEditing(false);
            void chatStore.getState().editAndResend(message.id, draft.trim());
          }}
        >
          <textarea aria-label="Edit message" className="w-full rounded-lg border border-qir-border bg-qir-surface p-2 text-sm text-qir-text" value={draft} onChange={(e) => setDraft(e.target.value)} />
          <div className="mt-1 flex gap-2 text-xs">
            <button type="submit" className="qir-secondary-button" disabled={streaming}>
              Send
            </button>
            <button type="button" className="qir-text-button" onClick={() => setEditing(false)}>
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <RichText text={message.content} />
      )}
      {message.toolCalls && message.toolCalls.length > 0 && <ToolList calls={message.toolCalls} />}
      {!message.failure && (
        <div className="mt-2 flex gap-2 text-xs">
          <button
            type="button"
            className="qir-text-button"
            onClick={() =>
              void copyText(message.content).then(() => {
                setCopied(true);
                setTimeout(() => setCopied(false), 1500);
              })
            }
          >
            {copied ? 'Copied' : 'Copy'}
          </button>
          {mine && !editing && (
            <button type="button" className="qir-text-button" disabled={streaming} onClick={() => setEditing(true)}>
              Edit
            </button>
          )}
          {!mine && talkMode && (
            <button type="button" className="qir-text-button" onClick={() => (speaking ? chatStore.getState().stopSpeaking() : void chatStore.getState().speak(message.content))}>
              {speaking ? 'Stop' : 'Play'}
            </button>
          )}
        </div>
      )}
    </article>
  );
}

function RunningTurn() {
  const content = useChat((s) => s.streamingContent);
  const thinking = useChat((s) => s.streamingThinking);
  const calls = useChat((s) => s.pendingToolCalls);
  const tier = useChat((s) => s.streamTier);
  const activeId = useChat((s) => s.activeConversationId);
  const pending = useApprovals((s) => s.pending);
  const councilId = useChat((s) => s.councilConvId);
  const councilPhase = useChat((s) => s.councilPhase);
  const roster = useChat((s) => s.councilRoster);
  const contributions = useChat((s) => s.pendingCouncil);
  const refused = calls.filter((c) => c.status === 'done' && (c.result ?? '').trimStart().startsWith(DENIED) && !/was NOT run/.test(c.result ?? '')).length;
  return (
    <article className="rounded-2xl border border-qir-border bg-qir-surface p-4" data-testid="running-turn" aria-label="QIR working">
      <header className="mb-1 flex items-center gap-2 text-xs text-qir-text-muted">
        <span className="font-semibold text-qir-text">QIR</span>
        <span>Working</span>
        {tier && <span className="rounded-full border border-qir-border px-1.5">{tier}</span>}
      </header>
      {councilId !== null && councilId === activeId && <CouncilPanel contributions={contributions} running phase={councilPhase} roster={roster} />}
      {calls.length > 0 && (
        <ul className="mb-2 space-y-1 text-xs" aria-label="Tool activity">
          {calls.map((call, index) => {
            const waiting = pending.some((r) => r.toolName === call.toolName && r.conversationId === activeId && r.status === 'pending' && !r.approveOnPhone);
            return (
              <li key={index} className="text-qir-text">
                <span className="font-mono">{call.toolName}</span> <span className="text-qir-text-muted">{toolState(call, waiting)}</span>
              </li>
            );
          })}
          {refused > 0 && (
            <li className="text-qir-text-muted">
              {refused} {refused === 1 ? 'tool' : 'tools'} refused
            </li>
          )}
        </ul>
      )}
      {content === '' ? (
        thinking !== '' && calls.length === 0 ? (
          <div>
            <p className="text-sm font-medium text-qir-text">QIR is thinking</p>
            <p className="text-xs text-qir-text-muted">Working through the request before responding</p>
            <p className="mt-1 text-xs text-qir-text-muted">{thinking.slice(-280)}</p>
          </div>
        ) : (
          <div>
            <p className="text-sm font-medium text-qir-text">QIR is preparing your response</p>
            <p className="text-xs text-qir-text-muted">Connecting to the selected AI engine</p>
          </div>
        )
      ) : (
        <div>
          <p className="whitespace-pre-wrap text-sm text-qir-text" data-testid="streaming-text">
            {content}
          </p>
          <p className="mt-1 text-xs text-qir-text-muted">Generating response</p>
        </div>
      )}
    </article>
  );
}

function EmptyConversation() {
  const firstName = useAccountStore((s) => s.authState.user?.first_name ?? '');
  const engine = usePreferencesStore((s) => s.activeEngine);
  const council = usePreferencesStore((s) => s.councilMode);
  const model = usePreferencesStore((s) => s.engineModels[s.activeEngine] ?? '');
  return (
    <div className="mx-auto flex max-w-2xl flex-col items-center gap-3 py-12 text-center">
      <h2 className="text-2xl font-semibold text-qir-text">
        {greeting()}
        {firstName ? `, ${firstName}` : ''}
      </h2>
      <p className="text-sm font-medium text-qir-text">Torvan Digital Intelligence</p>
      <p className="text-sm text-qir-text-muted">Ask me anything about your business, clients, leads, or products.</p>
      <p className="text-xs text-qir-text-muted">{council ? 'AI Council (all engines)' : `${ENGINE_LABELS[engine]}${model ? ` · ${model}` : ''}`}</p>
      <ul className="grid w-full grid-cols-2 gap-2 sm:grid-cols-3">
        {STARTERS.map(([topic, prompt]) => (
          <li key={topic}>
            <button type="button" className="w-full rounded-xl border border-qir-border bg-qir-surface p-3 text-left hover:border-qir-focus" onClick={() => void chatStore.getState().sendMessage(prompt)}>
              <span className="block text-xs font-semibold text-qir-text-muted">{topic}</span>
              <span className="block text-sm text-qir-text">{prompt}</span>
            </button>
          </li>
        ))}
      </ul>
      <p className="text-xs text-qir-text-muted">
        Command palette {acceleratorPrefix()}K · New chat {acceleratorPrefix()}N
      </p>
    </div>
  );
}

function Questions() {
  const streaming = useChat((s) => s.isStreaming);
  const consent = useChat((s) => s.attachmentConsentRequest);
  const choice = useChat((s) => s.siteChoiceRequest);
  const activeId = useChat((s) => s.activeConversationId);
  const proposal = useChat((s) => s.learnedProposal);
  if (streaming) return null;
  return (
    <div className="mx-auto w-full max-w-3xl space-y-2 px-4">
      {consent && (
        <div role="group" aria-label="Attachment question" className="rounded-xl border border-qir-border bg-qir-surface p-3 text-sm">
          <p className="text-qir-text">
            🔒 Send {consent.attachments.length === 1 ? 'this attachment' : 'these attachments'} to your cloud AI?
          </p>
          <p className="text-xs text-qir-text-muted">Cloud reads images best; on-device keeps files on this computer. Remembered until you quit QIR.</p>
          <div className="mt-2 flex gap-2">
            <button type="button" className="qir-secondary-button" title="Don't send this message" onClick={() => chatStore.getState().dismissAttachmentConsent()}>
              Cancel
            </button>
            <button type="button" className="qir-secondary-button" onClick={() => chatStore.getState().resolveAttachmentRouting('local')}>
              Keep on-device
            </button>
            <button type="button" className="qir-secondary-button" onClick={() => chatStore.getState().resolveAttachmentRouting('cloud')}>
              Use cloud AI
            </button>
          </div>
        </div>
      )}
      {choice && choice.conversationId === activeId && (
        <div role="group" aria-label="Site question" className="rounded-xl border border-qir-border bg-qir-surface p-3 text-sm">
          <p className="text-qir-text">
            {choice.reason === 'multi-write'
              ? 'QIR changes one site at a time. Which site first?'
              : choice.reason === 'unknown'
                ? `I don't have a site called ${choice.unknown ?? 'that'}. Which site do you mean?`
                : choice.reason === 'stale'
                  ? `This chat used ${choice.unknown ?? 'a site'}, which is not connected. Continue on ${choice.candidates[0]?.name ?? 'the current site'}?`
                  : 'Which site do you mean?'}
          </p>
          <p className="text-xs text-qir-text-muted">{choice.content}</p>
          <div className="mt-2 flex flex-wrap gap-2">
            <button type="button" className="qir-secondary-button" title="Don't send this message" onClick={() => chatStore.getState().dismissSiteChoice()}>
              Cancel
            </button>
            {choice.candidates.map((site) => (
              <button key={site.domain} type="button" className="qir-secondary-button" onClick={() => chatStore.getState().resolveSiteChoice(site.domain)}>
                {site.name} · {site.domain}
              </button>
            ))}
          </div>
        </div>
      )}
      {proposal && (
        <div className="rounded-xl border border-qir-border bg-qir-surface p-3 text-sm">
          <p className="text-qir-text">QIR can forge this into an QIRPack: {proposal.suggested_name}</p>
          <p className="text-xs text-qir-text-muted">
            {proposal.step_count} steps · say “{proposal.suggested_trigger}” to run it again
          </p>
          <div className="mt-2 flex gap-2">
            <button type="button" className="qir-secondary-button" onClick={() => chatStore.getState().dismissLearnedProposal()}>
              Not now
            </button>
            <button type="button" className="qir-secondary-button" onClick={() => void chatStore.getState().saveLearnedSkill()}>
              Forge QIRPack
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

export default function ChatView() {
  const conversation = useChat((s) => s.conversations.find((c) => c.id === s.activeConversationId) ?? null);
  const streaming = useChat((s) => s.isStreaming);
  const speaking = useChat((s) => s.isSpeaking);
  const talkMode = usePreferencesStore((s) => s.talkMode);
  const [handling, setHandling] = useState<SendHandling>('interrupt');
  const [announcement, setAnnouncement] = useState('');
  const list = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const messages = conversation?.messages ?? [];
  const streamedLength = useChat((s) => s.streamingContent.length);
  const [snapshot, setSnapshot] = useSnapshotToggle();
  const [currentIndex, setCurrentIndex] = useState(0);

  useEffect(() => {
    setAnnouncement((previous) => (streaming ? 'QIR is generating a response.' : previous === '' ? '' : 'QIR response complete.'));
  }, [streaming]);

  useEffect(() => {
    const el = list.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [messages.length, streamedLength, streaming]);

  const count = messages.length;
  return (
    <div className="flex h-full flex-col" data-testid="chat-view">
      <div role="toolbar" aria-label="Chat view controls" className="flex items-center gap-3 border-b border-qir-border px-4 py-2">
        <h2 className="truncate text-sm font-semibold text-qir-text" data-testid="conversation-title">
          {conversation?.title ?? 'New conversation'}
        </h2>
        <span className="text-xs text-qir-text-muted">
          {count} {count === 1 ? 'message' : 'messages'}
        </span>
        <div className="ml-auto flex items-center gap-2">
          <JumpTo
            messages={messages}
            current={currentIndex}
            onJump={(id) => {
              const reduce = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
              document.getElementById(`message-${id}`)?.scrollIntoView({ block: 'center', behavior: reduce ? 'auto' : 'smooth' });
            }}
          />
          <button type="button" className="qir-secondary-button text-xs" disabled={count === 0} aria-pressed={snapshot} onClick={() => setSnapshot(!snapshot)}>
            Snapshot
          </button>
        </div>
      </div>
      {snapshot && conversation && count > 0 && <ThreadSnapshot conversation={conversation} onClose={() => setSnapshot(false)} />}
      <div
        ref={list}
        className="min-h-0 flex-1 overflow-y-auto"
        onScroll={(e) => {
          const el = e.currentTarget;
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 96;
          // The current message is the visible one nearest the top.
          const top = el.getBoundingClientRect().top;
          const cards = [...el.querySelectorAll<HTMLElement>('[data-message-index]')];
          const visible = cards.find((card) => card.getBoundingClientRect().bottom > top);
          if (visible) setCurrentIndex(Number(visible.dataset.messageIndex));
        }}
      >
        <div className="mx-auto flex max-w-3xl flex-col gap-3 px-4 py-4">
          {count === 0 && !streaming ? <EmptyConversation /> : messages.map((m, index) => (
                <div key={m.id} id={`message-${m.id}`} data-message-index={index}>
                  <MessageCard message={m} />
                </div>
              ))}
          {streaming && <RunningTurn />}
        </div>
      </div>
      <div aria-live="polite" className="sr-only">
        {announcement}
      </div>
      <div className="space-y-2 pt-2">
        <PlanPanel conversationId={conversation?.id ?? null} />
        <Questions />
        {streaming && (
          <div className="mx-auto flex w-full max-w-3xl justify-center px-4">
            <button type="button" className="qir-secondary-button" onClick={() => void chatStore.getState().cancelRequest()}>
              Stop generating
            </button>
          </div>
        )}
        {speaking && talkMode && (
          <div className="mx-auto flex w-full max-w-3xl justify-center px-4">
            <button type="button" className="qir-text-button text-xs" onClick={() => chatStore.getState().stopSpeaking()}>
              QIR is speaking — click to stop
            </button>
          </div>
        )}
        <ApprovalQueue />
        {streaming && (
          <div className="mx-auto flex w-full max-w-3xl items-center gap-2 px-4 text-xs text-qir-text-muted">
            While QIR works:
            <button type="button" className="qir-text-button" aria-pressed={handling === 'interrupt'} onClick={() => setHandling('interrupt')}>
              Interrupt now
            </button>
            <button type="button" className="qir-text-button" aria-pressed={handling === 'queue'} onClick={() => setHandling('queue')}>
              Queue next task
            </button>
          </div>
        )}
        <Composer handling={handling} />
      </div>
    </div>
  );
}
