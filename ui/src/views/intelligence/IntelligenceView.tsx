// /intelligence ("Torvan Intelligence"): the business patterns of the assistant's activity, for
// the account's active client and site.
import { useEffect } from 'react';
import { useClientStore } from '../../stores/clients';
import { useSiteStore } from '../../stores/sites';
import { PatternSection } from './PatternSection';

/** The clients, and the first made active when none is. */
async function loadClients(): Promise<void> {
  await useClientStore.getState().fetchClients();
  const { clients, activeClientId } = useClientStore.getState();
  const first = clients[0];
  if (activeClientId === null && first) await useClientStore.getState().setActiveClient(first.id);
}

export default function IntelligenceView() {
  const siteDomain = useSiteStore((s) => s.activeSite?.domain ?? null);
  useEffect(() => {
    void loadClients();
  }, []);
  return (
    <div className="qir-page-scroll" data-testid="intelligence-view">
      <div className="mx-auto flex w-full max-w-5xl flex-col gap-6">
        <header className="flex items-baseline gap-3">
          <h1 className="qir-page-title text-qir-text">Torvan Intelligence</h1>
          {siteDomain && (
            <span className="text-sm text-qir-text-muted" data-testid="intelligence-site">
              {siteDomain}
            </span>
          )}
        </header>
        <PatternSection />
      </div>
    </div>
  );
}
