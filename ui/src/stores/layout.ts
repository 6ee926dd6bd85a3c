// Page layout that survives restarts: whether the rail and the live-context panel are hidden.
import { create } from 'zustand';

const NAV_KEY = 'qir-navigation-collapsed';
const CONTEXT_KEY = 'qir-context-collapsed';
const COMPACT_KEY = 'qir-compact-rail-expanded';

/** Windows at most this wide show the compact rail. */
export const COMPACT_RAIL_MAX_WIDTH = 1080;

function read(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === 'true';
  } catch {
    return false;
  }
}

interface LayoutState {
  navigationCollapsed: boolean;
  contextCollapsed: boolean;
  setNavigationCollapsed: (collapsed: boolean) => void;
  setContextCollapsed: (collapsed: boolean) => void;
  /** On a narrow window: the compact rail is expanded to its full form. */
  compactRailExpanded: boolean;
  setCompactRailExpanded: (expanded: boolean) => void;
}

export const useLayoutStore = create<LayoutState>()((set, get) => {
  function write(): void {
    try {
      window.localStorage.setItem(NAV_KEY, String(get().navigationCollapsed));
      window.localStorage.setItem(CONTEXT_KEY, String(get().contextCollapsed));
    } catch {
      // Layout is a convenience; without storage it lasts for the page.
    }
  }
  return {
    navigationCollapsed: typeof window === 'undefined' ? false : read(NAV_KEY),
    contextCollapsed: typeof window === 'undefined' ? false : read(CONTEXT_KEY),
    setNavigationCollapsed: (navigationCollapsed) => {
      set({ navigationCollapsed });
      write();
    },
    setContextCollapsed: (contextCollapsed) => {
      set({ contextCollapsed });
      write();
    },
    compactRailExpanded: typeof window === 'undefined' ? false : read(COMPACT_KEY),
    setCompactRailExpanded: (compactRailExpanded) => {
      set({ compactRailExpanded });
      try {
        window.localStorage.setItem(COMPACT_KEY, String(compactRailExpanded));
      } catch {
        // As above: without storage the choice lasts for the page.
      }
    },
  };
});

export const SIDEBAR_WIDTH_KEY = 'qir-sidebar-width';
export const DEFAULT_SIDEBAR_WIDTH = 248;

/** The rail width clamped to 220 .. min(420, max(220, 40 % of the window)), in whole pixels. */
export function clampSidebarWidth(width: number, windowWidth: number): number {
  const upper = Math.min(420, Math.max(220, windowWidth * 0.4));
  return Math.round(Math.min(upper, Math.max(220, width)));
}
