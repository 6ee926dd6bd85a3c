import { Suspense, useEffect, useState } from 'react';
import { AppFrame } from './shell/AppFrame';
import { AppLock, TemporaryDatabaseBanner } from './shell/AppLock';
import { BackendBanner } from './shell/BackendBanner';
import { OperatorBanner, UpdateBanner } from './shell/UpdateBanner';
import { currentPageMode, detectPageMode, isDesktopShell, onConnection, type PageMode } from './platform/bridge';
import { DeviceCheckBanner } from './shell/DeviceCheckBanner';
import { Gate } from './shell/Gate';
import { MissingKeyNotice } from './shell/MissingKey';
import { PathPicker } from './controls/PathPicker';
import { CentredSpinner } from './controls/Spinner';
import { useStartup } from './shell/startup';
import { ToastList } from './shell/Toasts';

/** Whether the page has what it needs to reach the back end: a key it accepts, or none at all (the preview). */
function usePageMode(): PageMode | null {
  // Without a key, who serves the page is not known until asked.
  const [mode, setMode] = useState<PageMode | null>(isDesktopShell() ? 'desktop' : null);
  useEffect(() => {
    let current = true;
    void detectPageMode().then((detected) => current && setMode(detected));
    // The back end refusing the key (an older launch's) makes the page keyless too.
    const stop = onConnection((state) => {
      if (state === 'keyless' && currentPageMode() !== 'preview') setMode('keyless');
    });
    return () => {
      current = false;
      stop();
    };
  }, []);
  return mode;
}

function Shell() {
  useStartup();
  return (
    <>
      <ToastList />
      <BackendBanner />
      <DeviceCheckBanner />
      <UpdateBanner />
      <TemporaryDatabaseBanner />
      <OperatorBanner />
      <AppLock />
      <PathPicker />
      <Gate>
        <Suspense fallback={<CentredSpinner label="Loading view" />}>
          <AppFrame />
        </Suspense>
      </Gate>
    </>
  );
}

export function App() {
  const mode = usePageMode();
  if (mode === null) return <CentredSpinner label="Loading" />;
  if (mode === 'keyless') return <MissingKeyNotice />;
  return <Shell />;
}
