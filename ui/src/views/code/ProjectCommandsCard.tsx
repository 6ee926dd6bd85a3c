// The commands .torvan/project.yml declares, whether the owner approved this exact list, what
// changed since, and which ones the database guard refuses. Shown on its own on /code and
// again inside the set-up wizard's last step.
import { useEffect, useRef, useState } from 'react';
import { latestRequest } from '../../lib/latestRequest';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { commandsBadge, type CommandsStatus } from '../../lib/projectSetup';
import { errorText } from '../../platform/bridge';
import { ownerCheck } from '../../platform/ownerCheck';
import { WORDS } from '../../platform/platform';
import { prefixedRefusal } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { projectSetupStore } from '../../stores/liveOnDemand';
import { ProjectCard, ToneBadge, ToneBox } from './parts';

/** Sent when the project's commands may have changed: every commands card reads its status again. */
export const COMMANDS_CHANGED = 'qir:project-commands-changed';

export function announceCommandsChanged(): void {
  window.dispatchEvent(new Event(COMMANDS_CHANGED));
}

/** `label` names the card's region: the set-up's own copy needs a name of its own beside the page's card. */
export function ProjectCommandsCard({ workspace, onState, label = 'Project commands' }: { workspace: string; onState?: (state: string | null) => void; label?: string }) {
  const reads = useRef(latestRequest());
  const [status, setStatus] = useState<CommandsStatus | null>(null);
  const [unbuilt, setUnbuilt] = useState('');
  const [error, setError] = useState('');
  const [approving, setApproving] = useState(false);

  const load = () =>
    void reads.current.run(
      () => projectSetupStore.getState().commandsStatus(workspace),
      setStatus,
      (failure) => {
        // A failed read counts as no status; only a command not built yet is worth a line.
        if (isNotAvailableYet(failure)) setUnbuilt(errorText(failure));
        setStatus(null);
      },
    );

  useEffect(() => {
    load();
    window.addEventListener(COMMANDS_CHANGED, load);
    return () => window.removeEventListener(COMMANDS_CHANGED, load);
    // The card is keyed by the workspace: it reads once per workspace and on each announcement.
  }, []);

  const state = status?.state ?? null;
  const tell = useRef(onState);
  tell.current = onState;
  useEffect(() => tell.current?.(state), [state]);

  if (unbuilt !== '') return <NotAvailable title="Project commands" sentence={unbuilt} />;
  if (status === null || status.state === 'none') return null;

  const approve = async () => {
    setApproving(true);
    setError('');
    try {
      const approved = await ownerCheck('approve these project commands', () => projectSetupStore.getState().approveCommands(workspace, status.sha256));
      // The approval's own answer is newer than any read still on its way.
      reads.current.begin();
      setStatus(approved);
    } catch (failure) {
      setError(prefixedRefusal('Nothing was approved.', failure));
      load();
    } finally {
      setApproving(false);
    }
  };

  const badge = commandsBadge(status.state);
  const refused = status.commands.filter((c) => c.refused !== '').length;
  const count = status.commands.length;
  return (
    <ProjectCard label={label} testId="project-commands-card" border={status.state === 'changed' ? 'var(--danger-border)' : undefined}>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <h2 className="flex items-center gap-2 text-sm font-semibold text-qir-text">
            Project commands <ToneBadge tone={badge.tone}>{badge.label}</ToneBadge>
          </h2>
          <p className="truncate text-xs text-qir-text-muted">
            <span className="font-mono">{status.workspace || workspace}</span> · from .torvan/project.yml
          </p>
        </div>
        <button
          type="button"
          className="qir-text-button"
          onClick={() => {
            setError('');
            load();
          }}
        >
          Re-read
        </button>
      </div>
      {status.state === 'unreadable' ? (
        <p className="mt-2 text-sm text-qir-text">QIR can't read the commands in project.yml, so it runs none of them: {status.error}</p>
      ) : (
        <>
          {status.state === 'changed' && (
            <ToneBox tone="danger">
              <p>These commands changed since you approved them. QIR runs none of them until you approve the new set.</p>
              <ul className="mt-1 list-disc pl-5">
                {status.changes.map((change) => (
                  <li key={`${change.kind}:${change.key}`}>
                    <span className="font-mono">{change.key}</span>: {change.kind}
                    {change.kind === 'changed' && change.before !== '' && <span className="block font-mono text-xs">was: {change.before}</span>}
                  </li>
                ))}
              </ul>
            </ToneBox>
          )}
          {status.state === 'unapproved' && (
            <p className="mt-2 text-sm text-qir-text-muted">
              QIR runs these commands for this project only after you approve this exact list. Approving asks for {WORDS.ownerCheck}. If the file changes, QIR asks again.
            </p>
          )}
          {status.state !== 'changed' && status.error !== '' && <ToneBox tone="warn">{status.error}</ToneBox>}
          <ul className="mt-2 flex flex-col gap-1" aria-label="Commands in project.yml">
            {status.commands.map((command) => (
              <li key={command.key} className="text-sm">
                <span className="font-semibold text-qir-text">{command.key}</span> <span className="font-mono text-xs text-qir-text">{command.command}</span>
                {command.refused !== '' && (
                  <span className="block text-xs" style={{ color: 'var(--danger-strong)' }}>
                    <ToneBadge tone="danger">QIR will never run this</ToneBadge> {command.refused}
                  </span>
                )}
              </li>
            ))}
          </ul>
          <div className="mt-2 flex flex-wrap items-center gap-2 text-xs text-qir-text-muted" data-testid="commands-footer">
            <span>
              {count} {count === 1 ? 'command' : 'commands'}
              {refused > 0 && ` · ${refused} refused by the database guard`}
              {status.sha256 !== '' && ` · fingerprint ${status.sha256.slice(0, 12)}`}
              {status.state === 'approved' && status.approved_at !== '' && ` · approved ${new Date(status.approved_at).toLocaleString()}`}
            </span>
            {status.state === 'unapproved' || status.state === 'changed' ? (
              <button type="button" className="qir-secondary-button" disabled={approving || status.sha256 === ''} onClick={() => void approve()}>
                {status.state === 'changed' ? 'Approve the new commands' : 'Approve these commands'}
              </button>
            ) : status.state === 'approved' ? (
              <span style={{ color: 'var(--ok-strong)' }}>QIR may run these{refused > 0 && ', except the refused ones'}</span>
            ) : null}
          </div>
        </>
      )}
      {error !== '' && (
        <ToneBox tone="danger" alert testId="commands-error">
          {error}
        </ToneBox>
      )}
    </ProjectCard>
  );
}
