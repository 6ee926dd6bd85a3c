// The bridge module is imported first: it takes the launch key from the address before
// anything else runs.
import { invoke } from './platform/bridge';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { App } from './App';
import { applyTheme, readStoredTheme } from './platform/theme';
import './index.css';

const root = document.getElementById('root');
if (!root) throw new Error('The page has no #root element');

// Before the first render, so the page never flashes in the wrong theme.
applyTheme(readStoredTheme());

// One line in the application log per page start, so a log shows that the window's page
// came up and reached the back end.
invoke('log_client_event', { level: 'info', message: '[ui] interface ready' }).catch(() => {});

createRoot(root).render(
  <StrictMode>
    <BrowserRouter>
      <App />
    </BrowserRouter>
  </StrictMode>,
);
