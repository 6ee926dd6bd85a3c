// The page's entry, kept small so it runs as soon as it arrives: it takes the launch key, sets
// the theme, and sends the reads the first screen waits on (the account, the preferences, the
// chats, whether the app is locked) while the rest of the page's code is still loading; boot.tsx then starts the
// interface, and its stores take those answers instead of asking again.
import { prefetch } from './platform/bridge';
import { applyTheme, readStoredTheme } from './platform/theme';
import './index.css';

prefetch('validate_auth');
prefetch('load_qir_settings');
prefetch('load_chats');
prefetch('app_lock_status');

// Long before the first render, so the page never shows in the wrong theme.
applyTheme(readStoredTheme());

import('./boot').catch((error: unknown) => {
  // Only a damaged build gets here; say so rather than leave an empty window.
  const root = document.getElementById('root');
  if (root) root.textContent = `QIR's interface could not start (${String(error)}). Reload the page; if this stays, reinstall QIR.`;
});
