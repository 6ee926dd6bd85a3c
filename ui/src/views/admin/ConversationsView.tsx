// /admin/conversations: the admin side's conversation history. A conversation opens in place
// with its cached messages; deleting one never opens it, and a refused delete keeps the list.
import { Trash2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { conversationOf, conversationTitle, cut, MESSAGE_CUT, messageOf, SUMMARY_CUT, type AdminConversation, type AdminMessage } from '../../lib/adminRecords';
import { ageText, readTime } from '../../lib/times';
import { errorText } from '../../platform/bridge';
import { CentredSpinner } from '../../controls/Spinner';
import { VirtualList } from '../../controls/VirtualList';
import { adminDataStore } from '../../stores/adminData';
import { AdminOnly } from './AdminOnly';
import { AdminPage, useLoadAfterPaint } from './parts';

type Messages = { kind: 'loading' } | { kind: 'loaded'; messages: AdminMessage[] | null } | { kind: 'failed'; text: string };

function timeOfDay(timestamp: string): string | null {
  const ms = readTime(timestamp);
  return ms === null ? null : new Date(ms).toLocaleTimeString();
}

function MessageList({ state }: { state: Messages | undefined }) {
  if (state === undefined || state.kind === 'loading')
    return (
      <div className="h-16">
        <CentredSpinner label="Loading messages" />
      </div>
    );
  if (state.kind === 'failed')
    return (
      <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }}>
        {state.text}
      </p>
    );
  if (state.messages === null || state.messages.length === 0) return <p className="text-sm text-qir-text-muted">No messages</p>;
  return (
    <ol className="flex flex-col gap-2" aria-label="Messages">
      {state.messages.map((message, index) => {
        const at = timeOfDay(message.timestamp);
        return (
          <li key={index} className="rounded-lg bg-qir-canvas p-2 text-sm" data-testid="conversation-message">
            <p className="text-xs text-qir-text-muted">
              <span className="font-semibold text-qir-text">{message.role}</span>
              {at && <span> · {at}</span>}
            </p>
            <p className="whitespace-pre-wrap break-words text-qir-text">{cut(message.content, MESSAGE_CUT)}</p>
          </li>
        );
      })}
    </ol>
  );
}

function ConversationRow({ conversation, open, messages, onToggle, onDelete, now }: { conversation: AdminConversation; open: boolean; messages: Messages | undefined; onToggle: () => void; onDelete: () => void; now: number }) {
  const title = conversationTitle(conversation);
  const age = ageText(conversation.updatedAt || conversation.createdAt, now);
  return (
    <div className="pb-2" data-testid="conversation-row">
      <div className="rounded-xl border border-qir-border bg-qir-surface">
        <div className="flex items-start gap-2 p-3">
          <button type="button" aria-expanded={open} className="flex min-w-0 flex-1 flex-col gap-1 text-left" onClick={onToggle}>
            <span className="flex flex-wrap items-center gap-2">
              <span className="text-sm font-semibold text-qir-text">{title}</span>
              {conversation.model && <span className="rounded-full border border-qir-border px-2 py-0.5 text-[11px] text-qir-text-muted">{conversation.model}</span>}
            </span>
            <span className="flex flex-wrap gap-2 text-xs text-qir-text-muted">
              {conversation.messageCount !== null && <span>{conversation.messageCount} messages</span>}
              {age && <span>{age}</span>}
            </span>
            {conversation.summary && <span className="text-sm text-qir-text-muted">{cut(conversation.summary, SUMMARY_CUT)}</span>}
          </button>
          <button type="button" className="qir-icon-button shrink-0" aria-label={`Delete ${title}`} title="Delete conversation" onClick={onDelete}>
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </div>
        {open && (
          <div className="border-t border-qir-border p-3">
            <MessageList state={messages} />
          </div>
        )}
      </div>
    </div>
  );
}

function ConversationsPage() {
  const [conversations, setConversations] = useState<AdminConversation[]>([]);
  const [loading, setLoading] = useState(true);
  const [openId, setOpenId] = useState<string | null>(null);
  const [messages, setMessages] = useState<Record<string, Messages>>({});
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const request = useRef(0);

  const load = async () => {
    const mine = ++request.current;
    setLoading(true);
    setError(null);
    const list = (await adminDataStore.getState().getConversations()).map(conversationOf);
    if (request.current !== mine) return;
    setConversations(list);
    setNow(Date.now());
    setLoading(false);
  };
  useLoadAfterPaint(() => void load());

  const toggle = (conversation: AdminConversation) => {
    if (openId === conversation.id) {
      setOpenId(null);
      return;
    }
    setOpenId(conversation.id);
    setMessages((all) => ({ ...all, [conversation.id]: { kind: 'loading' } }));
    adminDataStore
      .getState()
      .getConversationMessages(conversation.id)
      .then(
        (list) => setMessages((all) => ({ ...all, [conversation.id]: { kind: 'loaded', messages: list === null ? null : list.map(messageOf) } })),
        (failure: unknown) => setMessages((all) => ({ ...all, [conversation.id]: { kind: 'failed', text: errorText(failure) } })),
      );
  };

  const remove = async (conversation: AdminConversation) => {
    setError(null);
    try {
      await adminDataStore.getState().deleteConversation(conversation.id);
      setConversations((all) => all.filter((entry) => entry.id !== conversation.id));
      setOpenId((open) => (open === conversation.id ? null : open));
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <AdminPage
      title="Conversations"
      subtitle={`${conversations.length} conversations`}
      testId="admin-conversations"
      actions={
        <button type="button" className="qir-secondary-button" onClick={() => void load()}>
          Refresh
        </button>
      }
    >
      {error !== null && (
        <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="conversation-error">
          {error}
        </p>
      )}
      {loading ? (
        <div className="h-40">
          <CentredSpinner label="Loading conversations" />
        </div>
      ) : conversations.length === 0 ? (
        <p className="rounded-xl border border-dashed border-qir-border p-6 text-center text-sm text-qir-text-muted">No conversations found</p>
      ) : (
        <VirtualList
          items={conversations}
          rowHeight={96}
          measured
          maxHeight={640}
          label="Conversations"
          testId="conversation-list"
          rowKey={(conversation, index) => conversation.id || `conversation-${index}`}
          renderRow={(conversation) => (
            <ConversationRow
              conversation={conversation}
              open={openId === conversation.id}
              messages={messages[conversation.id]}
              onToggle={() => toggle(conversation)}
              onDelete={() => void remove(conversation)}
              now={now}
            />
          )}
        />
      )}
    </AdminPage>
  );
}

export default function ConversationsView() {
  return (
    <AdminOnly title="Conversations">
      <ConversationsPage />
    </AdminOnly>
  );
}
