// /admin/outcomes: what QIR did, why, who approved it and whether it was verified, one card per
// action that needed approval, with the verification claim types that the cards refer to.
import { useRef, useState } from 'react';
import { cardFields, cardTime, statusText, statusTone, type ClaimType, type OutcomeCard } from '../../lib/adminRecords';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { errorText } from '../../platform/bridge';
import { NotAvailable } from '../../controls/NotAvailable';
import { adminDataStore } from '../../stores/adminData';
import { AdminOnly } from './AdminOnly';
import { AdminPage, Busy, useLoadAfterPaint } from './parts';

type Cards = { kind: 'loading' } | { kind: 'loaded'; cards: OutcomeCard[] } | { kind: 'failed'; text: string } | { kind: 'unbuilt'; sentence: string };

const STATUS_COLOURS = { problem: 'var(--text)', pending: 'var(--muted)', settled: 'var(--color-qir-gold)' } as const;

function CardItem({ card, open, onToggle, claimTypes }: { card: OutcomeCard; open: boolean; onToggle: () => void; claimTypes: readonly ClaimType[] }) {
  const tone = statusTone(card.status);
  return (
    <li
      className="rounded-xl border bg-qir-surface"
      style={{ borderColor: tone === 'problem' ? 'var(--border-emphasis)' : 'var(--border)', borderWidth: tone === 'problem' ? 2 : 1 }}
      data-testid="outcome-card"
      data-tone={tone}
    >
      <button type="button" aria-expanded={open} className="flex w-full flex-wrap items-center gap-x-3 gap-y-1 px-4 py-3 text-left" onClick={onToggle}>
        <span className="font-mono text-sm font-semibold text-qir-text">{card.toolName || 'action'}</span>
        <span className="min-w-0 flex-1 text-sm text-qir-text-muted">{card.trigger || 'no trigger recorded'}</span>
        <span className="text-xs font-semibold" style={{ color: STATUS_COLOURS[tone] }} data-testid="outcome-status">
          {statusText(card.status)}
        </span>
        <span className="font-mono text-xs text-qir-text-muted">{cardTime(card.createdAt)}</span>
      </button>
      {open && (
        <dl className="grid grid-cols-[10rem_1fr] gap-x-3 gap-y-2 border-t border-qir-border px-4 py-3 text-sm max-[760px]:grid-cols-1" data-testid="outcome-fields">
          {cardFields(card, claimTypes).map((field) => (
            <div key={field.label} className="contents">
              <dt className="font-semibold text-qir-text-muted">{field.label}</dt>
              <dd className="whitespace-pre-wrap break-words text-qir-text">
                {field.value === '' ? <em className="text-qir-text-muted">not recorded</em> : field.value}
                {field.note !== undefined && <span> · {field.note}</span>}
              </dd>
            </div>
          ))}
        </dl>
      )}
    </li>
  );
}

function OutcomesPage() {
  const [cards, setCards] = useState<Cards>({ kind: 'loading' });
  const [claimTypes, setClaimTypes] = useState<ClaimType[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const request = useRef(0);

  const load = () => {
    const mine = ++request.current;
    setCards({ kind: 'loading' });
    const adminData = adminDataStore.getState();
    void Promise.allSettled([adminData.recentOutcomes(100), adminData.claimTypes()]).then(([recent, types]) => {
      if (request.current !== mine) return;
      if (types.status === 'fulfilled') setClaimTypes(types.value);
      if (recent.status === 'fulfilled') setCards({ kind: 'loaded', cards: recent.value });
      else if (isNotAvailableYet(recent.reason, 'outcome_cards_recent')) setCards({ kind: 'unbuilt', sentence: errorText(recent.reason) });
      else setCards({ kind: 'failed', text: errorText(recent.reason) });
    });
  };
  useLoadAfterPaint(load);

  return (
    <AdminPage
      title="Outcome Cards"
      subtitle="What QIR did, why, who approved it, and whether it was verified."
      testId="admin-outcomes"
      actions={
        <button type="button" className="qir-secondary-button" onClick={load}>
          Refresh
        </button>
      }
    >
      {claimTypes.length > 0 && (
        <section aria-labelledby="claim-types-title" className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="claim-types">
          <h3 id="claim-types-title" className="mb-2 text-sm font-semibold text-qir-text">
            Claim types
          </h3>
          <ul className="flex flex-col gap-1 text-sm text-qir-text">
            {claimTypes.map((type) => (
              <li key={type.id}>
                <strong>{type.label}</strong> — {type.definition}
              </li>
            ))}
          </ul>
        </section>
      )}
      {cards.kind === 'loading' && <Busy label="Loading outcome cards…" />}
      {cards.kind === 'failed' && (
        <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="outcomes-error">
          Couldn’t load outcome cards: {cards.text}
        </p>
      )}
      {cards.kind === 'unbuilt' && <NotAvailable title="Outcome Cards" sentence={cards.sentence} />}
      {cards.kind === 'loaded' && cards.cards.length === 0 && (
        <p className="rounded-xl border border-dashed border-qir-border p-6 text-center text-sm text-qir-text-muted" data-testid="outcomes-empty">
          No outcome cards yet. One is recorded whenever QIR takes an action that needs your approval.
        </p>
      )}
      {cards.kind === 'loaded' && cards.cards.length > 0 && (
        <ul className="flex flex-col gap-2" aria-label="Outcome cards">
          {cards.cards.map((card, index) => {
            const key = card.id || `card-${index}`;
            return <CardItem key={key} card={card} open={openId === key} onToggle={() => setOpenId(openId === key ? null : key)} claimTypes={claimTypes} />;
          })}
        </ul>
      )}
    </AdminPage>
  );
}

export default function OutcomesView() {
  return (
    <AdminOnly title="Outcome Cards">
      <OutcomesPage />
    </AdminOnly>
  );
}
