// Whether QIR may drive and see the desktop. On Linux the same commands answer for the
// desktop's accessibility support and the X display QIR runs on.
import { useEffect, useState } from 'react';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { isDesktopShell } from '../../platform/bridge';
import { PLATFORM } from '../../platform/platform';
import { refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { operatorStore } from '../../stores/live';
import type { PermissionReply } from '../../stores/operator';
import { Badge, Section } from './parts';

const TEXTS = {
  macos: {
    heading: 'Operator Permissions (macOS)',
    accessibility: 'Mouse/keyboard control, UI element reading, and window management. System Settings → Privacy & Security → Accessibility.',
    screen: 'Lets QIR take screenshots to see the screen and verify its actions. System Settings → Privacy & Security → Screen Recording.',
  },
  linux: {
    heading: 'Operator Permissions',
    accessibility: "Mouse/keyboard control, UI element reading, and window management. Turn on assistive technologies in your desktop's accessibility settings.",
    screen: 'Lets QIR take screenshots to see the screen and verify its actions. QIR reads the X display it runs on.',
  },
} as const;

// X11 has no screen-recording permission to grant, so there is nothing for "Enable…" to open.
const NO_X_DISPLAY = 'There is no setting to turn on here: QIR sees the screen only on an X display it may read, and none could be read. Start QIR from an X11 desktop session.';

export function OperatorPermissions() {
  const [reply, setReply] = useState<PermissionReply | null>(null);
  const [busy, setBusy] = useState(false);
  const [unbuilt, setUnbuilt] = useState('');

  const check = async () => {
    setBusy(true);
    try {
      setReply(await operatorStore.getState().permissions());
    } catch (error) {
      if (isNotAvailableYet(error)) setUnbuilt(refusalText(error));
      setReply(null);
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (!isDesktopShell()) return;
    const timer = setTimeout(() => void check(), 0);
    const onFocus = () => void check();
    window.addEventListener('focus', onFocus);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, []);

  const platform = reply?.platform ?? (PLATFORM === 'mac' ? 'macos' : 'linux');
  if (platform !== 'macos' && platform !== 'linux') return null;
  const texts = TEXTS[platform];
  if (unbuilt !== '') return <NotAvailable title={texts.heading} sentence={unbuilt} />;

  const enableAccessibility = () => operatorStore.getState().enableAccessibility();
  const enableScreen = () => void operatorStore.getState().openScreenRecordingSettings().catch(() => undefined);
  const rows = [
    { label: 'Accessibility', granted: reply?.accessibility === true, description: texts.accessibility, enable: () => void enableAccessibility(), missing: null },
    platform === 'macos'
      ? { label: 'Screen Recording', granted: reply?.screen_recording === true, description: texts.screen, enable: enableScreen, missing: null }
      : { label: 'Screen Recording', granted: reply?.screen_recording === true, description: texts.screen, enable: null, missing: NO_X_DISPLAY },
  ];
  return (
    <Section title={texts.heading} id="settings-operator" testId="operator-permissions">
      <p className="mt-1 text-sm text-qir-text-muted">
        QIR needs these to control and see your desktop. Without them, the operator can&apos;t move the mouse, type, read the screen, or manage windows.
      </p>
      {reply?.message && <p className="mt-2 text-sm text-qir-text">{reply.message}</p>}
      <ul className="mt-3 flex flex-col gap-3">
        {rows.map((row) => (
          <li key={row.label} className="flex items-start gap-3" data-testid="operator-permission">
            <div className="min-w-0 flex-1">
              <p className="flex items-center gap-2 text-sm font-medium text-qir-text">
                {row.label}
                <Badge tone={row.granted ? 'ok' : 'off'}>{row.granted ? 'GRANTED' : 'NOT GRANTED'}</Badge>
              </p>
              <p className="text-xs text-qir-text-muted">{row.description}</p>
              {!row.granted && row.missing && <p className="mt-1 text-xs text-qir-text">{row.missing}</p>}
            </div>
            {!row.granted && row.enable && (
              <button type="button" className="qir-secondary-button" onClick={row.enable}>
                Enable…
              </button>
            )}
          </li>
        ))}
      </ul>
      <div className="mt-3 flex items-center gap-3">
        <button type="button" className="qir-secondary-button" disabled={busy} onClick={() => void check()}>
          {busy ? 'Checking…' : 'Re-check'}
        </button>
        <p className="text-xs text-qir-text-muted">
          After granting a permission you may need to quit and reopen QIR for it to take effect. This panel re-checks automatically when you return to the app.
        </p>
      </div>
    </Section>
  );
}
