import { lazy, useEffect, useState, type ReactNode } from 'react';
import { Navigate, useLocation, useNavigate } from 'react-router';
import { useAccountStore } from '../stores/account';
import { usePreferencesStore } from '../stores/preferences';
import { firstRunStore } from '../stores/live';
import { HOME_PATH } from '../lib/homePath';
import { isRoute } from './routes';
import { CentredSpinner } from '../controls/Spinner';
import { startupWait } from '../platform/bridge';

const STARTUP_POLL_MS = 1000;

/** While the back end's start-up has not answered, what it says it waits for (the keyring's prompt). */
function useStartupWait(active: boolean): string | null {
  const [waiting, setWaiting] = useState<string | null>(null);
  useEffect(() => {
    if (!active) {
      setWaiting(null);
      return;
    }
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      const text = await startupWait();
      if (!current) return;
      setWaiting(text);
      timer = setTimeout(() => void ask(), STARTUP_POLL_MS);
    };
    void ask();
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [active]);
  return waiting;
}

const FirstRunScreen = lazy(() => import('../views/firstRun/FirstRunScreen'));
const OnboardingScreen = lazy(() => import('../views/onboarding/OnboardingScreen'));

/** Sign-in, first-run set-up and onboarding, in that order, before any view. */
export function Gate({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const checked = useAccountStore((state) => state.checked);
  const signedIn = useAccountStore((state) => state.authState.authenticated);
  const preferencesLoaded = usePreferencesStore((state) => state.loaded);
  const setupComplete = usePreferencesStore((state) => state.setupComplete);
  const onboardingComplete = usePreferencesStore((state) => state.onboardingComplete);
  const completeSetup = usePreferencesStore((state) => state.completeSetup);
  const completeOnboarding = usePreferencesStore((state) => state.completeOnboarding);
  const [setupDone, setSetupDone] = useState(true);
  const waiting = useStartupWait(!checked);

  // Decided on the loaded preferences only: the defaults before the load would show the
  // set-up screen or the wizard for a moment to someone who finished them long ago.
  useEffect(() => {
    if (!preferencesLoaded) return;
    let current = true;
    firstRunStore
      .getState()
      .isDone(setupComplete)
      .then((done) => current && setSetupDone(done))
      .catch(() => current && setSetupDone(true));
    return () => {
      current = false;
    };
  }, [setupComplete, preferencesLoaded]);

  if (!checked && waiting) {
    return (
      <div className="flex h-full w-full items-center justify-center text-sm text-qir-text" role="status" data-testid="startup-wait">
        {waiting}
      </div>
    );
  }
  if (!checked) return <CentredSpinner label="Loading" />;
  if (!signedIn && pathname !== '/login') return <Navigate to="/login" replace />;
  if (signedIn && pathname === '/login') return <Navigate to={HOME_PATH} replace />;
  if (!setupDone) {
    return (
      <FirstRunScreen
        onComplete={() => {
          completeSetup();
          setSetupDone(true);
        }}
      />
    );
  }
  if (signedIn && !preferencesLoaded) return <CentredSpinner label="Loading" />;
  if (signedIn && !onboardingComplete) {
    return (
      <OnboardingScreen
        onComplete={() => {
          completeOnboarding();
          // A first run that began at an address naming no view ends where a signed-in user lands.
          if (!isRoute(pathname)) navigate(HOME_PATH, { replace: true });
        }}
      />
    );
  }
  return <>{children}</>;
}
