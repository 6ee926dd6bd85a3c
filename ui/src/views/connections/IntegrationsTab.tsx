// The Integrations tab: the active site's WordPress, Ableton Live, and the cloud accounts that
// give QIR's connector servers their sign-in.
import { Cloud, MessageSquare, Plus } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  customIntegration,
  GOOGLE_SERVERS,
  googleHealthBadge,
  integrationBanner,
  integrationLine,
  serviceChips,
  type GoogleHealth,
} from '../../lib/integrations';
import type { Integration } from '../../lib/preferencesRecord';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { signInStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { useSiteStore } from '../../stores/sites';
import { toast } from '../../stores/toasts';
import { AbletonCard } from './AbletonCard';
import { ConnectDialog } from './ConnectDialog';
import { ToneBadge } from './parts';
import { WordPressCard } from './WordPressCard';

/** While a Google account is connected: which services its sign-in covers and whether it still works. */
function useGoogleStatus(connected: boolean): { granted: string[] | null; health: GoogleHealth | null } {
  const [granted, setGranted] = useState<string[] | null>(null);
  const [health, setHealth] = useState<GoogleHealth | null>(null);
  useEffect(() => {
    if (!connected || !isDesktopShell()) {
      setGranted(null);
      setHealth(null);
      return;
    }
    let current = true;
    if (!isUnbuilt('google_granted_services')) {
      signInStore.getState().googleGranted().then(
        (services) => current && setGranted(services),
        () => current && setGranted(null),
      );
    }
    if (!isUnbuilt('google_auth_health')) {
      signInStore.getState().googleHealth().then(
        (answer) => current && setHealth(answer),
        () => current && setHealth(null),
      );
    }
    return () => {
      current = false;
    };
  }, [connected]);
  return { granted, health };
}

async function disconnectGoogle(): Promise<void> {
  const store = usePreferencesStore.getState;
  for (const id of GOOGLE_SERVERS) {
    if (store().mcpServers.find((entry) => entry.id === id)?.enabled) await store().toggleMcp(id);
  }
  try {
    await signInStore.getState().googleDisconnect();
  } catch (error) {
    toast(`Google was disconnected, but QIR couldn't remove its saved sign-in: ${refusalText(error)}`, 'error', 15000);
  }
}

function IntegrationCard({
  integration,
  granted,
  health,
  onConnect,
}: {
  integration: Integration;
  granted: string[] | null;
  health: GoogleHealth | null;
  onConnect: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const google = integration.type === 'google';
  const badge = google && integration.connected ? googleHealthBadge(health) : null;
  const Icon = integration.type === 'slack' ? MessageSquare : Cloud;
  async function disconnect(): Promise<void> {
    setBusy(true);
    if (google && isDesktopShell()) await disconnectGoogle();
    usePreferencesStore.getState().setIntegrationConnected(integration.id, false);
    setBusy(false);
  }
  return (
    <li className="flex flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid={`integration-${integration.id}`}>
      <div className="flex flex-wrap items-center gap-2">
        <Icon size={18} aria-hidden="true" className="text-qir-text-muted" />
        <h3 className="text-sm font-semibold text-qir-text">{integration.name}</h3>
        {integration.connected && <ToneBadge tone="good" label="Connected" />}
        {badge && <ToneBadge tone="warn" label={badge.label} title={badge.title} testId="google-health-badge" />}
        <span className="flex-1" />
        {badge && (
          <button type="button" className="qir-text-button" onClick={onConnect}>
            Manage access
          </button>
        )}
        {integration.connected ? (
          <button type="button" className="qir-secondary-button" disabled={busy} onClick={() => void disconnect()}>
            Disconnect
          </button>
        ) : (
          <button type="button" className="qir-secondary-button" onClick={onConnect}>
            Connect
          </button>
        )}
      </div>
      <p className="text-sm text-qir-text-muted">{integrationLine(integration.type)}</p>
      <ul className="flex flex-wrap gap-1" aria-label={`${integration.name} services`}>
        {serviceChips(integration, google ? granted : null).map((service) => (
          <li key={service} className="rounded-full border border-qir-border px-2 py-0.5 text-xs text-qir-text">
            {service}
          </li>
        ))}
      </ul>
    </li>
  );
}

export function IntegrationsTab() {
  const navigate = useNavigate();
  const loaded = usePreferencesStore((s) => s.loaded);
  const integrations = usePreferencesStore((s) => s.integrations);
  const site = useSiteStore((s) => s.activeSite);
  const [connecting, setConnecting] = useState<Integration | null>(null);
  const googleConnected = integrations.some((item) => item.type === 'google' && item.connected);
  const { granted, health } = useGoogleStatus(googleConnected);

  if (!loaded) {
    return (
      <p role="status" className="text-sm text-qir-text-muted" data-testid="integrations-loading">
        Loading integrations…
      </p>
    );
  }
  const banner = integrationBanner(integrations, health);
  return (
    <div className="flex flex-col gap-4" data-testid="integrations-tab">
      <header>
        <h2 className="text-base font-semibold text-qir-text">Cloud Integrations</h2>
        <p className="text-sm text-qir-text-muted">
          Connect cloud services to give QIR access to your email, calendar, documents, and more. OAuth authentication keeps your credentials secure — QIR never stores your passwords.
        </p>
      </header>
      <WordPressCard key={site?.domain ?? ''} site={site} />
      <AbletonCard />
      {integrations.length === 0 ? (
        <p className="text-sm text-qir-text-muted" data-testid="integrations-empty">
          No cloud integrations are saved. Add one below.
        </p>
      ) : (
        <ul className="flex flex-col gap-2">
          {integrations.map((integration) => (
            <IntegrationCard key={integration.id} integration={integration} granted={granted} health={health} onConnect={() => setConnecting(integration)} />
          ))}
        </ul>
      )}
      <div>
        <button type="button" className="qir-secondary-button inline-flex items-center gap-1" onClick={() => usePreferencesStore.getState().addIntegration(customIntegration(Date.now()))}>
          <Plus size={14} aria-hidden="true" />
          Add Custom Integration
        </button>
      </div>
      <WorkflowClosure
        announce
        id="integration-status"
        tone={banner.tone}
        title={banner.title}
        description={banner.description}
        detail={banner.detail}
        actions={[{ label: 'Review permissions', onClick: () => navigate('/connections?tab=permissions', { replace: true }) }]}
      />
      {connecting && <ConnectDialog integration={connecting} onClose={() => setConnecting(null)} />}
    </div>
  );
}
