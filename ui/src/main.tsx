// The bridge module is imported first: it takes the launch key from the address before
// anything else runs.
import { invoke } from './bridge';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './index.css';

const root = document.getElementById('root');
if (!root) throw new Error('The page has no #root element');

// Follow the system's appearance until a preference store takes this over.
const dark = window.matchMedia('(prefers-color-scheme: dark)');
const applyTheme = () => document.documentElement.setAttribute('data-theme', dark.matches ? 'dark' : 'light');
applyTheme();
dark.addEventListener('change', applyTheme);

// One line in the application log per page start, so a log shows that the window's page
// came up and reached the back end.
invoke('log_client_event', { level: 'info', message: '[ui] interface ready' }).catch(() => {});

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
