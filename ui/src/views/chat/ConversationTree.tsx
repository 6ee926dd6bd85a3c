// The rail's conversations: grouped by project, searched, sorted, archived; each project with
// its actions menu and each row with its menu (open in, pin, mark unread, rename, fork, move to
// project, archive, delete). A deletion waits a few seconds with an Undo before the
// conversation is dropped.
import { MessageSquare, MoreHorizontal, Pin, Plus } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import type { Conversation } from '../../lib/chatModel';
import { conversationTree, emptyTreeText } from '../../lib/conversationTree';
import { taskLineState, workspaceTask } from '../../lib/backgroundTasks';
import { onMenuKeyDown, usePlacedMenu } from '../../controls/usePopover';
import { chatStore, useBackgroundTasks, useChat, useWorkspaces, workspaceStore } from '../../stores/live';
import { useToastStore } from '../../stores/toasts';

export const DELETE_UNDO_MS = 6000;

const MENU_ITEM = 'block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas';
const CONVERSATION_MENU = { width: 228, height: 340 };
const PROJECT_MENU = { width: 224, height: 210 };
const OPTIONS_MENU = { width: 210, height: 190 };

type MenuEntry = [label: string, action: () => void];

/** The items of one menu level; the first takes the focus when the level opens. */
function MenuItems({ entries }: { entries: MenuEntry[] }) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <>
      {entries.map(([label, action], index) => (
        <button key={label} ref={index === 0 ? first : undefined} type="button" role="menuitem" className={MENU_ITEM} onClick={action}>
          {label}
        </button>
      ))}
    </>
  );
}

function ConversationRow({ conversation, onDelete }: { conversation: Conversation; onDelete: (c: Conversation) => void }) {
  const navigate = useNavigate();
  const active = useChat((s) => s.activeConversationId === conversation.id);
  const workspaces = useWorkspaces((s) => s.workspaces);
  const menu = usePlacedMenu(CONVERSATION_MENU);
  const [level, setLevel] = useState<'main' | 'open-in' | 'move'>('main');
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(conversation.title);
  const store = chatStore.getState;
  const workspace = workspaces.find((w) => w.id === conversation.workspaceId) ?? null;

  const run = (action: () => void) => () => {
    menu.setOpen(false);
    setLevel('main');
    action();
  };
  const openWorkspace = (path: string) =>
    run(() => {
      if (workspace) workspaceStore.getState().setActiveWorkspace(workspace.id);
      navigate(path);
    });

  const entries: MenuEntry[] =
    level === 'open-in'
      ? [
          [
            'QIR Chat',
            run(() => {
              store().setActiveConversation(conversation.id);
              navigate('/');
            }),
          ],
          ...(workspace ? ([['Project workspace', openWorkspace('/code')], ['Project tasks', openWorkspace('/farm')]] as MenuEntry[]) : []),
          ['Back', () => setLevel('main')],
        ]
      : level === 'move'
        ? [
            ...workspaces
              .filter((w) => !w.hidden)
              .map((w): MenuEntry => [w.name, run(() => store().setConversationWorkspace(conversation.id, w.id))]),
            ['Other', run(() => store().setConversationWorkspace(conversation.id, null))],
            ['Back', () => setLevel('main')],
          ]
        : [
            ['Open in', () => setLevel('open-in')],
            [conversation.pinned ? 'Unpin' : 'Pin', run(() => store().toggleConversationPinned(conversation.id))],
            [conversation.unread ? 'Mark as read' : 'Mark as unread', run(() => store().toggleConversationUnread(conversation.id))],
            ['Rename', run(() => setRenaming(true))],
            [
              'Fork conversation',
              run(() => {
                store().forkConversation(conversation.id);
                navigate('/');
              }),
            ],
            ['Move to project', () => setLevel('move')],
            [conversation.archivedAt ? 'Restore from archive' : 'Archive', run(() => store().setConversationArchived(conversation.id, !conversation.archivedAt))],
            ['Delete', run(() => onDelete(conversation))],
          ];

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
      <div ref={menu.box}>
        <button
          type="button"
          className="qir-text-button"
          aria-label={`Actions for ${conversation.title}`}
          aria-haspopup="menu"
          aria-expanded={menu.open}
          onClick={(e) => {
            setLevel('main');
            menu.toggleFrom(e.currentTarget);
          }}
        >
          <MoreHorizontal size={14} aria-hidden="true" />
        </button>
        {menu.open && (
          <div
            role="menu"
            aria-label={level === 'open-in' ? 'Open in' : level === 'move' ? 'Move to project' : `Actions for ${conversation.title}`}
            className="z-40 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg"
            style={menu.style}
            onKeyDown={onMenuKeyDown}
          >
            <MenuItems key={level} entries={entries} />
          </div>
        )}
      </div>
    </li>
  );
}

