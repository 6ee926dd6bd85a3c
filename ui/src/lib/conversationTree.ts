// The rail's project and conversation tree as data: groups, their order and their filters.
import { lastActivity, type Conversation } from './chatModel';

export interface TreeWorkspace {
  id: string;
  name: string;
  lastOpened: string;
  hidden: boolean;
}

export interface TreeOptions {
  showArchived: boolean;
  showEmpty: boolean;
  sortBy: 'recent' | 'name';
  query: string;
  hiddenIds: ReadonlySet<string>;
}

export interface TreeGroup {
  /** The workspace id, or null for "Recent conversations". */
  workspaceId: string | null;
  name: string;
  conversations: Conversation[];
}

function matches(conversation: Conversation, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  if (conversation.title.toLowerCase().includes(q)) return true;
  return conversation.messages.some((m) => m.content.toLowerCase().includes(q));
}

// Times are ISO strings, in order as they stand: comparing them by the page's collation would set
// that collation up (tens of milliseconds) for the first screen, which shows no name order.
const newestFirst = (a: string, b: string) => (a < b ? 1 : a > b ? -1 : 0);

function sorted(list: Conversation[], by: TreeOptions['sortBy']): Conversation[] {
  const order = (a: Conversation, b: Conversation) =>
    by === 'name' ? a.title.localeCompare(b.title) : newestFirst(lastActivity(a), lastActivity(b));
  const pinned = list.filter((c) => c.pinned).sort(order);
  const rest = list.filter((c) => !c.pinned).sort(order);
  return [...pinned, ...rest];
}

export function conversationTree(conversations: readonly Conversation[], workspaces: readonly TreeWorkspace[], options: TreeOptions): TreeGroup[] {
  const visible = conversations.filter(
    (c) => !options.hiddenIds.has(c.id) && Boolean(c.archivedAt) === options.showArchived && matches(c, options.query),
  );
  const known = new Set(workspaces.map((w) => w.id));
  const groups: TreeGroup[] = [];
  const shown = workspaces.filter((w) => !w.hidden).sort((a, b) => newestFirst(a.lastOpened, b.lastOpened));
  for (const workspace of shown) {
    const list = sorted(
      visible.filter((c) => c.workspaceId === workspace.id),
      options.sortBy,
    );
    if (list.length > 0 || options.showEmpty) groups.push({ workspaceId: workspace.id, name: workspace.name, conversations: list });
  }
  const loose = visible.filter((c) => c.workspaceId === null || c.workspaceId === undefined || !known.has(c.workspaceId));
  if (loose.length > 0) groups.push({ workspaceId: null, name: 'Recent conversations', conversations: sorted(loose, options.sortBy) });
  return groups;
}

/**
 * What the rail says below the tree when it shows no conversation, or null. "No projects
 * yet." only when there is no group at all: empty project groups are projects.
 */
export function emptyTreeText(groups: readonly TreeGroup[], options: Pick<TreeOptions, 'showArchived' | 'query'>): string | null {
  if (groups.some((g) => g.conversations.length > 0)) return null;
  if (options.showArchived) return 'No archived conversations.';
  if (options.query !== '') return 'No matching conversations.';
  return groups.length === 0 ? 'No projects yet.' : null;
}
