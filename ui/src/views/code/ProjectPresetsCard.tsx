// The project presets that installed QIR Packs carry: each previewed file by file with a
// fingerprint, and written only after the owner confirms.
import { AlertTriangle, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { latestRequest } from '../../lib/latestRequest';
import { isNotAvailableYet } from '../../lib/notAvailable';
import {
  canApply,
  consentLabel,
  fileStatusLabel,
  planFooter,
  type ApplyResult,
  type PlanFile,
  type PresetPlan,
  type PresetRow,
} from '../../lib/projectSetup';
import { errorText } from '../../platform/bridge';
import { ownerCheck } from '../../platform/ownerCheck';
import { WORDS } from '../../platform/platform';
import { prefixedRefusal, refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { projectSetupStore } from '../../stores/liveOnDemand';
import { announceCommandsChanged } from './ProjectCommandsCard';
import { LineDiff, ProjectCard, ToneBadge, ToneBox } from './parts';

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function ProjectPresetsCard({ workspace }: { workspace: string }) {
  const reads = useRef(latestRequest());
  const previews = useRef(latestRequest());
  const [rows, setRows] = useState<PresetRow[] | null>(null);
  const [unbuilt, setUnbuilt] = useState('');
  const [plan, setPlan] = useState<PresetPlan | null>(null);
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState('');
  const [applying, setApplying] = useState(false);
  const [applyError, setApplyError] = useState('');
  const [result, setResult] = useState<ApplyResult | null>(null);

  const load = () =>
    void reads.current.run(
      () => projectSetupStore.getState().presets(workspace),
      setRows,
      (failure) => {
        if (isNotAvailableYet(failure)) setUnbuilt(errorText(failure));
        setRows(null);
      },
    );

  useEffect(() => {
    load();
    // Keyed by the workspace: one read per workspace, another after each apply.
  }, []);

  if (unbuilt !== '') return <NotAvailable title="Project presets" sentence={unbuilt} />;
  if (rows === null || rows.length === 0) return null;

  const preview = (row: PresetRow) => {
    setError('');
    setResult(null);
    setApplyError('');
    void previews.current.run(
      () => projectSetupStore.getState().presetPlan(workspace, row.pack_id),
      (value) => {
        setPlan(value);
        setTicked(new Set());
      },
      (failure) => {
        setPlan(null);
        setError(refusalText(failure));
      },
    );
  };

  const apply = async (current: PresetPlan) => {
    setApplying(true);
    setApplyError('');
    try {
      const applied = await ownerCheck('write this preset into the project', () => projectSetupStore.getState().applyPreset(current, [...ticked]));
      setPlan(null);
      setResult(applied);
      if (applied.commands_added.length > 0) announceCommandsChanged();
      load();
    } catch (failure) {
      setApplyError(prefixedRefusal('Nothing was written.', failure));
    } finally {
      setApplying(false);
    }
  };

  return (
    <ProjectCard label="Project presets" testId="project-presets-card">
      <h2 className="text-sm font-semibold text-qir-text">Project presets</h2>
      <p className="text-xs text-qir-text-muted">Ready-made set-ups from your installed QIR Packs. QIR shows every file first and writes only after you approve.</p>
      <ul className="mt-2 flex flex-col gap-2" aria-label="Presets">
        {rows.map((row) => {
          const commands = row.commands.length + row.tests.length;
          return (
            <li key={`${row.pack_id}/${row.id}`} className="flex items-start gap-2 rounded-lg border border-qir-border p-2" data-testid="preset-row">
              <div className="min-w-0 flex-1">
                <p className="flex flex-wrap items-center gap-2 text-sm">
                  <span className="font-semibold text-qir-text">{row.name}</span>
                  <span className="font-mono text-xs text-qir-text-muted">{row.version}</span>
                  {row.detected.length > 0 && (
                    <span title={row.detected.join('\n')}>
                      <ToneBadge tone="ok">Fits this project</ToneBadge>
                    </span>
                  )}
                  {row.applied_version !== '' && <ToneBadge tone="info">Applied {row.applied_version}</ToneBadge>}
                </p>
                <p className="text-xs text-qir-text-muted">
                  {row.description || 'No description.'} · {plural(row.file_count, 'file', 'files')}
                  {commands > 0 && ` · ${commands} commands`}
                  {row.pack_name !== '' && ` · QIR Pack ${row.pack_name}`}
                </p>
              </div>
              <button type="button" className="qir-secondary-button" aria-label={`Preview ${row.name}`} onClick={() => preview(row)}>
                Preview
              </button>
            </li>
          );
        })}
      </ul>
      {error !== '' && (
        <ToneBox tone="warn" alert testId="preset-error">
          <span className="flex items-start gap-2">
            <AlertTriangle size={16} aria-hidden="true" className="mt-0.5 shrink-0" />
            {error}
          </span>
        </ToneBox>
      )}
      {plan !== null && (
        <PlanPanel
          plan={plan}
          ticked={ticked}
          setTicked={setTicked}
          applying={applying}
          applyError={applyError}
          onApply={() => void apply(plan)}
          onClose={() => {
            setPlan(null);
            setApplyError('');
          }}
        />
      )}
      {result !== null && <ResultBox result={result} />}
    </ProjectCard>
  );
}

function PlanFileRow({ file, ticked, onTick }: { file: PlanFile; ticked: boolean; onTick: (on: boolean) => void }) {
  const [open, setOpen] = useState(true);
  const status = fileStatusLabel(file.status);
  return (
    <li className="rounded-lg border border-qir-border p-2" data-testid="plan-file">
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <button type="button" className="qir-text-button font-mono" aria-expanded={file.diff.length > 0 ? open : undefined} disabled={file.diff.length === 0} onClick={() => setOpen(!open)}>
          {file.path}
        </button>
        <ToneBadge tone={status.tone}>{status.label}</ToneBadge>
        {file.reason !== '' && (
          <span className="text-xs" style={{ color: status.tone === 'danger' ? 'var(--danger-strong)' : 'var(--text-4)' }}>
            {file.reason}
          </span>
        )}
      </div>
      {file.needs_consent && (
        <label className="mt-1 flex items-center gap-2 text-sm text-qir-text">
          <input type="checkbox" checked={ticked} onChange={(e) => onTick(e.target.checked)} />
          {consentLabel(file)}
        </label>
      )}
      {open && file.diff.length > 0 && <LineDiff lines={file.diff} maxHeight={260} blank=" " label={`Changes to ${file.path}`} />}
    </li>
  );
}

function PlanPanel({
  plan,
  ticked,
  setTicked,
  applying,
  applyError,
  onApply,
  onClose,
}: {
  plan: PresetPlan;
  ticked: ReadonlySet<string>;
  setTicked: (ticked: ReadonlySet<string>) => void;
  applying: boolean;
  applyError: string;
  onApply: () => void;
  onClose: () => void;
}) {
  const { preset } = plan;
  const yml = plan.project_yml;
  const ci = preset.ci_export;
  return (
    <section aria-label={`Preview of ${preset.name}`} className="mt-3 rounded-lg border border-qir-border p-3" data-testid="preset-plan">
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold text-qir-text">
            Review {preset.name} {preset.version} before QIR writes anything
          </h3>
          <p className="text-xs text-qir-text-muted">
            From the QIR Pack {preset.pack_name} ({preset.pack_id}/{preset.id}). Files with a tick box are written only if you tick them. Applying asks for {WORDS.ownerCheck}.
          </p>
        </div>
        <button type="button" className="qir-icon-button" aria-label="Close the preview" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <ul className="mt-2 flex flex-col gap-2" aria-label="Files of the preset">
        {plan.files.map((file) => (
          <PlanFileRow
            key={file.path}
            file={file}
            ticked={ticked.has(file.path)}
            onTick={(on) => {
              const next = new Set(ticked);
              if (on) next.add(file.path);
              else next.delete(file.path);
              setTicked(next);
            }}
          />
        ))}
      </ul>
      {yml !== null && yml.added.length > 0 && (
        <div className="mt-2 text-sm" data-testid="plan-commands">
          <p className="font-semibold text-qir-text">Commands this adds to .torvan/project.yml</p>
          <ul>
            {yml.added.map((added) => (
              <li key={added.key}>
                {added.key} <span className="font-mono text-xs">{added.command}</span>
              </li>
            ))}
          </ul>
          <p className="text-xs text-qir-text-muted">QIR runs none of them until you approve them on the Project commands card.</p>
        </div>
      )}
      {yml !== null && yml.skipped.length > 0 && <p className="mt-2 text-xs text-qir-text-muted">Left as they are (you already set them): {yml.skipped.map((s) => s.key).join(', ')}</p>}
      {ci !== null && (
        <p className="mt-2 text-xs text-qir-text-muted" data-testid="plan-ci">
          {ci.path !== '' ? `CI: the ${ci.forge} template runs the same gates on your git host. It is exported to ${ci.path} only if you tick it, and QIR never overwrites a CI file that is already there.` : ci.note}
        </p>
      )}
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <span className="text-xs text-qir-text-muted" data-testid="plan-footer">
          {planFooter(plan, ticked)}
        </span>
        <button type="button" className="qir-secondary-button" disabled={!canApply(plan, ticked, applying)} onClick={onApply}>
          Apply preset
        </button>
      </div>
      {applyError !== '' && (
        <ToneBox tone="danger" alert testId="apply-error">
          {applyError}
        </ToneBox>
      )}
    </section>
  );
}

function ResultBox({ result }: { result: ApplyResult }) {
  return (
    <ToneBox tone="ok" testId="apply-result">
      <p>{result.unchanged ? 'Nothing to change: the preset is already in place.' : `Wrote ${plural(result.written.length, 'file', 'files')}.`}</p>
      {result.written.length > 0 && <p className="font-mono text-xs">{result.written.join(', ')}</p>}
      {result.skipped.length > 0 && <p className="text-xs">Left as they are: {result.skipped.join(', ')}</p>}
      {result.commands_added.length > 0 && <p className="text-xs">New commands in project.yml wait for your approval on the Project commands card.</p>}
    </ToneBox>
  );
}
