// Starts the interface: the root in strict mode inside the router.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { App } from './App';
import { isDesktopShell } from './platform/bridge';
import { afterFirstPaint } from './platform/startup';
import { clientLogStore } from './stores/live';
import { loadFirstScreen } from './shell/startup';

// Inside the desktop shell the first screen's reads were sent by the entry and have usually
// answered by now; a back end slower than this shows the loading view first rather than nothing.
const FIRST_SCREEN_WAIT_MS = 120;

const root = document.getElementById('root');
if (!root) throw new Error('The page has no #root element');

// One line in the application log per page start, so a log shows that the window's page
// came up and reached the back end; sent once it has painted, which the line does not need.
afterFirstPaint(
  () =>
    void clientLogStore
      .getState()
      .line('info', '[ui] interface ready')
      .catch(() => {}),
);

if (isDesktopShell()) await Promise.race([loadFirstScreen(), new Promise((done) => setTimeout(done, FIRST_SCREEN_WAIT_MS))]);

createRoot(root).render(
  <StrictMode>
    <BrowserRouter>
      <App />
    </BrowserRouter>
  </StrictMode>,
);
