// One pack of the QIR Packs tab: its card, its details panel and, for installed packs, the
// export and delete menu.
import { MoreHorizontal } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { contentsLine, packDetails, packTypeLabel, type CatalogPack } from '../../lib/packCatalog';
import { onMenuKeyDown, usePlacedMenu } from '../../controls/usePopover';
import { PackIcon } from './PackIcon';

const MENU_ITEM = 'block w-full rounded-lg px-2 py-1 text-left text-sm text-qir-text hover:bg-qir-canvas';
const PACK_MENU = { width: 180, height: 90 };
const localDate = (time: number) => new Date(time).toLocaleDateString();

export interface PackCardProps {
  pack: CatalogPack;
  pinned: boolean;
  needsWordPress: boolean;
  open: boolean;
  native: boolean;
  busy: boolean;
  onToggleDetails: () => void;
  onTogglePin: () => void;
  onExport: () => void;
  onDelete: () => void;
}

function PackMenu({ name, busy, onExport, onDelete }: { name: string; busy: boolean; onExport: () => void; onDelete: () => void }) {
  const menu = usePlacedMenu(PACK_MENU);
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (menu.open) first.current?.focus();
  }, [menu.open]);
  const run = (action: () => void) => () => {
    menu.setOpen(false);
    action();
  };
  return (
    <div ref={menu.box}>
      <button
        type="button"
        className="qir-icon-button"
        aria-label={`More actions for ${name}`}
        title={`More actions for ${name}`}
        aria-haspopup="menu"
        aria-expanded={menu.open}
        disabled={busy}
        onClick={(e) => menu.toggleFrom(e.currentTarget)}
      >
        <MoreHorizontal size={16} aria-hidden="true" />
      </button>
      {menu.open && (
        <div role="menu" aria-label={`More actions for ${name}`} className="z-40 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg" style={menu.style} onKeyDown={onMenuKeyDown}>
          <button ref={first} type="button" role="menuitem" className={MENU_ITEM} onClick={run(onExport)}>
            Export pack
          </button>
          <button type="button" role="menuitem" className={MENU_ITEM} onClick={run(onDelete)}>
            Delete pack
          </button>
        </div>
      )}
    </div>
  );
}

export function PackCard({ pack, pinned, needsWordPress, open, native, busy, onToggleDetails, onTogglePin, onExport, onDelete }: PackCardProps) {
  const detailsId = `pack-details-${pack.id}`;
  const tags = (pack.tags ?? []).slice(0, 6);
  return (
    <li className="rounded-xl border border-qir-border bg-qir-canvas p-3" data-testid="pack-card" data-pack={pack.id}>
      <div className="flex items-start gap-3">
        <span
          className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg border ${pinned ? 'border-qir-gold bg-qir-gold text-black' : 'border-qir-border text-qir-text-muted'}`}
          aria-hidden="true"
        >
          <PackIcon icon={pack.icon} />
        </span>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <h4 className="text-sm font-semibold text-qir-text">{pack.name}</h4>
            {pinned && <span className="qir-code-badge">Pinned</span>}
            {needsWordPress && (
              <span className="qir-code-badge" title="Connect this site's WordPress in Connections." data-testid="pack-needs-wordpress">
                Needs WordPress on this site
              </span>
            )}
            <span className="text-xs text-qir-text-muted">{packTypeLabel(pack.pack_type)}</span>
          </div>
          <p className="mt-1 text-sm text-qir-text-muted">{pack.description?.trim() ? pack.description : contentsLine(pack, ' · ')}</p>
        </div>
        <div className="flex shrink-0 items-center gap-1">
          <button type="button" className="qir-secondary-button" aria-expanded={open} aria-controls={open ? detailsId : undefined} onClick={onToggleDetails}>
            {open ? 'Hide details' : 'Details'}
          </button>
          <button type="button" className="qir-secondary-button" disabled={busy} onClick={onTogglePin}>
            {pinned ? 'Unpin' : 'Pin'}
          </button>
          {native && <PackMenu name={pack.name} busy={busy} onExport={onExport} onDelete={onDelete} />}
        </div>
      </div>
      {open && (
        <div id={detailsId} className="mt-3 border-t border-qir-border pt-3" data-testid="pack-details">
          <p className="text-sm text-qir-text">{pack.description?.trim() ? pack.description : 'No description is available for this pack.'}</p>
          <dl className="mt-2 grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-sm">
            {packDetails(pack, localDate).map((row) => (
              <div key={row.label} className="contents">
                <dt className="text-qir-text-muted">{row.label}</dt>
                <dd className="text-qir-text">{row.value}</dd>
              </div>
            ))}
          </dl>
          {tags.length > 0 && (
            <ul aria-label={`${pack.name} tags`} className="mt-2 flex flex-wrap gap-1">
              {tags.map((tag) => (
                <li key={tag} className="qir-code-badge">
                  {tag}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </li>
  );
}
