import { useState } from 'react';
import type { CouncilContribution } from '../../lib/chatModel';

const PHASES: Record<string, string> = {
  drafting: 'Council members are drafting…',
  reviewing: 'Cross-review in progress…',
  synthesizing: 'Synthesizing the best answer…',
};

/** Per engine, the contribution of its highest round; a later one replaces a kept one only when it did not fail, or the kept one failed. */
export function shownContributions(contributions: readonly CouncilContribution[]): CouncilContribution[] {
  const kept = new Map<string, CouncilContribution>();
  for (const c of contributions) {
    const current = kept.get(c.engine);
    if (!current || (c.round >= current.round && (!c.failed || current.failed))) kept.set(c.engine, c);
  }
  return [...kept.values()];
}

export function CouncilPanel({ contributions, running, phase, roster }: { contributions: CouncilContribution[]; running: boolean; phase?: string | null; roster?: string[] }) {
  const [open, setOpen] = useState(running);
  const [shownText, setShownText] = useState<string | null>(null);
  const shown = shownContributions(contributions);
  const good = shown.filter((c) => !c.failed).length;
  const engines = running ? [...new Set([...(roster ?? []), ...shown.map((c) => c.engine)])] : shown.map((c) => c.engine);
  return (
    <section aria-label="AI Council" className="mb-2 rounded-xl border border-qir-border bg-qir-canvas p-2 text-xs">
      <button type="button" className="qir-text-button" aria-expanded={open || running} onClick={() => setOpen(!open)}>
        🏛️ AI Council ·{' '}
        {running ? (PHASES[phase ?? ''] ?? 'Deliberating…') : `${good} ${good === 1 ? 'engine' : 'engines'} deliberated`}
      </button>
      {(open || running) && (
        <ul className="mt-1 space-y-1">
          {engines.map((engine) => {
            const c = shown.find((x) => x.engine === engine);
            return (
              <li key={engine} className="text-qir-text">
                <span>{c ? (c.failed ? '✗' : '✓') : '…'}</span> {c?.label ?? engine}{' '}
                <span className="text-qir-text-muted">{c ? (c.failed ? 'failed' : c.round >= 2 ? 'Revised' : 'Draft') : ''}</span>
                {c && !c.failed && (
                  <button type="button" className="qir-text-button ml-2" onClick={() => setShownText(shownText === engine ? null : engine)}>
                    {shownText === engine ? 'hide' : 'view'}
                  </button>
                )}
                {shownText === engine && c && <p className="mt-1 whitespace-pre-wrap text-qir-text-muted">{c.content}</p>}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
