import { useEffect, useState } from 'react';
import { isDesktopShell } from '../../platform/bridge';
import { appInfo } from '../../platform/shellServices';
import { useUpdateStore } from '../../stores/update';
import { Section } from './parts';

export function AboutSection() {
  const [version, setVersion] = useState(isDesktopShell() ? '...' : 'Local preview');
  const installing = useUpdateStore((s) => s.installing);
  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    appInfo().then(
      (info) => live && setVersion(info.version || 'Unavailable'),
      () => live && setVersion('Unavailable'),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <Section title="About QIR Desktop" id="settings-about" testId="about-section">
      <p className="mt-1 text-sm text-qir-text" data-testid="app-version">
        Version {version}
      </p>
      <p className="mt-1 text-sm text-qir-text-muted">
        QIR Desktop is currently in Beta. Your local LLM runs on your machine — no data ever leaves your computer unless you configure a cloud provider.
      </p>
      <button type="button" className="qir-secondary-button mt-3" disabled={installing} onClick={() => void useUpdateStore.getState().checkNow(false)}>
        Check for Updates
      </button>
    </Section>
  );
}
