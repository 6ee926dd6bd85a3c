// The MCP Marketplace: well-known servers added with one click, their credentials kept in the
// secret store under the new entry's id.
import { useState } from 'react';
import { MARKETPLACE_CATEGORIES, marketplaceListing, marketplaceServer, type MarketplaceCategory, type MarketplaceEntry } from '../../lib/mcpMarketplace';
import { mcpServerStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';
import { Dialog, Field, INPUT_CLASS, PRIMARY_CLASS } from './parts';

function CredentialForm({ item, onBack, onAdded }: { item: MarketplaceEntry; onBack: () => void; onAdded: () => void }) {
  const [values, setValues] = useState<Record<string, string>>({});
  const [adding, setAdding] = useState(false);
  return (
    <form
      className="flex flex-col gap-3"
      data-testid="marketplace-credentials"
      onSubmit={(e) => {
        e.preventDefault();
        setAdding(true);
        void addEntry(item, values).then((ok) => {
          setAdding(false);
          if (ok) onAdded();
        });
      }}
    >
      <div className="flex items-center gap-2">
        <span aria-hidden="true" className="text-2xl">
          {item.icon}
        </span>
        <div>
          <h3 className="text-sm font-semibold text-qir-text">{item.name}</h3>
          <p className="text-xs text-qir-text-muted">Configure credentials to connect</p>
        </div>
      </div>
      {(item.envVars ?? []).map((field) => (
        <Field key={field.key} label={field.label}>
          <input
            type="password"
            autoComplete="off"
            className={INPUT_CLASS}
            placeholder={field.placeholder}
            value={values[field.key] ?? ''}
            onChange={(e) => setValues({ ...values, [field.key]: e.target.value })}
          />
        </Field>
      ))}
      <div className="flex justify-end gap-2">
        <button type="button" className="qir-secondary-button" onClick={onBack}>
          Cancel
        </button>
        <button type="submit" className={PRIMARY_CLASS} disabled={adding}>
          Add Server
        </button>
      </div>
    </form>
  );
}

/** Stores the typed credentials, then adds the entry switched off. */
async function addEntry(item: MarketplaceEntry, values: Readonly<Record<string, string>>): Promise<boolean> {
  for (const field of item.envVars ?? []) {
    const value = (values[field.key] ?? '').trim();
    if (value === '') continue;
    try {
      await mcpServerStore.getState().storeCredential(item.id, field.key, value);
    } catch {
      // The key stays a secure key without a value: the list asks for it when the server is switched on.
    }
  }
  const result = await usePreferencesStore.getState().addMcpServer(marketplaceServer(item));
  if (!result.ok) return false;
  toast(`Added ${item.name} — enable it to start using`, 'success');
  return true;
}

export function MarketplaceDialog({ onClose }: { onClose: () => void }) {
  const servers = usePreferencesStore((s) => s.mcpServers);
  const installed = servers.map((server) => server.id);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState<MarketplaceCategory>('All');
  const [configuring, setConfiguring] = useState<MarketplaceEntry | null>(null);
  const listed = marketplaceListing(installed, category, search);

  return (
    <Dialog title="MCP Marketplace" subtitle="Add skills from Anthropic, third-party publishers, and the community" onClose={onClose} wide testId="marketplace">
      {configuring ? (
        <CredentialForm item={configuring} onBack={() => setConfiguring(null)} onAdded={() => setConfiguring(null)} />
      ) : (
        <>
          <input type="search" aria-label="Search marketplace" placeholder="Search servers..." className={INPUT_CLASS} value={search} onChange={(e) => setSearch(e.target.value)} />
          <div role="group" aria-label="Marketplace categories" className="flex flex-wrap gap-1">
            {MARKETPLACE_CATEGORIES.map((chip) => (
              <button
                key={chip}
                type="button"
                aria-pressed={category === chip}
                className={`rounded-full border px-3 py-1 text-xs font-medium ${category === chip ? 'border-qir-gold text-qir-text' : 'border-qir-border text-qir-text-muted'}`}
                onClick={() => setCategory(chip)}
              >
                {chip}
              </button>
            ))}
          </div>
          {listed.length === 0 ? (
            <p className="py-6 text-center text-sm text-qir-text-muted">No servers found matching your search</p>
          ) : (
            <ul className="grid grid-cols-1 gap-2 sm:grid-cols-2">
              {listed.map((item) => (
                <li key={item.id} className="flex flex-col gap-1 rounded-xl border border-qir-border p-3" data-testid={`market-${item.id}`}>
                  <div className="flex items-center gap-2">
                    <span aria-hidden="true" className="text-xl">
                      {item.icon}
                    </span>
                    <div className="min-w-0 flex-1">
                      <h3 className="text-sm font-semibold text-qir-text">{item.name}</h3>
                      <p className="text-xs text-qir-text-muted">{item.publisher}</p>
                    </div>
                    {item.featured && <span className="rounded-full border border-qir-gold px-2 py-0.5 text-[10px] font-semibold text-qir-text">FEATURED</span>}
                  </div>
                  <p className="text-xs text-qir-text-muted">{item.description}</p>
                  <div className="mt-auto flex items-center justify-between pt-1">
                    <span className="text-xs text-qir-text-muted">{item.category}</span>
                    <button
                      type="button"
                      className="qir-secondary-button"
                      aria-label={`Add ${item.name}`}
                      onClick={() => {
                        if ((item.envVars ?? []).length > 0) setConfiguring(item);
                        else void addEntry(item, {});
                      }}
                    >
                      + Add
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </Dialog>
  );
}
