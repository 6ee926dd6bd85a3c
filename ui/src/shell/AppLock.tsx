import { useEffect, useRef, useState } from 'react';
import { isDesktopShell } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { afterFirstPaint, startAfterFirstPaint } from '../platform/startup';
import type { TemporaryDatabase } from '../stores/appLock';
import { appLockStore } from '../stores/live';
import { useToastStore } from '../stores/toasts';

const TOUCH_EVERY_MS = 20_000;

interface DeviceCheck {
  available: boolean;
  label: string;
}

const appLock = () => appLockStore.getState();

/** The lock screen over the whole page while the app is locked, and the activity it reports. */
export function AppLock() {
  const [locked, setLocked] = useState(false);
  const [check, setCheck] = useState<DeviceCheck | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const lastTouch = useRef(0);
  const busyRef = useRef(false);

  useEffect(() => {
    if (!isDesktopShell()) return;
    void appLock()
      .isLocked()
      .then(setLocked)
      .catch(() => undefined);
    const stop = appLock().onLockChanged((now) => {
      setLocked(now);
      setError(null);
    });
    // The lock's own state decides the first screen; how to unlock and the activity reports do not.
    const later = startAfterFirstPaint(() => {
      void appLock()
        .deviceCheck()
        .then((a) => setCheck({ available: a.available === true, label: a.label ?? '' }))
        .catch(() => setCheck(null));
      const touch = () => {
        const now = Date.now();
        if (now - lastTouch.current < TOUCH_EVERY_MS) return;
        lastTouch.current = now;
        void appLock().touchActivity().catch(() => undefined);
      };
      touch();
      const events = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart', 'focus'];
      for (const name of events) window.addEventListener(name, touch, true);
      return () => {
        for (const name of events) window.removeEventListener(name, touch, true);
      };
    });
    return () => {
      stop();
      later();
    };
  }, []);

  const unlock = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await appLock().unlock();
      setLocked(false);
    } catch (e) {
      setError(refusalText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  // Coming back to the window while locked starts the owner check without a click.
  useEffect(() => {
    if (!locked) return;
    const onFocus = () => void unlock();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  });

  if (!locked) return null;
  const unavailable = check !== null && !check.available;
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-qir-canvas" role="dialog" aria-modal="true" aria-labelledby="qir-lock-title" data-testid="app-lock">
      <div className="w-full max-w-sm rounded-2xl border border-qir-border bg-qir-surface p-6 text-center">
        <h2 id="qir-lock-title" className="text-lg font-semibold text-qir-text">
          QIR is locked
        </h2>
        <p className="mt-2 text-sm text-qir-text-muted">
          {unavailable
            ? 'This device has no biometric or password check available, so QIR cannot verify you.'
            : 'Locked after a period of inactivity. Confirm it’s you to carry on.'}
        </p>
        <button type="button" className="qir-secondary-button mt-4" disabled={busy} onClick={() => void unlock()}>
          {busy ? 'Waiting for confirmation…' : check?.label || 'Unlock'}
        </button>
        {error && (
          <p role="alert" className="mt-3 text-sm text-qir-danger">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}

/** The temporary-database alert: the local database could not be unlocked this session. */
export function TemporaryDatabaseBanner() {
  const [status, setStatus] = useState<TemporaryDatabase | null>(null);
  const [trying, setTrying] = useState(false);
  const [still, setStill] = useState<string | null>(null);
  const [details, setDetails] = useState(false);

  const read = async () => {
    try {
      setStatus(await appLock().temporaryDatabase());
    } catch (error) {
      console.warn('[db] status failed:', error);
    }
  };
  useEffect(() => (isDesktopShell() ? afterFirstPaint(() => void read()) : undefined), []);

  // The banner says what the missing store means; toasts that only repeat its raw cause
  // (the keyring's own error, met again by every store that needs a key) are not shown too.
  const reason = status?.temporary ? status.reason : '';
  useEffect(() => {
    if (reason === '') return;
    const drop = () => {
      for (const toast of useToastStore.getState().toasts) if (toast.message.includes(reason)) useToastStore.getState().removeToast(toast.id);
    };
    drop();
    return useToastStore.subscribe(drop);
  }, [reason]);

  if (!status?.temporary) return null;
  return (
    <div role="alert" className="flex flex-wrap items-center gap-x-3 gap-y-1 border-b border-qir-border bg-qir-surface px-4 py-2 text-sm text-qir-text" data-testid="temporary-database">
      <p className="min-w-0 flex-1">
        <span className="font-semibold">No {status.store} this session:</span> QIR can't keep your sign-in, keys or chats, and forgets them when it quits. Where no
        keyring runs, start QIR with <code className="font-mono">--password-store=basic</code> to keep them in a file only you can read.
        {still && <span className="block">Still locked: {still}</span>}
        {details && status.reason && <span className="block text-xs text-qir-text-muted">{status.reason}</span>}
      </p>
      <div className="flex shrink-0 gap-2">
        <button
          type="button"
          className="qir-secondary-button"
          disabled={trying}
          onClick={() => {
            setTrying(true);
            void appLock()
              .retryUnlock()
              .then(() => setStill(null))
              .catch((e: unknown) => setStill(refusalText(e)))
              .then(read)
              .finally(() => setTrying(false));
          }}
        >
          {trying ? 'Trying…' : 'Try again'}
        </button>
        {status.reason && (
          <button type="button" className="qir-text-button" aria-expanded={details} onClick={() => setDetails(!details)}>
            Details
          </button>
        )}
      </div>
    </div>
  );
}
