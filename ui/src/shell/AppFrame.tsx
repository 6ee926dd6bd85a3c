import { Moon, Search, Sun } from 'lucide-react';
import { lazy, Suspense, useEffect, useState } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { useAccountStore } from '../stores/account';
import { useLocalEngineStore } from '../stores/localEngine';
import { usePreferencesStore } from '../stores/preferences';
import { isDesktopShell } from '../platform/bridge';
import { ViewErrorBoundary } from './ErrorBoundary';
import { lastMenuEvent, onMenuAction, onMenuNavigation, startNewChat } from '../platform/menus';
import { acceleratorPrefix, helpTopicFor, keyIntent, viewTitle } from '../platform/platform';
import { HOME_PATH } from '../lib/homePath';
import { ROUTES } from './routes';
import { CentredSpinner } from '../controls/Spinner';
import { useScrollStop } from '../controls/useScrollStop';
import { CommandPalette } from './CommandPalette';
import { DemoBar } from './DemoBar';
import { LiveContext } from './LiveContext';
import { NavRail } from './NavRail';
import { QuickAsk } from './QuickAsk';
import { SuggestionCard } from './SuggestionCard';
import { useRecorder } from '../stores/live';
import { VoiceOverlay } from './VoiceOverlay';
import { otherTheme, shownTheme } from '../platform/theme';

// Only what the first screen of a signed-in user needs loads with the page: the sign-in view
// and the browser preview's menu bar come when they are shown.
const LoginView = lazy(() => import('../views/login/LoginView'));
// The recorder's panel is loaded with the first recording, not with the page.
const RecorderPanel = lazy(() => import('./RecorderPanel'));

function Recorder() {
  const shown = useRecorder((s) => s.recording || s.session !== null || s.generatedProcedure !== null);
  return shown ? (
    <Suspense fallback={null}>
      <RecorderPanel />
    </Suspense>
  ) : null;
}

const PreviewMenuBar = lazy(() => import('./PreviewMenuBar').then((module) => ({ default: module.PreviewMenuBar })));

function useGlobalKeys() {
  const navigate = useNavigate();
  const { pathname } = useLocation();

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      const inTextField = target !== null && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA');
      const intent = keyIntent(
        { key: event.key, meta: event.metaKey, ctrl: event.ctrlKey, shift: event.shiftKey, inTextField },
        Date.now(),
        lastMenuEvent(),
      );
      if (intent.kind === 'none') return;
      event.preventDefault();
      if (intent.kind === 'help') navigate(`/help?topic=${helpTopicFor(pathname)}`);
      else if (intent.kind === 'new-chat') {
        startNewChat();
        navigate('/');
      } else navigate(intent.path);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigate, pathname]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    const stops = [
      onMenuNavigation((path) => navigate(path)),
      onMenuAction((action) => {
        if (action === 'new-chat') {
          startNewChat();
          navigate('/');
        } else if (action === 'help-context') {
          navigate(`/help?topic=${helpTopicFor(window.location.pathname)}`);
        }
      }),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  }, [navigate]);
}

// The header's title names the main region, which the keyboard may reach on its own.
const VIEW_TITLE_ID = 'view-title';

function ViewHeader() {
  const { pathname } = useLocation();
  const activeEngine = usePreferencesStore((state) => state.activeEngine);
  const setTheme = usePreferencesStore((state) => state.setTheme);
  const running = useLocalEngineStore((state) => state.status?.running === true);
  const known = useLocalEngineStore((state) => state.status !== null);
  const [shown, setShown] = useState(shownTheme);
  const next = otherTheme(shown);
  const local = activeEngine === 'ollama' && running;

  return (
    <header className="flex items-center gap-3 border-b border-qir-border bg-qir-canvas px-6 py-3">
      <h1 id={VIEW_TITLE_ID} className="text-lg font-semibold text-qir-text">
        {viewTitle(pathname)}
      </h1>
      <span
        className="rounded-full border border-qir-border px-2.5 py-0.5 text-xs font-medium text-qir-text-muted"
        data-testid="engine-mode"
      >
        {local ? 'Working locally' : activeEngine === 'ollama' && !known ? 'Built-in engine' : 'Cloud engine'}
      </span>
      <div className="ml-auto flex items-center gap-2">
        <button
          type="button"
          className="qir-icon-button"
          aria-label={`Switch to ${next} theme`}
          title={`Switch to ${next} theme`}
          onClick={() => {
            setTheme(next);
            setShown(next);
          }}
        >
          {next === 'dark' ? <Moon size={16} aria-hidden="true" /> : <Sun size={16} aria-hidden="true" />}
        </button>
        <button
          type="button"
          className="qir-secondary-button"
          onClick={() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }))}
        >
          <Search size={14} aria-hidden="true" />
          Search <kbd className="font-mono">{acceleratorPrefix()}K</kbd>
        </button>
      </div>
    </header>
  );
}

function MainRoutes() {
  const { pathname } = useLocation();
  return (
    <ViewErrorBoundary resetKey={pathname}>
      <Suspense fallback={<CentredSpinner label="Loading view" />}>
        <Routes>
          {ROUTES.map(({ path, view: View }) => (
            <Route key={path} path={path} element={<View />} />
          ))}
          <Route path="*" element={<Navigate to={HOME_PATH} replace />} />
        </Routes>
      </Suspense>
    </ViewErrorBoundary>
  );
}

/** The page around every view: menus, header and the main region with the route table. */
export function AppFrame() {
  const { pathname } = useLocation();
  const signedIn = useAccountStore((state) => state.authState.authenticated);
  const [main, setMain] = useState<HTMLElement | null>(null);
  const ownStop = useScrollStop(main);
  useGlobalKeys();

  if (pathname === '/login' || !signedIn) {
    return (
      <Routes>
        <Route
          path="/login"
          element={
            <Suspense fallback={<CentredSpinner label="Loading view" />}>
              <LoginView />
            </Suspense>
          }
        />
        <Route path="*" element={<Navigate to="/login" replace />} />
      </Routes>
    );
  }

  return (
    <div className="flex h-full flex-col">
      {!isDesktopShell() && (
        <Suspense fallback={null}>
          <PreviewMenuBar />
        </Suspense>
      )}
      <div className="flex min-h-0 flex-1">
        <NavRail />
        <div className="flex min-w-0 flex-1 flex-col">
          <ViewHeader />
          <div className="flex min-h-0 flex-1">
            <main ref={setMain} aria-labelledby={VIEW_TITLE_ID} tabIndex={ownStop ? 0 : undefined} className="min-h-0 min-w-0 flex-1 overflow-auto">
              <MainRoutes />
            </main>
            {pathname === '/' && <LiveContext />}
          </div>
          {pathname !== '/' && <QuickAsk />}
        </div>
      </div>
      <CommandPalette />
      <VoiceOverlay />
      <DemoBar />
      <SuggestionCard />
      <Recorder />
    </div>
  );
}
