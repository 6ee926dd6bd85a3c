import { FolderTree, LayoutDashboard, MessageSquare, PanelLeftClose, PanelLeftOpen, Plus } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { NavLink, useLocation, useNavigate } from 'react-router';
import { ENGINE_LABELS, ENGINE_IDS } from '../lib/engineCatalog';
import { acceleratorPrefix, shortcutLabel } from '../platform/platform';
import { useAccountStore } from '../stores/account';
import { useAdminStore } from '../stores/admin';
import { clampSidebarWidth, COMPACT_RAIL_MAX_WIDTH, DEFAULT_SIDEBAR_WIDTH, SIDEBAR_WIDTH_KEY, useLayoutStore } from '../stores/layout';
import { chatStore } from '../stores/live';
import { useLocalEngineStore } from '../stores/localEngine';
import { usePreferencesStore } from '../stores/preferences';
import { ConversationTree } from '../views/chat/ConversationTree';
import { SitePicker } from '../controls/SitePicker';

interface Item {
  label: string;
  path: string;
}

const START: Item[] = [
  { label: 'Chat', path: '/' },
  { label: 'Dashboard', path: '/dashboard' },
];
const SECTIONS: { name: string; items: (codeMode: boolean) => Item[] }[] = [
  {
    name: 'Work',
    items: () => [
      { label: 'Intelligence', path: '/intelligence' },
      { label: 'Automations', path: '/automations' },
      { label: 'Leads', path: '/leads' },
      { label: 'Clients', path: '/clients' },
      { label: 'Reports', path: '/reports' },
    ],
  },
  {
    name: 'Connect',
    items: () => [
      { label: 'Connections', path: '/connections' },
      { label: 'Mobile Jobs', path: '/jobs' },
    ],
  },
  {
    name: 'Build',
    items: (codeMode) => [
      { label: 'QIR Space', path: '/space' },
      ...(codeMode
        ? [
            { label: 'Code', path: '/code' },
            { label: 'AI Farm', path: '/farm' },
          ]
        : []),
    ],
  },
];
const SUPPORT: Item[] = [
  { label: 'Help', path: '/help' },
  { label: 'Settings', path: '/settings' },
];
const ADMIN: Item[] = [
  { label: 'Analytics', path: '/admin/analytics' },
  { label: 'Status', path: '/admin/status' },
  { label: 'Tools', path: '/admin/tools' },
  { label: 'Memory', path: '/admin/memory' },
  { label: 'History', path: '/admin/conversations' },
];

function RailLink({ item }: { item: Item }) {
  const shortcut = shortcutLabel(item.path);
  const title = shortcut ? `${item.label} · ${acceleratorPrefix()}${shortcut}` : item.label;
  return (
    <NavLink
      to={item.path}
      end
      title={title}
      className={({ isActive }) =>
        `flex items-center gap-2 rounded-lg px-3 py-1.5 text-sm ${isActive ? 'bg-qir-canvas font-semibold' : 'hover:bg-qir-canvas'} text-qir-text`
      }
    >
      {item.label}
    </NavLink>
  );
}

