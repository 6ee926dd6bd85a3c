// The colour theme: the stored choice (light, dark or system) and the root element's
// data-theme, which every token of the stylesheet follows.

export type ThemeChoice = 'light' | 'dark' | 'system';
export type Theme = 'light' | 'dark';

export const THEME_KEY = 'qir_theme';

/** A stored value as a choice: anything unknown, or nothing, is light. */
export function themeChoiceOf(stored: string | null | undefined): ThemeChoice {
  return stored === 'dark' || stored === 'system' || stored === 'light' ? stored : 'light';
}

export function resolveTheme(choice: ThemeChoice, systemDark: boolean): Theme {
  if (choice === 'system') return systemDark ? 'dark' : 'light';
  return choice;
}

/** The theme that a "Switch to … theme" press leads to, from the theme now shown. */
export function otherTheme(shown: Theme): Theme {
  return shown === 'dark' ? 'light' : 'dark';
}

export function readStoredTheme(): ThemeChoice {
  try {
    return themeChoiceOf(localStorage.getItem(THEME_KEY));
  } catch {
    return 'light';
  }
}

let stopFollowing: (() => void) | null = null;

/** Sets data-theme from a choice; "system" keeps following the system's changes. */
export function applyTheme(choice: ThemeChoice): void {
  stopFollowing?.();
  stopFollowing = null;
  if (typeof window === 'undefined') return;
  const media = window.matchMedia('(prefers-color-scheme: dark)');
  const set = () => document.documentElement.setAttribute('data-theme', resolveTheme(choice, media.matches));
  set();
  if (choice === 'system') {
    media.addEventListener('change', set);
    stopFollowing = () => media.removeEventListener('change', set);
  }
}

/** Stores the choice under its local-storage key and applies it at once. */
export function storeTheme(choice: ThemeChoice): void {
  try {
    localStorage.setItem(THEME_KEY, choice);
  } catch {
    // Storage switched off: the theme holds for this page only.
  }
  applyTheme(choice);
}

export function shownTheme(): Theme {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}
