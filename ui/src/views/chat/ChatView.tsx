import { useEffect, useRef, useState } from 'react';
import { acceleratorPrefix } from '../../platform/platform';
import { useAccountStore } from '../../stores/account';
import { ENGINE_LABELS } from '../../lib/engineCatalog';
import { chatStore, useChat } from '../../stores/live';
import { usePreferencesStore } from '../../stores/preferences';
import { ApprovalQueue } from './ApprovalQueue';
import { Composer, type SendHandling } from './Composer';
import { JumpTo, ThreadSnapshot, useSnapshotToggle } from './ConversationMap';
import { MessageList, type MessageListHandle } from './MessageList';
import { MissionControl } from './MissionControl';
import { PlanPanel } from './PlanPanel';

const STARTERS: [string, string][] = [
  ['Analytics', "What's my business health?"],
  ['Sales', "Show me today's leads"],
  ['Monitoring', 'Check my site uptime'],
  ['Content', 'Draft a social media post'],
  ['Reports', 'Summarize client activity'],
  ['SEO', 'Review SEO performance'],
];

function greeting(now = new Date()): string {
  const hour = now.getHours();
  return hour < 12 ? 'Good morning' : hour < 17 ? 'Good afternoon' : 'Good evening';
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

const NO_MESSAGES: never[] = [];

export default function ChatView() {
  const conversation = useChat((s) => s.conversations.find((c) => c.id === s.activeConversationId) ?? null);
  const streaming = useChat((s) => s.isStreaming);
  const speaking = useChat((s) => s.isSpeaking);
  const talkMode = usePreferencesStore((s) => s.talkMode);
  const [handling, setHandling] = useState<SendHandling>('interrupt');
  const [announcement, setAnnouncement] = useState('');
  const list = useRef<MessageListHandle>(null);
  const messages = conversation?.messages ?? NO_MESSAGES;
  const [snapshot, setSnapshot] = useSnapshotToggle();
  const [currentIndex, setCurrentIndex] = useState(0);

  useEffect(() => {
    setAnnouncement((previous) => (streaming ? 'QIR is generating a response.' : previous === '' ? '' : 'QIR response complete.'));
  }, [streaming]);

  const count = messages.length;
  return (
    <div className="flex h-full flex-col" data-testid="chat-view">
      <div role="toolbar" aria-label="Chat view controls" className="flex items-center gap-3 border-b border-qir-border px-4 py-2">
        <h2 className="min-w-0 truncate text-sm font-semibold text-qir-text" data-testid="conversation-title">
          {conversation?.title ?? 'New conversation'}
        </h2>
        <span className="shrink-0 text-xs text-qir-text-muted">
          {count} {count === 1 ? 'message' : 'messages'}
        </span>
        <div className="ml-auto flex shrink-0 items-center gap-2">
          <JumpTo messages={messages} current={currentIndex} onJump={(index) => list.current?.jumpTo(index)} />
          <button type="button" className="qir-secondary-button text-xs" disabled={count === 0} aria-pressed={snapshot} onClick={() => setSnapshot(!snapshot)}>
            Snapshot
          </button>
        </div>
      </div>
      {snapshot && conversation && count > 0 && <ThreadSnapshot conversation={conversation} onClose={() => setSnapshot(false)} />}
      <MessageList ref={list} conversationId={conversation?.id ?? null} messages={messages} empty={<EmptyConversation />} onCurrent={setCurrentIndex} />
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
            <button type="button" className="qir-text-button" onClick={() => chatStore.getState().stopSpeaking()}>
              QIR is speaking — click to stop
            </button>
          </div>
        )}
        <MissionControl />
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
