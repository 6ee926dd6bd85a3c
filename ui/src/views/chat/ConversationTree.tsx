// The rail's conversations: grouped by project, searched, sorted, archived; each row with its
// menu (pin, mark unread, rename, fork, archive, delete). A deletion waits a few seconds with
// an Undo before the conversation is dropped.
import { MessageSquare, MoreHorizontal, Pin, Plus } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import type { Conversation } from '../../lib/chatModel';
import { conversationTree } from '../../lib/conversationTree';
import { usePopover } from '../../shell/usePopover';
import { chatStore, useChat, useWorkspaces, workspaceStore } from '../../stores/live';
import { useToastStore } from '../../stores/toasts';

export const DELETE_UNDO_MS = 6000;

function ConversationRow({ conversation, onDelete }: { conversation: Conversation; onDelete: (c: Conversation) => void }) {
  const navigate = useNavigate();
  const active = useChat((s) => s.activeConversationId === conversation.id);
  const [menu, setMenu, menuRef] = usePopover();
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(conversation.title);
  const store = chatStore.getState;

  const run = (action: () => void) => {
    setMenu(false);
    action();
  };

  return (
    <li className={`group relative flex items-center gap-1 rounded-lg px-2 py-1 ${active ? 'bg-qir-canvas' : ''}`} data-testid="conversation-row">
      {conversation.unread ? <span className="h-2 w-2 rounded-full bg-qir-gold" aria-label="Unread" /> : <MessageSquare size={14} aria-hidden="true" className="text-qir-text-muted" />}
      {renaming ? (
        <input
          aria-label="Conversation name"
          className="min-w-0 flex-1 rounded border border-qir-border bg-qir-surface px-1 text-sm text-qir-text"
          value={name}
          autoFocus
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              store().renameConversation(conversation.id, name);
              setRenaming(false);
            } else if (e.key === 'Escape') {
              setName(conversation.title);
              setRenaming(false);
            }
          }}
          onBlur={() => {
            store().renameConversation(conversation.id, name);
            setRenaming(false);
          }}
        />
      ) : (
        <button
          type="button"
          className={`min-w-0 flex-1 truncate text-left text-sm text-qir-text ${conversation.unread ? 'font-semibold' : ''}`}
          onClick={() => {
            store().setActiveConversation(conversation.id);
            navigate('/');
          }}
        >
          {conversation.title}
        </button>
      )}
      {conversation.pinned && <Pin size={12} aria-label="Pinned" className="text-qir-text-muted" />}
      <div ref={menuRef} className="relative">
        <button type="button" className="qir-text-button" aria-label={`Actions for ${conversation.title}`} aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          <MoreHorizontal size={14} aria-hidden="true" />
        </button>
        {menu && (
          <div role="menu" aria-label={`Actions for ${conversation.title}`} className="absolute right-0 z-30 mt-1 w-56 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg">
            {(
              [
                [conversation.pinned ? 'Unpin' : 'Pin', () => store().toggleConversationPinned(conversation.id)],
                [conversation.unread ? 'Mark as read' : 'Mark as unread', () => store().toggleConversationUnread(conversation.id)],
                ['Rename', () => setRenaming(true)],
                [
                  'Fork conversation',
                  () => {
                    store().forkConversation(conversation.id);
                    navigate('/');
                  },
                ],
                [conversation.archivedAt ? 'Restore from archive' : 'Archive', () => store().setConversationArchived(conversation.id, !conversation.archivedAt)],
                ['Delete', () => onDelete(conversation)],
              ] as [string, () => void][]
            ).map(([label, action]) => (
              <button key={label} type="button" role="menuitem" className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas" onClick={() => run(action)}>
                {label}
              </button>
            ))}
          </div>
        )}
      </div>
    </li>
  );
}