function RuntimeButton() {
  const engine = usePreferencesStore((s) => s.activeEngine);
  const model = usePreferencesStore((s) => s.engineModels[s.activeEngine] ?? '');
  const running = useLocalEngineStore((s) => s.status?.running === true);
  // Without a status from the back end there is no state to claim for the local engine.
  const known = useLocalEngineStore((s) => s.status !== null);
  const [open, setOpen] = useState(false);
  const state = engine === 'ollama' ? (known ? (running ? 'Ready' : 'Offline') : '') : 'Selected';
  return (
    <div className="relative border-t border-qir-border p-2">
      <button type="button" className="w-full rounded-lg px-2 py-1 text-left hover:bg-qir-canvas" aria-haspopup="dialog" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="block text-sm font-medium text-qir-text">{ENGINE_LABELS[engine]}</span>
        <span className="block text-xs text-qir-text-muted">
          {state ? `${state} · ` : ''}
          {engine === 'ollama' && known && !running ? 'Start Ollama to work locally' : model || 'Automatic'}
        </span>
      </button>
      {open && (
        <div role="dialog" aria-label="Runtime and model" className="absolute bottom-full left-2 z-30 mb-1 w-60 rounded-xl border border-qir-border bg-qir-surface p-2 shadow-lg">
          {ENGINE_IDS.map((id) => (
            <button
              key={id}
              type="button"
              className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas"
              aria-pressed={id === engine}
              onClick={() => {
                usePreferencesStore.getState().setEngine(id);
                setOpen(false);
              }}
            >
              {ENGINE_LABELS[id]}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function AccountButton() {
  const user = useAccountStore((s) => s.authState.user);
  const logout = useAccountStore((s) => s.logout);
  const [open, setOpen] = useState(false);
  if (!user) return null;
  const full = [user.first_name, user.last_name].filter(Boolean).join(' ');
  const initials = (full || user.email).split(/\s+/).map((w) => w[0]?.toUpperCase() ?? '').join('').slice(0, 2);
  return (
    <div className="relative border-t border-qir-border p-2">
      <button type="button" className="flex w-full items-center gap-2 rounded-lg px-2 py-1 text-left hover:bg-qir-canvas" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="flex h-7 w-7 items-center justify-center rounded-full bg-qir-canvas text-xs font-semibold text-qir-text">{initials}</span>
        <span className="truncate text-sm text-qir-text">{full || user.email}</span>
      </button>
      {open && (
        <div role="menu" aria-label="Account actions" className="absolute bottom-full left-2 z-30 mb-1 w-48 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg">
          <button type="button" role="menuitem" className="block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas" onClick={() => void logout()}>
            Log out
          </button>
        </div>
      )}
    </div>
  );
}

/** True while the window is at most COMPACT_RAIL_MAX_WIDTH wide. */
function useNarrowWindow(): boolean {
  const query = `(max-width: ${COMPACT_RAIL_MAX_WIDTH}px)`;
  const [narrow, setNarrow] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const onChange = () => setNarrow(list.matches);
    list.addEventListener('change', onChange);
    onChange();
    return () => list.removeEventListener('change', onChange);
  }, [query]);
  return narrow;
}

export function NavRail() {
  const { pathname } = useLocation();
  const narrow = useNarrowWindow();
  const compactExpanded = useLayoutStore((s) => s.compactRailExpanded);
  const setCompactExpanded = useLayoutStore((s) => s.setCompactRailExpanded);
  const rail = useRef<HTMLElement>(null);
  const navigate = useNavigate();
  const codeMode = usePreferencesStore((s) => s.codeMode);
  const isAdmin = useAdminStore((s) => s.isAdmin);
  const collapsed = useLayoutStore((s) => s.navigationCollapsed);
  const setCollapsed = useLayoutStore((s) => s.setNavigationCollapsed);
  const [width, setWidth] = useState(() => {
    const stored = Number(window.localStorage.getItem(SIDEBAR_WIDTH_KEY));
    return clampSidebarWidth(Number.isFinite(stored) && stored > 0 ? stored : DEFAULT_SIDEBAR_WIDTH, window.innerWidth);
  });
  const [openSection, setOpenSection] = useState<string | null>(() => SECTIONS.find((s) => s.items(true).some((i) => i.path === pathname))?.name ?? null);
  const [adminShown, setAdminShown] = useState(true);

  useEffect(() => {
    const onResize = () => setWidth((w) => clampSidebarWidth(w, window.innerWidth));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // The expanded compact rail lies over the page: Escape or a press outside folds it away.
  useEffect(() => {
    if (!narrow || !compactExpanded) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setCompactExpanded(false);
    const onPress = (e: PointerEvent) => {
      const target = e.target as Element | null;
      if (rail.current && target && !rail.current.contains(target) && !target.closest('[role="dialog"]')) setCompactExpanded(false);
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointerdown', onPress);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointerdown', onPress);
    };
  }, [narrow, compactExpanded, setCompactExpanded]);

  const changeWidth = (next: number) => {
    const clamped = clampSidebarWidth(next, window.innerWidth);
    setWidth(clamped);
    window.localStorage.setItem(SIDEBAR_WIDTH_KEY, String(clamped));
    window.dispatchEvent(new CustomEvent('qir-sidebar-width-change', { detail: clamped }));
  };

  const newChat = () => {
    chatStore.getState().clearConversation();
    navigate('/');
  };

  if (narrow && !compactExpanded) {
    return (
      <nav aria-label="Navigation" className="flex h-full w-14 shrink-0 flex-col items-center gap-2 border-r border-qir-border bg-qir-surface py-3" data-testid="compact-rail">
        <button type="button" className="qir-icon-button" aria-label="Expand navigation rail" aria-expanded={false} onClick={() => setCompactExpanded(true)}>
          <PanelLeftOpen size={16} aria-hidden="true" />
        </button>
        <button type="button" className="qir-icon-button" aria-label="New Chat" onClick={newChat}>
          <Plus size={16} aria-hidden="true" />
        </button>
        <NavLink to="/" end className="qir-icon-button" aria-label="Chat" title="Chat">
          <MessageSquare size={16} aria-hidden="true" />
        </NavLink>
        <NavLink to="/dashboard" end className="qir-icon-button" aria-label="Dashboard" title="Dashboard">
          <LayoutDashboard size={16} aria-hidden="true" />
        </NavLink>
      </nav>
    );
  }

  if (collapsed && !narrow) {
    return (
      <nav aria-label="Navigation" className="border-r border-qir-border p-2">
        <button type="button" className="qir-icon-button" aria-label="Show navigation panel" onClick={() => setCollapsed(false)}>
          <PanelLeftOpen size={16} aria-hidden="true" />
        </button>
      </nav>
    );
  }

  const full = (
    <nav
      ref={rail}
      aria-label="Navigation"
      className={`flex h-full shrink-0 flex-col border-r border-qir-border bg-qir-surface ${narrow ? 'absolute left-0 top-0 z-40 shadow-xl' : 'relative'}`}
      style={{ width: narrow ? DEFAULT_SIDEBAR_WIDTH : width }}
      data-testid="nav-rail"
    >
      <div className="flex items-center gap-2 p-3">
        <span className="text-sm font-bold text-qir-text">QIR</span>
        {isAdmin && <span className="rounded-full border border-qir-border px-1.5 text-xs text-qir-text-muted">Admin</span>}
        {narrow ? (
          <button type="button" className="qir-icon-button ml-auto" aria-label="Collapse navigation rail" aria-expanded={true} onClick={() => setCompactExpanded(false)}>
            <PanelLeftClose size={16} aria-hidden="true" />
          </button>
        ) : (
          <button type="button" className="qir-icon-button ml-auto" aria-label="Hide navigation panel" onClick={() => setCollapsed(true)}>
            <PanelLeftClose size={16} aria-hidden="true" />
          </button>
        )}
      </div>
      <div className="px-2">
        <button
          type="button"
          className="flex w-full items-center gap-2 rounded-lg border border-qir-border px-3 py-1.5 text-sm font-medium text-qir-text hover:border-qir-focus"
          onClick={newChat}
        >
          <Plus size={14} aria-hidden="true" /> New Chat <kbd className="ml-auto font-mono text-xs text-qir-text-muted">{acceleratorPrefix()}N</kbd>
        </button>
      </div>
      <SitePicker />
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        <ul className="mt-2" aria-label="Start">
          {START.map((item) => (
            <li key={item.path}>
              <RailLink item={item} />
            </li>
          ))}
        </ul>
        {narrow ? (
          <button type="button" className="mt-2 flex w-full items-center gap-2 rounded-lg px-3 py-1.5 text-sm text-qir-text hover:bg-qir-canvas" onClick={() => navigate('/code')}>
            <FolderTree size={14} aria-hidden="true" /> Open projects and conversations
          </button>
        ) : (
          <ConversationTree />
        )}
        {SECTIONS.map((section) => {
          const open = openSection === section.name;
          return (
            <div key={section.name} className="mt-3">
              <button
                type="button"
                className="w-full px-2 text-left text-xs font-semibold uppercase tracking-wide text-qir-text-muted"
                aria-expanded={open}
                aria-label={`${open ? 'Collapse' : 'Expand'} ${section.name} navigation`}
                onClick={() => setOpenSection(open ? null : section.name)}
              >
                {section.name}
              </button>
              {open && (
                <ul>
                  {section.items(codeMode).map((item) => (
                    <li key={item.path}>
                      <RailLink item={item} />
                    </li>
                  ))}
                </ul>
              )}
            </div>
          );
        })}
        <ul className="mt-3">
          {SUPPORT.map((item) => (
            <li key={item.path}>
              <RailLink item={item} />
            </li>
          ))}
        </ul>
        {isAdmin && (
          <div className="mt-3">
            <div className="flex items-center px-2">
              <span className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">Admin</span>
              <button type="button" className="qir-text-button ml-auto text-xs" onClick={() => setAdminShown(!adminShown)}>
                {adminShown ? 'Hide' : 'Show'}
              </button>
            </div>
            {adminShown && (
              <ul>
                {ADMIN.map((item) => (
                  <li key={item.path}>
                    <RailLink item={item} />
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </div>
      <RuntimeButton />
      <AccountButton />
      {!narrow && (
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize navigation panel"
        aria-valuemin={220}
        aria-valuemax={420}
        aria-valuenow={width}
        tabIndex={0}
        title="Drag to resize. Double-click to reset."
        className="absolute right-0 top-0 h-full w-1 cursor-col-resize"
        onDoubleClick={() => changeWidth(DEFAULT_SIDEBAR_WIDTH)}
        onKeyDown={(e) => {
          if (e.key === 'ArrowLeft') changeWidth(width - 8);
          else if (e.key === 'ArrowRight') changeWidth(width + 8);
          else if (e.key === 'Home') changeWidth(220);
          else if (e.key === 'End') changeWidth(420);
        }}
        onPointerDown={(e) => {
          const startX = e.clientX;
          const startWidth = width;
          document.body.classList.add('qir-sidebar-resizing');
          const move = (ev: PointerEvent) => setWidth(clampSidebarWidth(startWidth + ev.clientX - startX, window.innerWidth));
          const up = (ev: PointerEvent) => {
            document.body.classList.remove('qir-sidebar-resizing');
            changeWidth(startWidth + ev.clientX - startX);
            window.removeEventListener('pointermove', move);
            window.removeEventListener('pointerup', up);
          };
          window.addEventListener('pointermove', move);
          window.addEventListener('pointerup', up);
        }}
      />
      )}
    </nav>
  );
  // On a narrow window the expanded rail lies over the page; its place keeps the compact width.
  return narrow ? <div className="relative h-full w-14 shrink-0">{full}</div> : full;
}
