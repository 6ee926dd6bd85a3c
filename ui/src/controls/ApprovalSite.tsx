// Which site a waiting action is for, and a warning when that is not the site being worked on.
import { useSiteStore } from '../stores/sites';

export function ApprovalSite({ domain }: { domain: string }) {
  const site = useSiteStore((s) => s.sites.find((entry) => entry.domain === domain) ?? null);
  const active = useSiteStore((s) => s.activeSiteDomain);
  if (domain === '') return null;
  const elsewhere = active !== null && active !== domain;
  return (
    <p className="mb-1 flex flex-wrap items-center gap-1 text-xs text-qir-text-muted" data-testid="approval-site">
      <span>For {site?.name || domain}</span>
      <span className="font-mono">{domain}</span>
      {elsewhere && (
        <span className="rounded-full border px-1.5" style={{ color: 'var(--warn-strong)', background: 'var(--warn-tint)', borderColor: 'var(--warn-border)' }}>
          Not the site you're on
        </span>
      )}
    </p>
  );
}
