// The leads table: a windowed list of rows, so ten thousand leads scroll like ten, and one
// status menu for the whole table, opened beside the status it changes.
import { ChevronDown } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { LEAD_STATUSES, leadValueText, scoreTone, statusLabel, type Lead } from '../../lib/leads';
import { shortDate } from '../../lib/times';
import { menuPosition } from '../../controls/usePopover';
import { VirtualList } from '../../controls/VirtualList';
import { leadStore } from '../../stores/liveOnDemand';

const ROW_HEIGHT = 56;
const COLUMNS = 'minmax(0,2.2fr) minmax(0,1.4fr) minmax(0,1fr) minmax(0,1.2fr) minmax(0,1fr) minmax(0,1.1fr) minmax(0,0.8fr)';
const MENU = { width: 160, height: 236 };

export const SCORE_COLOURS = { success: 'var(--ok)', warning: 'var(--warn)', danger: 'var(--danger)' } as const;

interface OpenMenu {
  leadId: string;
  left: number;
  top: number;
}

function Row({ lead, onStatus }: { lead: Lead; onStatus: (lead: Lead, button: HTMLElement) => void }) {
  const score = Math.max(0, Math.min(100, lead.score));
  return (
    <div className="grid h-full items-center gap-3 border-b border-qir-border px-3 text-sm" style={{ gridTemplateColumns: COLUMNS }} data-testid="lead-row">
      <div className="min-w-0">
        <p className="truncate font-semibold text-qir-text">{lead.name}</p>
        <p className="truncate text-xs text-qir-text-muted">{lead.email}</p>
      </div>
      <p className="truncate text-qir-text">{lead.company || '—'}</p>
      <p className="truncate text-qir-text-muted">{lead.source}</p>
      <div className="flex items-center gap-2">
        <div className="h-1.5 w-14 overflow-hidden rounded-full bg-qir-canvas" aria-hidden="true">
          <div className="h-full rounded-full" style={{ width: `${score}%`, background: SCORE_COLOURS[scoreTone(lead.score)] }} />
        </div>
        <span className="text-xs text-qir-text">{lead.score}</span>
      </div>
      <p className="truncate text-qir-text">{leadValueText(lead.value)}</p>
      <div>
        <button type="button" className="qir-secondary-button" aria-haspopup="menu" aria-label={`Status of ${lead.name || 'lead'}: ${statusLabel(lead.status)}`} data-status-button={lead.id} onClick={(e) => onStatus(lead, e.currentTarget)}>
          {statusLabel(lead.status)}
          <ChevronDown size={12} aria-hidden="true" />
        </button>
      </div>
      <p className="text-qir-text-muted">{shortDate(lead.created_at)}</p>
    </div>
  );
}

export function LeadTable({ leads }: { leads: readonly Lead[] }) {
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (menu === null) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent) {
        if (e.key === 'Escape') setMenu(null);
        return;
      }
      const target = e.target as HTMLElement | null;
      if (box.current?.contains(target)) return;
      if (target?.closest(`[data-status-button="${CSS.escape(menu.leadId)}"]`)) return;
      setMenu(null);
    };
    const closeOnScroll = () => setMenu(null);
    window.addEventListener('keydown', close);
    window.addEventListener('pointerdown', close);
    window.addEventListener('scroll', closeOnScroll, true);
    return () => {
      window.removeEventListener('keydown', close);
      window.removeEventListener('pointerdown', close);
      window.removeEventListener('scroll', closeOnScroll, true);
    };
  }, [menu]);

  const toggle = (lead: Lead, button: HTMLElement) => {
    if (menu?.leadId === lead.id) {
      setMenu(null);
      return;
    }
    const place = menuPosition(button.getBoundingClientRect(), MENU, window.innerWidth, window.innerHeight);
    setMenu({ leadId: lead.id, ...place });
  };

  return (
    <div className="rounded-xl border border-qir-border bg-qir-surface" data-testid="lead-table">
      <div className="grid gap-3 border-b border-qir-border px-3 py-2 text-xs font-semibold text-qir-text-muted" style={{ gridTemplateColumns: COLUMNS }} aria-hidden="true">
        {['Name', 'Company', 'Source', 'Score', 'Value', 'Status', 'Date'].map((name) => (
          <span key={name}>{name}</span>
        ))}
      </div>
      <VirtualList items={leads} rowHeight={ROW_HEIGHT} maxHeight={ROW_HEIGHT * 10} label="Leads" testId="lead-rows" rowKey={(lead) => lead.id} renderRow={(lead) => <Row lead={lead} onStatus={toggle} />} />
      {menu !== null && (
        <div ref={box} role="menu" aria-label="Change status" className="z-40 rounded-xl border border-qir-border bg-qir-surface p-1 shadow-lg" style={{ position: 'fixed', left: menu.left, top: menu.top, width: MENU.width }}>
          {LEAD_STATUSES.map((status) => (
            <button
              key={status.id}
              type="button"
              role="menuitem"
              className="block w-full rounded-lg px-2 py-1.5 text-left text-sm text-qir-text hover:bg-qir-canvas"
              onClick={() => {
                const id = menu.leadId;
                setMenu(null);
                void leadStore.getState().updateLeadStatus(id, status.id);
              }}
            >
              {status.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
