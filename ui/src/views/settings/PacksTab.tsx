// The QIR Packs tab: the packs installed on this computer, searched, filtered, sorted and
// pinned; each pack's details, export and delete; imports (one file after its review, a
// bundle, a folder), the content server's updates and an empty custom pack.
import { Search, X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { isNotAvailableYet } from '../../lib/notAvailable';
import {
  catalogSections,
  categoryCounts,
  headerActions,
  offersCreateForm,
  PACK_SORTS,
  PAGE_SIZE,
  pinnedNote,
  resultsLine,
  type CatalogPack,
  type HeaderActionId,
  type PackSort,
} from '../../lib/packCatalog';
import { errorText, isUnbuilt } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { packStore, usePacks } from '../../stores/live';
import { usePreferencesStore } from '../../stores/preferences';
import { packSiteNeeds, siteCapabilities, useSiteStore } from '../../stores/sites';
import { toast } from '../../stores/toasts';
import { FIELD_CLASS, PRIMARY_CLASS } from '../connections/parts';
import { PackCard } from './PackCard';
import { PackReviewDialog, type PackReview } from './PackReviewDialog';

const store = () => packStore.getState();
const chosen = (on: boolean) => `qir-secondary-button ${on ? 'border-qir-gold text-qir-text' : ''}`;

/** A failed action's toast: a command this build lacks says only that, plainly. */
function reportFailure(prefix: string, error: unknown): void {
  if (isNotAvailableYet(error)) toast(errorText(error), 'info');
  else toast(`${prefix}: ${refusalText(error)}`, 'error');
}

function Empty({ title, text, children }: { title: string; text: string; children?: ReactNode }) {
  return (
    <div className="mt-4 rounded-xl border border-dashed border-qir-border p-6 text-center" data-testid="packs-state">
      <p className="text-sm font-semibold text-qir-text">{title}</p>
      <p className="mt-1 text-sm text-qir-text-muted">{text}</p>
      {children}
    </div>
  );
}

function PackSection({ id, title, note, children }: { id: string; title: string; note?: string | null; children: ReactNode }) {
  return (
    <section className="mt-5" aria-labelledby={id} data-testid={id}>
      <h3 id={id} className="text-sm font-semibold text-qir-text">
        {title}
      </h3>
      {note && <p className="text-xs text-qir-text-muted">{note}</p>}
      <ul className="mt-2 flex flex-col gap-2">{children}</ul>
    </section>
  );
}

function CreatePack() {
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const create = async () => {
    const trimmed = name.trim();
    if (trimmed === '' || creating) return;
    setCreating(true);
    const pack = await store().createPack(trimmed, '', []);
    setCreating(false);
    if (pack !== null) {
      toast(`Created ${pack.name ?? trimmed}`, 'success');
      setName('');
    } else if (isUnbuilt('skill_create_pack')) {
      toast('skill_create_pack is not available yet.', 'info');
    } else {
      toast('Pack could not be created', 'error');
    }
  };
  return (
    <details className="mt-6 rounded-xl border border-qir-border p-3" data-testid="pack-create">
      <summary className="cursor-pointer text-sm font-semibold text-qir-text">Create a custom pack</summary>
      <form
        className="mt-3 flex flex-wrap items-center gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <input className={`${FIELD_CLASS} min-w-0 flex-1`} aria-label="Custom pack name" placeholder="Custom pack name" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit" className={PRIMARY_CLASS} disabled={name.trim() === '' || creating}>
          {creating ? 'Creating' : 'Create pack'}
        </button>
      </form>
    </details>
  );
}

export function PacksTab() {
  const packs = usePacks((s) => s.availablePacks);
  const pinnedIds = usePacks((s) => s.pinnedPackIds);
  const status = usePacks((s) => s.catalogStatus);
  const catalogError = usePacks((s) => s.catalogError);
  const source = usePacks((s) => s.catalogSource);
  const activeSite = useSiteStore((s) => s.activeSite);
  const servers = usePreferencesStore((s) => s.mcpServers);
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState<string | null>(null);
  const [sort, setSort] = useState<PackSort>('recommended');
  const [pageSize, setPageSize] = useState(PAGE_SIZE);
  const [openId, setOpenId] = useState<string | null>(null);
  const [running, setRunning] = useState<HeaderActionId | null>(null);
  const [busyPack, setBusyPack] = useState<string | null>(null);
  const [review, setReview] = useState<PackReview | null>(null);
  const search = useRef<HTMLInputElement>(null);
  const importButton = useRef<HTMLButtonElement>(null);
  const native = source === 'native';

  useEffect(() => {
    void store().loadPersistedState();
  }, []);

  // Any change of what is listed starts again at the first page with every card closed.
  const changeView = (apply: () => void) => {
    apply();
    setPageSize(PAGE_SIZE);
    setOpenId(null);
  };

  const sections = catalogSections(packs, pinnedIds, { query, category, sort, pageSize });
  const counts = categoryCounts(packs);
  const wordpressMissing = activeSite !== null && !siteCapabilities(activeSite, servers).wordpress;

  const runAction = async (id: HeaderActionId, work: () => Promise<void>) => {
    if (running !== null) return;
    setRunning(id);
    try {
      await work();
    } finally {
      setRunning(null);
    }
  };

  const actions: Record<HeaderActionId, () => Promise<void>> = {
    sync: async () => {
      try {
        const added = await store().syncCdn();
        if (added > 0) toast(`Added ${added} pack updates`, 'success');
        else toast('QIR Packs are up to date', 'info');
      } catch (error) {
        reportFailure('Pack update check failed', error);
      }
    },
    folder: async () => {
      try {
        const imported = await store().importDirectory();
        if (imported > 0) toast(`Imported ${imported} QIR packs`, 'success');
        else toast('No new packs were imported', 'info');
      } catch (error) {
        reportFailure('Folder import failed', error);
      }
    },
    import: async () => {
      try {
        const preview = await store().previewImport();
        if (preview === null) return;
        if (preview.content !== null) setReview({ path: preview.path, content: preview.content });
        else if (preview.bundleCount !== null) toast(`Imported ${preview.bundleCount} QIR packs`, 'success');
        else toast('No new packs were imported', 'info');
      } catch (error) {
        reportFailure('Pack could not be imported', error);
      }
    },
  };

  const togglePin = async (pack: CatalogPack, pinned: boolean) => {
    setBusyPack(pack.id);
    const outcome = pinned ? await store().unpinPack(pack.id) : await store().pinPack(pack.id);
    setBusyPack(null);
    if (!outcome.ok) reportFailure(pinned ? `${pack.name} was not unpinned` : `${pack.name} was not pinned`, outcome.error);
  };

  const exportPack = async (pack: CatalogPack) => {
    setBusyPack(pack.id);
    try {
      if (await store().exportPack(pack.id)) toast(`Exported ${pack.name}`, 'success');
    } catch (error) {
      reportFailure('Pack could not be exported', error);
    } finally {
      setBusyPack(null);
    }
  };

  const deletePack = async (pack: CatalogPack) => {
    setBusyPack(pack.id);
    const outcome = await store().deletePack(pack.id);
    setBusyPack(null);
    if (outcome.ok) {
      if (openId === pack.id) setOpenId(null);
    } else {
      reportFailure(`${pack.name} was not deleted`, outcome.error);
    }
  };

  const clearFilters = () => {
    changeView(() => {
      setQuery('');
      setCategory(null);
    });
    search.current?.focus();
  };

  const card = (pack: CatalogPack) => {
    const pinned = pinnedIds.includes(pack.id);
    return (
      <PackCard
        key={pack.id}
        pack={pack}
        pinned={pinned}
        needsWordPress={wordpressMissing && packSiteNeeds(pack).length > 0}
        open={openId === pack.id}
        native={native}
        busy={busyPack === pack.id}
        onToggleDetails={() => setOpenId(openId === pack.id ? null : pack.id)}
        onTogglePin={() => void togglePin(pack, pinned)}
        onExport={() => void exportPack(pack)}
        onDelete={() => void deletePack(pack)}
      />
    );
  };

  const body = () => {
    if (status === 'idle' || status === 'loading') return <Empty title="Loading QIR Packs" text="Reading the catalogue installed on this device." />;
    if (status === 'error') {
      return (
        <Empty title="The pack catalogue could not be loaded" text={catalogError || 'QIR could not read the installed pack catalogue.'}>
          <button type="button" className="qir-secondary-button mt-3" onClick={() => void store().fetchPacks()}>
            Try again
          </button>
        </Empty>
      );
    }
    if (packs.length === 0) {
      return (
        <Empty title="No QIR Packs are installed" text="Sync the catalogue or import an existing pack to get started.">
          {native && (
            <button type="button" className="qir-secondary-button mt-3" disabled={running !== null} onClick={() => void runAction('sync', actions.sync)}>
              {running === 'sync' ? 'Checking' : 'Sync catalogue'}
            </button>
          )}
        </Empty>
      );
    }
    if (sections.matching === 0) {
      return (
        <Empty title="No packs match this view" text="Clear the search or choose another category.">
          <button type="button" className="qir-secondary-button mt-3" onClick={clearFilters}>
            Clear filters
          </button>
        </Empty>
      );
    }
    return (
      <>
        {sections.pinned.length > 0 && (
          <PackSection id="packs-pinned" title={`Pinned and always active (${sections.pinned.length})`} note={pinnedNote(source)}>
            {sections.pinned.map(card)}
          </PackSection>
        )}
        {sections.suggested.length > 0 && (
          <PackSection id="packs-suggested" title={`Suggested starting points (${sections.suggested.length})`} note="A small set of core workflow packs. Suggestions are curated, not based on your activity.">
            {sections.suggested.map(card)}
          </PackSection>
        )}
        {sections.main.length > 0 && (
          <PackSection
            id="packs-main"
            title={sections.filtering ? `Matching packs (${sections.main.length})` : `All packs (${sections.main.length})`}
            note={
              sections.filtering
                ? 'Results match the selected category or the visible pack details.'
                : 'QIR loads these when a task calls for them. Pin a pack only when it should always remain available.'
            }
          >
            {sections.shown.map(card)}
          </PackSection>
        )}
        {sections.more > 0 && (
          <button type="button" className="qir-secondary-button mt-3" onClick={() => setPageSize(pageSize + PAGE_SIZE)}>
            Show {sections.more} more packs
          </button>
        )}
      </>
    );
  };

  return (
    <section className="rounded-xl border border-qir-border bg-qir-surface p-5" aria-labelledby="qir-packs-heading" data-testid="qir-packs">
      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <h2 id="qir-packs-heading" className="text-base font-semibold text-qir-text">
            QIR Packs
          </h2>
          <p className="text-sm text-qir-text-muted">
            <span data-testid="packs-count">{packs.length} packs</span> · Pin packs to keep them available. QIR selects the rest when your task calls for them.
          </p>
        </div>
        <div role="group" aria-label="Pack catalogue actions" className="flex flex-wrap gap-2">
          {headerActions(source, running).map((action) => (
            <button
              key={action.id}
              ref={action.id === 'import' ? importButton : undefined}
              type="button"
              className="qir-secondary-button"
              title={action.hover}
              disabled={action.disabled}
              onClick={() => void runAction(action.id, actions[action.id])}
            >
              {action.label}
            </button>
          ))}
        </div>
      </div>

      {status === 'ready' && packs.length > 0 && (
        <div className="mt-4 flex flex-col gap-3">
          <div className="flex flex-wrap items-center gap-2">
            <div className="qir-input-shell flex min-w-0 flex-1 items-center gap-2 rounded-lg border border-qir-border bg-qir-canvas px-2">
              <Search size={15} aria-hidden="true" className="text-qir-text-muted" />
              <input
                ref={search}
                type="search"
                className="min-w-0 flex-1 bg-transparent py-1.5 text-sm text-qir-text placeholder:text-qir-text-muted focus:outline-none"
                aria-label="Search QIR Packs"
                placeholder="Search names, tags, and capabilities"
                value={query}
                onChange={(e) => changeView(() => setQuery(e.target.value))}
                onKeyDown={(e) => {
                  if (e.key === 'Escape' && query !== '') {
                    e.preventDefault();
                    e.stopPropagation();
                    changeView(() => setQuery(''));
                  }
                }}
              />
              {query !== '' && (
                <button
                  type="button"
                  className="qir-icon-button"
                  aria-label="Clear pack search"
                  title="Clear pack search"
                  onClick={() => {
                    changeView(() => setQuery(''));
                    search.current?.focus();
                  }}
                >
                  <X size={14} aria-hidden="true" />
                </button>
              )}
            </div>
            <select aria-label="Sort QIR Packs" className={FIELD_CLASS} value={sort} onChange={(e) => changeView(() => setSort(e.target.value as PackSort))}>
              {PACK_SORTS.map((entry) => (
                <option key={entry.id} value={entry.id}>
                  {entry.label}
                </option>
              ))}
            </select>
          </div>
          <p className="text-xs text-qir-text-muted" aria-live="polite" data-testid="packs-results">
            {resultsLine(sections.filtering, sections.matching, source)}
          </p>
          <div role="group" aria-label="Filter packs by category" className="flex flex-wrap gap-2">
            <button type="button" className={chosen(category === null)} aria-pressed={category === null} onClick={() => changeView(() => setCategory(null))}>
              All {packs.length}
            </button>
            {counts.map((entry) => (
              <button
                key={entry.category}
                type="button"
                className={chosen(category === entry.category)}
                aria-pressed={category === entry.category}
                onClick={() => changeView(() => setCategory(category === entry.category ? null : entry.category))}
              >
                {entry.category} {entry.count}
              </button>
            ))}
          </div>
        </div>
      )}

      {body()}

      {offersCreateForm(source) && <CreatePack />}

      {review && (
        <PackReviewDialog
          review={review}
          onImport={(path) => store().confirmImport(path)}
          onClose={() => {
            setReview(null);
            importButton.current?.focus();
          }}
        />
      )}
    </section>
  );
}
