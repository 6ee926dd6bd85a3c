// The tabs whose settings live in the Connections view: one card that sends the user there.
import { useNavigate } from 'react-router';
import { usePreferencesStore } from '../../stores/preferences';

const CARDS = {
  apps: {
    target: 'apps',
    title: 'Local apps are managed in Connections',
    description: 'Detection, permissions, and app-specific details share one live source of truth.',
  },
  integrations: {
    target: 'integrations',
    title: 'Integrations are managed in Connections',
    description: 'Connect, disconnect, and inspect cloud services without maintaining duplicate settings.',
  },
  mcp: {
    target: 'servers',
    title: 'MCP servers are managed in Connections',
    description: 'Runtime health, credentials, tools, and enablement stay together on the operational surface.',
  },
} as const;

export type RedirectTab = keyof typeof CARDS | 'privacy';

const PRIVACY_TEXT =
  'Cloud API prompts use enabled redaction rules. Local processing stays on this computer. CLI engines can still read workspace files through their own tools.';

export function RedirectCard({ tab }: { tab: RedirectTab }) {
  const navigate = useNavigate();
  const rules = usePreferencesStore((s) => s.privacyRules);
  const privacy = tab === 'privacy';
  const card = privacy
    ? {
        target: 'permissions',
        title: `${rules.filter((rule) => rule.enabled).length} of ${rules.length} redaction rules are active`,
        description: PRIVACY_TEXT,
      }
    : CARDS[tab];
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-6" data-testid="settings-redirect">
      <p className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">{privacy ? 'Privacy status' : 'One source of truth'}</p>
      <h2 className="mt-1 text-lg font-semibold text-qir-text">{card.title}</h2>
      <p className="mt-1 text-sm text-qir-text-muted">{card.description}</p>
      <div className="mt-4 flex gap-2">
        <button type="button" className="qir-secondary-button" onClick={() => navigate(`/connections?tab=${card.target}`)}>
          {privacy ? 'Manage permissions' : 'Open Connections'}
        </button>
        {privacy && (
          <button type="button" className="qir-text-button" onClick={() => navigate('/help?topic=privacy-security')}>
            Read privacy guide
          </button>
        )}
      </div>
    </div>
  );
}
