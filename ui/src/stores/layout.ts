// Page layout that survives restarts: whether the rail and the live-context panel are hidden.
import { create } from 'zustand';

const NAV_KEY = 'qir-navigation-collapsed';
const CONTEXT_KEY = 'qir-context-collapsed';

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
  };
});

export const SIDEBAR_WIDTH_KEY = 'qir-sidebar-width';
export const DEFAULT_SIDEBAR_WIDTH = 248;

/** The rail width clamped to 220 .. min(420, max(220, 40 % of the window)), in whole pixels. */
export function clampSidebarWidth(width: number, windowWidth: number): number {
  const upper = Math.min(420, Math.max(220, windowWidth * 0.4));
  return Math.round(Math.min(upper, Math.max(220, width)));
}
