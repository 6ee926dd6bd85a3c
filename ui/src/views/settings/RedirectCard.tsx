// The tabs whose settings live in the Connections view: one card that sends the user there.
import { useNavigate } from 'react-router';
import { redirectCard, type RedirectTab } from '../../lib/settingsTabs';
import { usePreferencesStore } from '../../stores/preferences';

export function RedirectCard({ tab }: { tab: RedirectTab }) {
  const navigate = useNavigate();
  const rules = usePreferencesStore((s) => s.privacyRules);
  const card = redirectCard(tab, rules);
  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface p-6" data-testid="settings-redirect">
      <p className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">{card.heading}</p>
      <h2 className="mt-1 text-lg font-semibold text-qir-text">{card.title}</h2>
      <p className="mt-1 text-sm text-qir-text-muted">{card.description}</p>
      <div className="mt-4 flex gap-2">
        <button type="button" className="qir-secondary-button" onClick={() => navigate(`/connections?tab=${card.target}`)}>
          {card.action}
        </button>
        {tab === 'privacy' && (
          <button type="button" className="qir-text-button" onClick={() => navigate('/help?topic=privacy-security')}>
            Read privacy guide
          </button>
        )}
      </div>
    </div>
  );
}