function ProjectActions({ workspaceId, name }: { workspaceId: string; name: string }) {
  const navigate = useNavigate();
  const menu = usePlacedMenu(PROJECT_MENU);
  const activate = () => workspaceStore.getState().setActiveWorkspace(workspaceId);
  const run = (action: () => void) => () => {
    menu.setOpen(false);
    action();
  };
  const entries: MenuEntry[] = [
    [
      'Open project workspace',
      run(() => {
        activate();
        navigate('/code');
      }),
    ],
    [
      'New project conversation',
      run(() => {
        activate();
        chatStore.getState().createConversation();
        navigate('/');
      }),
    ],
    [
      'View project tasks',
      run(() => {
        activate();
        navigate('/farm');
      }),
    ],
    ['Hide from sidebar', run(() => workspaceStore.getState().setWorkspaceHidden(workspaceId, true))],
  ];
  return (
    <div ref={menu.box} className="ml-auto">
      <button
        type="button"
        className="qir-text-button"
        aria-label={`${name} project actions`}
        aria-haspopup="menu"
        aria-expanded={menu.open}
        onClick={(e) => menu.toggleFrom(e.currentTarget)}
      >
        <MoreHorizontal size={12} aria-hidden="true" />
      </button>
      {menu.open && (
        <div role="menu" aria-label={`${name} project actions`} className="z-40 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg" style={menu.style} onKeyDown={onMenuKeyDown}>
          <MenuItems entries={entries} />
        </div>
      )}
    </div>
  );
}

/** The project's first top-level task that is running or queued; it opens the farm. */
function ProjectTaskLine({ workspaceId, path }: { workspaceId: string; path: string }) {
  const navigate = useNavigate();
  const task = useBackgroundTasks((s) => workspaceTask(s.tasks, workspaceId, path));
  if (!task) return null;
  return (
    <button type="button" className="qir-text-button flex w-full items-center gap-2 px-2 text-left text-xs" data-testid="project-task-line" onClick={() => navigate('/farm')}>
      <span className="min-w-0 flex-1 truncate text-qir-text">{task.title}</span>
      <span className="shrink-0 text-qir-text-muted">{taskLineState(task)}</span>
    </button>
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
  const options = usePlacedMenu(OPTIONS_MENU);
  // As in the other menus, the first option takes the focus when the menu opens.
  const firstOption = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (options.open) firstOption.current?.focus();
  }, [options.open]);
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
  const emptyText = emptyTreeText(groups, { showArchived, query });

  return (
    <div className="qir-workspace-tree mt-3" aria-label="Projects and conversations">
      <div className="flex items-center gap-1 px-2">
        <span className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">{showArchived ? 'Archived' : 'Workspace'}</span>
        <button type="button" className="qir-text-button ml-auto text-xs" title="Add or manage projects" onClick={() => navigate('/code')}>
          Project
        </button>
        <div ref={options.box}>
          <button
            type="button"
            className="qir-text-button text-xs"
            aria-label="Workspace view options"
            aria-haspopup="menu"
            aria-expanded={options.open}
            onClick={(e) => options.toggleFrom(e.currentTarget)}
          >
            <MoreHorizontal size={14} aria-hidden="true" />
          </button>
          {options.open && (
            <div role="menu" aria-label="Workspace view options" className="z-40 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg" style={options.style} onKeyDown={onMenuKeyDown}>
              {(
                [
                  ['Show archived', showArchived, () => setShowArchived(!showArchived)],
                  ['Show empty projects', showEmpty, () => setShowEmpty(!showEmpty)],
                  ['Sort by recent activity', sortBy === 'recent', () => setSortBy('recent')],
                  ['Sort by name', sortBy === 'name', () => setSortBy('name')],
                ] as [string, boolean, () => void][]
              ).map(([label, checked, toggle], index) => (
                <button
                  key={label}
                  ref={index === 0 ? firstOption : undefined}
                  type="button"
                  role="menuitemcheckbox"
                  aria-checked={checked}
                  className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas"
                  onClick={() => {
                    toggle();
                    options.setOpen(false);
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
            {group.workspaceId && <ProjectActions workspaceId={group.workspaceId} name={group.name} />}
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
          {group.workspaceId && <ProjectTaskLine workspaceId={group.workspaceId} path={workspaces.find((w) => w.id === group.workspaceId)?.path ?? ''} />}
          <ul>
            {group.conversations.map((conversation) => (
              <ConversationRow key={conversation.id} conversation={conversation} onDelete={remove} />
            ))}
          </ul>
        </section>
      ))}
      {emptyText && <p className="px-2 pt-2 text-xs text-qir-text-muted">{emptyText}</p>}
      {total > 0 && (
        <p className="px-2 pt-2 text-xs text-qir-text-muted">
          {total} {total === 1 ? 'conversation' : 'conversations'} · Scroll to revisit
        </p>
      )}
    </div>
  );
}
