// A repository of the full Kestrum pipeline (profile torvan): its active tickets with their
// acceptance tallies and, for the chosen ticket, the test gates, the criteria with the
// verifier's notes and the browser-test report.
import { useEffect, useRef, useState } from 'react';
import { latestRequest } from '../../lib/latestRequest';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { verdictTone, type Tone } from '../../lib/projectSetup';
import { errorText } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import type { PipelineEvidence, PipelineInfo, PipelineTicket } from '../../stores/kestrumPipeline';
import { kestrumPipelineStore } from '../../stores/liveOnDemand';
import { ProjectCard, ToneBadge, ToneBox, Waiting } from './parts';

const TONE_COLOUR: Record<Tone, string> = { ok: 'var(--ok-strong)', danger: 'var(--danger-strong)', warn: 'var(--warn-strong)', info: 'var(--info-strong)', muted: 'var(--text-4)' };

export function PipelinePanel({ workspace }: { workspace: string }) {
  const loads = useRef(latestRequest());
  const evidenceReads = useRef(latestRequest());
  const [info, setInfo] = useState<PipelineInfo | null>(null);
  const [unbuilt, setUnbuilt] = useState('');
  const [tickets, setTickets] = useState<PipelineTicket[]>([]);
  const [ticketsError, setTicketsError] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  const [evidence, setEvidence] = useState<PipelineEvidence | null>(null);
  const [evidenceError, setEvidenceError] = useState('');
  const [reading, setReading] = useState(false);
  const [reportError, setReportError] = useState('');
  const chosenRef = useRef<string | null>(null);

  const choose = (iid: string) => {
    chosenRef.current = iid;
    setChosen(iid);
    setEvidence(null);
    setEvidenceError('');
    setReportError('');
    setReading(true);
    void evidenceReads.current.run(
      () => kestrumPipelineStore.getState().evidence(workspace, iid),
      (value) => {
        setEvidence(value);
        setReading(false);
      },
      (failure) => {
        setEvidenceError(refusalText(failure));
        setReading(false);
      },
    );
  };

  const clearChoice = () => {
    evidenceReads.current.begin();
    chosenRef.current = null;
    setChosen(null);
    setEvidence(null);
    setEvidenceError('');
    setReading(false);
  };

  const load = async () => {
    const ticket = loads.current.begin();
    let read: PipelineInfo;
    try {
      read = await kestrumPipelineStore.getState().projectInfo(workspace);
    } catch (failure) {
      if (!loads.current.isLatest(ticket)) return;
      if (isNotAvailableYet(failure)) setUnbuilt(errorText(failure));
      setInfo(null);
      return;
    }
    if (!loads.current.isLatest(ticket)) return;
    setInfo(read);
    if (read.profile !== 'torvan' || read.project === null) {
      setTickets([]);
      return;
    }
    try {
      const list = await kestrumPipelineStore.getState().tickets(workspace);
      if (!loads.current.isLatest(ticket)) return;
      setTickets(list);
      setTicketsError('');
      const current = chosenRef.current;
      if (current !== null) {
        if (list.some((t) => t.iid === current)) choose(current);
        else clearChoice();
      }
    } catch (failure) {
      if (!loads.current.isLatest(ticket)) return;
      setTicketsError(refusalText(failure));
    }
  };

  useEffect(() => {
    void load();
    // Keyed by the workspace: one load per workspace, more on "Refresh".
  }, []);

  if (unbuilt !== '') return <NotAvailable title="Torvan Kestrum" sentence={unbuilt} />;
  if (info === null || info.profile !== 'torvan' || info.project === null) return null;

  const project = info.project;
  const shown = evidence !== null && evidence.iid === chosen ? evidence : null;
  const openReport = async () => {
    if (chosen === null) return;
    try {
      await kestrumPipelineStore.getState().openReport(workspace, chosen);
      setReportError('');
    } catch (failure) {
      setReportError(refusalText(failure));
    }
  };

  return (
    <ProjectCard label="Torvan Kestrum" testId="pipeline-panel">
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <h2 className="flex items-center gap-2 text-sm font-semibold text-qir-text">
            Torvan Kestrum <ToneBadge tone="info">torvan profile</ToneBadge>
          </h2>
          <p className="text-xs text-qir-text-muted" data-testid="pipeline-project">
            {project.name || 'repo'}
            {project.stack !== '' && ` · ${project.stack}`}
            {project.gitlab_path !== '' && ` · ${project.gitlab_path}`}
          </p>
        </div>
        <button type="button" className="qir-text-button" onClick={() => void load()}>
          Refresh
        </button>
      </div>
      <h3 className="mt-2 text-xs font-semibold text-qir-text">Active tickets</h3>
      {ticketsError !== '' ? (
        <ToneBox tone="warn">Couldn't read the active tickets: {ticketsError}</ToneBox>
      ) : tickets.length === 0 ? (
        <p className="text-sm text-qir-text-muted">
          No active tickets for this repo. <code className="font-mono">kestrum start &lt;iid&gt;</code> registers one.
        </p>
      ) : (
        <ul className="mt-1 flex flex-col gap-2" aria-label="Active tickets">
          {tickets.map((t) => (
            <li key={t.iid}>
              <button
                type="button"
                className="w-full rounded-lg border p-2 text-left"
                style={{ borderColor: t.iid === chosen ? 'var(--accent-border)' : 'var(--border)' }}
                aria-pressed={t.iid === chosen}
                onClick={() => choose(t.iid)}
                data-testid="ticket"
              >
                <span className="block text-sm text-qir-text">
                  <span className="font-semibold">#{t.iid}</span> {t.title || t.slug} <span className="font-mono text-xs text-qir-text-muted">{t.branch}</span>
                </span>
                {(t.uac_error !== '' || t.worktree_refused) && (
                  <span className="block text-xs" style={{ color: 'var(--warn-strong)' }}>
                    {t.uac_error !== '' ? t.uac_error : 'Its worktree is not a git worktree of this repo, so it was not read.'}
                  </span>
                )}
                <span className="mt-1 flex gap-1" data-testid="ticket-chips">
                  {(
                    [
                      ['pass', t.uac.pass, 'ok'],
                      ['fail', t.uac.fail, 'danger'],
                      ['blocked', t.uac.blocked, 'warn'],
                      ['pending', t.uac.pending, 'muted'],
                    ] as const
                  ).map(([word, n, tone]) => (
                    <span key={word} data-tone={n > 0 ? tone : 'muted'}>
                      <ToneBadge tone={n > 0 ? tone : 'muted'}>
                        {n} {word}
                      </ToneBadge>
                    </span>
                  ))}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {chosen !== null && (
        <section aria-label={`Evidence #${chosen}`} className="mt-3" data-testid="evidence">
          <h3 className="text-sm font-semibold text-qir-text">Evidence #{chosen}</h3>
          {reading && <Waiting label="Reading evidence…" />}
          {evidenceError !== '' && <ToneBox tone="warn">{evidenceError}</ToneBox>}
          {shown !== null && <EvidenceBody evidence={shown} reportError={reportError} onOpenReport={() => void openReport()} />}
        </section>
      )}
    </ProjectCard>
  );
}

function EvidenceBody({ evidence, reportError, onOpenReport }: { evidence: PipelineEvidence; reportError: string; onOpenReport: () => void }) {
  const fromAcceptance = evidence.uac_source === 'acceptance';
  return (
    <>
      <p className="text-xs text-qir-text-muted">
        {evidence.when !== '' ? `kestrum test ${evidence.when}` : 'no results.json'}
        {evidence.branch !== '' && ` · ${evidence.branch}`}
      </p>
      <button type="button" className="qir-secondary-button mt-1" disabled={!evidence.has_playwright_report} onClick={onOpenReport}>
        Open Playwright report
      </button>
      {!evidence.has_playwright_report && <p className="text-xs text-qir-text-muted">No Playwright report for this run: the journeys did not run for this ticket.</p>}
      {reportError !== '' && <ToneBox tone="warn">{reportError}</ToneBox>}
      <h4 className="mt-2 text-xs font-semibold text-qir-text">Gates</h4>
      {evidence.gates.length === 0 ? (
        <p className="text-sm text-qir-text-muted">No gate rows (results.json missing).</p>
      ) : (
        <table className="w-full text-left text-xs" aria-label="Gates">
          <thead>
            <tr className="text-qir-text-muted">
              <th scope="col">Gate</th>
              <th scope="col">Status</th>
              <th scope="col">Seconds</th>
              <th scope="col">Command</th>
            </tr>
          </thead>
          <tbody>
            {evidence.gates.map((gate, n) => (
              // Gate rows keep the order of results.json; a step may run twice.
              <tr key={n} style={gate.status === 'FAIL' ? { background: 'var(--danger-tint)' } : undefined} data-status={gate.status}>
                <td className="text-qir-text">{gate.step}</td>
                <td style={{ color: TONE_COLOUR[verdictTone(gate.status)] }}>{gate.status}</td>
                <td className="text-qir-text">{gate.seconds ?? ''}</td>
                <td className="font-mono text-qir-text">
                  <span className="block truncate" style={{ maxWidth: 380 }} title={gate.cmd}>
                    {gate.cmd}
                  </span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h4 className="mt-2 text-xs font-semibold text-qir-text">Acceptance criteria</h4>
      {evidence.uac.length === 0 ? (
        <p className="text-sm text-qir-text-muted">No acceptance criteria found.</p>
      ) : (
        <>
          {!fromAcceptance && (
            <p className="text-xs text-qir-text-muted">Statuses from SUMMARY.md: no acceptance file was found for this ticket, so criteria and verifier notes are not shown.</p>
          )}
          <table className="w-full text-left text-xs" aria-label="Acceptance criteria">
            <thead>
              <tr className="text-qir-text-muted">
                <th scope="col">UAC</th>
                <th scope="col">Status</th>
                {fromAcceptance && <th scope="col">Criterion</th>}
                {fromAcceptance && <th scope="col">Verifier note</th>}
              </tr>
            </thead>
            <tbody>
              {evidence.uac.map((row) => (
                <tr key={row.id} style={row.status === 'FAIL' ? { background: 'var(--danger-tint)' } : undefined} data-status={row.status}>
                  <td className="font-mono text-qir-text">{row.id}</td>
                  <td style={{ color: TONE_COLOUR[verdictTone(row.status)] }}>{row.status}</td>
                  {fromAcceptance && <td className="text-qir-text">{row.criterion}</td>}
                  {fromAcceptance && <td style={{ color: row.status === 'FAIL' ? 'var(--danger-strong)' : 'var(--text-3)' }}>{row.note}</td>}
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </>
  );
}
