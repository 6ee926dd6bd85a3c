// The bridge module is imported first: it takes the launch key from the address before
// anything else runs.
import './bridge';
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

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
