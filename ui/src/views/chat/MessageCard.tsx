// One finished message of the thread. Cards are memoised on their message record, which the
// store replaces only when that message changes: a streaming reply or a new message elsewhere
// re-renders no finished card.
import { memo, useState } from 'react';
import { engineTag, type Message, type ToolCall } from '../../lib/chatModel';
import { chatStore, useChat } from '../../stores/live';
import { usePreferencesStore } from '../../stores/preferences';
import { copyText } from './copyText';
import { CouncilPanel } from './CouncilPanel';
import { FailureCard } from './FailureCard';
import { Markdown } from './Markdown';

export const DENIED = '[QIR_APPROVAL_DENIED]';

export function time(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

const ANSWERED_BY: Record<string, string> = {
  ollama: 'Answered by the local engine on this computer',
  anthropic: 'Answered by the cloud engine (Anthropic API)',
  council: 'Answered by the AI Council',
  qir: 'Answered by QIR itself',
};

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

function EditForm({ message, onDone }: { message: Message; onDone: () => void }) {
  const [draft, setDraft] = useState(message.content);
  const streaming = useChat((s) => s.isStreaming);
  const send = () => {
    if (draft.trim() === '') return;
    onDone();
    void chatStore.getState().editAndResend(message.id, draft.trim());
  };
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      <textarea
        aria-label="Edit message"
        className="w-full rounded-lg border border-qir-border bg-qir-surface p-2 text-sm text-qir-text"
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') onDone();
          else if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div className="mt-1 flex gap-2 text-xs">
        <button type="submit" className="qir-secondary-button" disabled={streaming}>
          Send
        </button>
        <button type="button" className="qir-text-button" onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function Actions({ message, mine, onEdit }: { message: Message; mine: boolean; onEdit: () => void }) {
  const [copied, setCopied] = useState(false);
  const streaming = useChat((s) => s.isStreaming);
  const speaking = useChat((s) => s.isSpeaking);
  const talkMode = usePreferencesStore((s) => s.talkMode);
  return (
    <div className="qir-message-actions mt-2 flex gap-3">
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
      {mine && (
        <button type="button" className="qir-text-button" disabled={streaming} onClick={onEdit}>
          Edit
        </button>
      )}
      {!mine && talkMode && (
        <button type="button" className="qir-text-button" onClick={() => (speaking ? chatStore.getState().stopSpeaking() : void chatStore.getState().speak(message.content))}>
          {speaking ? 'Stop' : 'Play'}
        </button>
      )}
    </div>
  );
}

function Attachments({ message }: { message: Message }) {
  const attachments = message.attachments ?? [];
  if (attachments.length === 0) return null;
  return (
    <ul className="mb-2 flex flex-wrap gap-2" aria-label="Attachments">
      {attachments.map((a, index) => (
        <li key={`${a.name}-${index}`} className="flex items-center gap-1 rounded-lg border border-qir-border px-2 py-1 text-xs text-qir-text">
          {a.type === 'image' && a.data !== '' ? (
            <img src={`data:${a.mediaType};base64,${a.data}`} alt={a.name} className="h-12 w-12 rounded object-cover" />
          ) : (
            <span>{a.type === 'image' ? 'Image' : a.mediaType === 'application/pdf' ? 'PDF' : 'Document'}</span>
          )}
          <span>{a.name}</span>
        </li>
      ))}
    </ul>
  );
}

export const MessageCard = memo(function MessageCard({ message }: { message: Message }) {
  const [editing, setEditing] = useState(false);
  if (message.role === 'system') {
    return (
      <div role="status" className="mx-auto max-w-xl rounded-lg border border-qir-border px-3 py-2 text-center text-xs text-qir-text-muted">
        <Markdown text={message.content} />
      </div>
    );
  }
  const mine = message.role === 'user';
  const tag = engineTag(message);
  return (
    <article
      className={`rounded-2xl border border-qir-border p-4 ${mine ? 'bg-qir-canvas' : 'bg-qir-surface'}`}
      data-testid={mine ? 'user-message' : 'assistant-message'}
      aria-label={mine ? 'You' : 'QIR'}
    >
      <header className="mb-1 flex items-center gap-2 text-xs text-qir-text-muted">
        <span className="font-semibold text-qir-text">{mine ? 'You' : 'QIR'}</span>
        {tag && (
          <span className="rounded-full border border-qir-border px-1.5" data-testid="engine-tag" title={message.engine ? ANSWERED_BY[message.engine] : undefined}>
            {tag}
          </span>
        )}
        <time dateTime={message.createdAt}>{time(message.createdAt)}</time>
      </header>
      {message.council && message.council.length > 0 && <CouncilPanel contributions={message.council} running={false} />}
      {mine && <Attachments message={message} />}
      {message.failure ? (
        <FailureCard messageId={message.id} report={message.failure} createdAt={message.createdAt} />
      ) : editing ? (
        <EditForm message={message} onDone={() => setEditing(false)} />
      ) : mine ? (
        <p className="whitespace-pre-wrap break-words text-sm text-qir-text">{message.content}</p>
      ) : (
        <Markdown text={message.content} />
      )}
      {message.toolCalls && message.toolCalls.length > 0 && <ToolList calls={message.toolCalls} />}
      {!message.failure && !editing && <Actions message={message} mine={mine} onEdit={() => setEditing(true)} />}
    </article>
  );
});