export function ConversationTree() {
  const conversations = useChat((s) => s.conversations);
  const workspaces = useWorkspaces((s) => s.workspaces);
  const navigate = useNavigate();
  const [query, setQuery] = useState('');
  const [showArchived, setShowArchived] = useState(false);
  const [showEmpty, setShowEmpty] = useState(true);
  const [sortBy, setSortBy] = useState<'recent' | 'name'>('recent');
  const [optionsOpen, setOptionsOpen, optionsBox] = usePopover();
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  // Deletions still waiting when the rail goes away are cancelled: nothing is lost unasked.
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const remove = (conversation: Conversation) => {
    const wasActive = chatStore.getState().activeConversationId === conversation.id;
    setHidden((s) => new Set([...s, conversation.id]));
    if (wasActive) chatStore.getState().clearConversation();
    const timer = setTimeout(() => {
      timers.current.delete(conversation.id);
      chatStore.getState().deleteConversation(conversation.id);
    }, DELETE_UNDO_MS);
    timers.current.set(conversation.id, timer);
    useToastStore.getState().addToast({
      message: `Removed “${conversation.title}” from chat history`,
      type: 'info',
      duration: DELETE_UNDO_MS,
      action: {
        label: 'Undo',
        onClick: () => {
          clearTimeout(timer);
          timers.current.delete(conversation.id);
          setHidden((s) => new Set([...s].filter((id) => id !== conversation.id)));
          if (wasActive) chatStore.getState().setActiveConversation(conversation.id);
        },
      },
    });
  };

  const groups = conversationTree(
    conversations,
    workspaces.map((w) => ({ id: w.id, name: w.name, lastOpened: w.lastOpened, hidden: w.hidden })),
    { showArchived, showEmpty, sortBy, query, hiddenIds: hidden },
  );
  const total = conversations.filter((c) => !hidden.has(c.id)).length;
  const empty = groups.every((g) => g.conversations.length === 0);

  return (
    <div className="qir-workspace-tree mt-3" aria-label="Projects and conversations">
      <div className="flex items-center gap-1 px-2">
        <span className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">{showArchived ? 'Archived' : 'Workspace'}</span>
        <button type="button" className="qir-text-button ml-auto text-xs" title="Add or manage projects" onClick={() => navigate('/code')}>
          Project
        </button>
        <div className="relative" ref={optionsBox}>
          <button type="button" className="qir-text-button text-xs" aria-label="Workspace view options" aria-haspopup="menu" aria-expanded={optionsOpen} onClick={() => setOptionsOpen(!optionsOpen)}>
            <MoreHorizontal size={14} aria-hidden="true" />
          </button>
          {optionsOpen && (
            <div role="menu" aria-label="Workspace view options" className="absolute right-0 z-30 mt-1 w-52 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg">
              {(
                [
                  ['Show archived', showArchived, () => setShowArchived(!showArchived)],
                  ['Show empty projects', showEmpty, () => setShowEmpty(!showEmpty)],
                  ['Sort by recent activity', sortBy === 'recent', () => setSortBy('recent')],
                  ['Sort by name', sortBy === 'name', () => setSortBy('name')],
                ] as [string, boolean, () => void][]
              ).map(([label, checked, toggle]) => (
                <button
                  key={label}
                  type="button"
                  role="menuitemcheckbox"
                  aria-checked={checked}
                  className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas"
                  onClick={() => {
                    toggle();
                    setOptionsOpen(false);
                  }}
                >
                  {checked ? '✓ ' : ''}
                  {label}
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
      <input
        type="search"
        aria-label="Find a conversation"
        placeholder="Find a conversation"
        className="mx-2 mt-1 w-[calc(100%-1rem)] rounded-lg border border-qir-border bg-qir-surface px-2 py-1 text-sm text-qir-text placeholder:text-qir-text-muted"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {groups.map((group) => (
        <section key={group.workspaceId ?? 'recent'} className="mt-2" aria-label={group.name}>
          <div className="flex items-center gap-1 px-2">
            <h3 className="truncate text-xs font-semibold text-qir-text">{group.name}</h3>
            <span className="text-xs text-qir-text-muted">{group.conversations.length}</span>
            {group.workspaceId && (
              <button
                type="button"
                className="qir-text-button ml-auto text-xs"
                title={`${group.name} project actions: Hide from sidebar`}
                onClick={() => workspaceStore.getState().setWorkspaceHidden(group.workspaceId ?? '', true)}
              >
                Hide from sidebar
              </button>
            )}
            <button
              type="button"
              className={`qir-text-button ${group.workspaceId ? '' : 'ml-auto'}`}
              aria-label={`New conversation in ${group.name}`}
              onClick={() => {
                if (group.workspaceId) workspaceStore.getState().setActiveWorkspace(group.workspaceId);
                const id = chatStore.getState().createConversation();
                if (!group.workspaceId) chatStore.getState().setConversationWorkspace(id, null);
                navigate('/');
              }}
            >
              <Plus size={12} aria-hidden="true" />
            </button>
          </div>
          <ul>
            {group.conversations.map((conversation) => (
              <ConversationRow key={conversation.id} conversation={conversation} onDelete={remove} />
            ))}
          </ul>
        </section>
      ))}
      {empty && <p className="px-2 pt-2 text-xs text-qir-text-muted">{showArchived ? 'No archived conversations.' : query ? 'No matching conversations.' : 'No projects yet.'}</p>}
      {total > 0 && (
        <p className="px-2 pt-2 text-xs text-qir-text-muted">
          {total} {total === 1 ? 'conversation' : 'conversations'} · Scroll to revisit
        </p>
      )}
    </div>
  );
}
