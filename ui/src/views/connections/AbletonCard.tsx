// The Ableton Live card: whether Live and the Producer Pal device are here, and the one step
// that makes QIR ready to work in Live.
import { Music } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { ABLETON_SERVER, abletonCard, type AbletonStatus } from '../../lib/ableton';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { errorText, isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { PLATFORM } from '../../platform/platform';
import { refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { abletonStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { openUrl } from '../../platform/shellServices';
import { ToneBadge } from './parts';

const PRODUCER_PAL_SOURCE = 'https://github.com/adamjmurray/producer-pal';

type Read = { state: 'loading' } | { state: 'ready'; status: AbletonStatus } | { state: 'failed'; error: string };

export function AbletonCard() {
  const inShell = isDesktopShell();
  const server = usePreferencesStore((s) => s.mcpServers.find((entry) => entry.id === ABLETON_SERVER));
  const [read, setRead] = useState<Read>({ state: 'loading' });
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const unbuilt = inShell && isUnbuilt('ableton_status');

  const refresh = useCallback(async () => {
    try {
      const status = await abletonStore.getState().status();
      setRead(status ? { state: 'ready', status } : { state: 'failed', error: 'The Ableton status could not be read.' });
    } catch (error) {
      setRead({ state: 'failed', error: errorText(error) });
    }
  }, []);

  useEffect(() => {
    if (inShell && !unbuilt) void refresh();
  }, [inShell, unbuilt, refresh]);

  async function switchOnServer(): Promise<string | null> {
    const entry = usePreferencesStore.getState().mcpServers.find((item) => item.id === ABLETON_SERVER);
    if (!entry || entry.enabled) return null;
    const result = await usePreferencesStore.getState().toggleMcp(ABLETON_SERVER);
    return result.ok ? null : (result.error ?? null);
  }

  async function act(action: 'enable' | 'setup'): Promise<void> {
    setBusy(true);
    setMessage(null);
    try {
      if (action === 'setup') {
        setMessage(await abletonStore.getState().installProducerPal());
      }
      const failed = await switchOnServer();
      if (failed) setMessage(failed);
    } catch (error) {
      setMessage(refusalText(error));
    } finally {
      setBusy(false);
      await refresh();
    }
  }

  let body;
  if (!inShell || unbuilt || (read.state === 'failed' && isNotAvailableYet(read.error, 'ableton_status'))) {
    body = <NotAvailable title="Ableton Live" sentence="ableton_status is not available yet." />;
  } else if (read.state === 'loading') {
    body = (
      <p role="status" className="text-sm text-qir-text-muted" data-testid="ableton-loading">
        Checking for Ableton Live…
      </p>
    );
  } else if (read.state === 'failed') {
    body = (
      <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }}>
        {read.error}
      </p>
    );
  } else {
    const card = abletonCard(read.status, server?.enabled === true, PLATFORM);
    body = (
      <>
        <div className="flex flex-wrap items-center gap-2">
          {card.liveBadge && <ToneBadge tone={card.unsupported ? 'warn' : 'neutral'} label={card.liveBadge} testId="ableton-live-badge" />}
          {card.ready && <ToneBadge tone="good" label="Ready" />}
        </div>
        <p className="text-sm text-qir-text" data-testid="ableton-text">
          {card.text}
        </p>
        {card.blocker && (
          <p className="text-sm" style={{ color: 'var(--warn-strong)' }} data-testid="ableton-blocker">
            {card.blocker}
          </p>
        )}
        {card.action && (
          <div>
            <button type="button" className="qir-secondary-button" disabled={busy} onClick={() => void act(card.action as 'enable' | 'setup')}>
              {card.action === 'enable' ? 'Enable' : busy ? 'Setting up…' : 'Set up'}
            </button>
          </div>
        )}
        {message && (
          <p role="status" className="text-sm text-qir-text" data-testid="ableton-message">
            {message}
          </p>
        )}
      </>
    );
  }

  return (
    <section aria-labelledby="ableton-title" className="flex flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="ableton-card">
      <div className="flex items-center gap-2">
        <Music size={18} aria-hidden="true" className="text-qir-text-muted" />
        <h3 id="ableton-title" className="text-sm font-semibold text-qir-text">
          Ableton Live
        </h3>
      </div>
      {body}
      <p className="text-xs text-qir-text-muted">
        Requires Live 12.4+ with Max for Live. The device is Producer Pal, a free, open-source (GPL-3.0) Max for Live device by Adam Murray (
        <button type="button" className="underline" onClick={() => void openUrl(PRODUCER_PAL_SOURCE).catch(() => {})}>
          its source and site
        </button>
        ). QIR installs the official device without changes and connects to it locally.
      </p>
    </section>
  );
}
