// The workflow recorder's panel, above every view while a recording runs or a finished one
// waits: its live actions, then the procedure a model made of it, saved as a QIR pack. A
// recording starts from the command palette or a suggestion card.
import { useState } from 'react';
import { recorderStore, useRecorder } from '../stores/live';
import { actionLine } from '../stores/recorder';

const FIELD = 'w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1.5 text-sm text-qir-text';

export default function RecorderPanel() {
  const recording = useRecorder((s) => s.recording);
  const liveActions = useRecorder((s) => s.liveActions);
  const session = useRecorder((s) => s.session);
  const procedure = useRecorder((s) => s.generatedProcedure);
  const [packName, setPackName] = useState('');
  const [generating, setGenerating] = useState(false);
  const [saving, setSaving] = useState(false);

  const recorder = recorderStore.getState();
  return (
    <section aria-label="Workflow recorder" className="fixed top-20 right-4 z-40 w-80 rounded-2xl border border-qir-border bg-qir-surface p-3 text-sm shadow-lg" data-testid="recorder-panel">
      <div className="flex items-center">
        <h2 className="font-semibold text-qir-text">{recording ? 'Recording...' : 'Recording Complete'}</h2>
        {!recording && (
          <button type="button" className="qir-text-button ml-auto text-xs" onClick={() => recorder.discard()}>
            Discard recording
          </button>
        )}
      </div>
      {recording ? (
        <>
          {liveActions.length === 0 ? (
            <p className="mt-2 text-xs text-qir-text-muted">Waiting for actions...</p>
          ) : (
            <ul className="mt-2 space-y-1 text-xs text-qir-text">
              {liveActions.slice(-10).map((action, index) => (
                <li key={index}>{actionLine(action)}</li>
              ))}
            </ul>
          )}
          <div className="mt-2 flex items-center gap-2">
            <span className="text-xs text-qir-text-muted">{liveActions.length} actions</span>
            <button type="button" className="qir-secondary-button ml-auto" onClick={() => void recorder.stopRecording()}>
              Stop Recording
            </button>
          </div>
        </>
      ) : procedure ? (
        <>
          <p className="mt-2 font-semibold text-qir-text">{procedure.name || 'Unnamed Workflow'}</p>
          {procedure.description && <p className="text-xs text-qir-text-muted">{procedure.description}</p>}
          <ol className="mt-2 space-y-1 text-xs text-qir-text">
            {procedure.steps.map((step, index) => (
              <li key={index}>
                {index + 1}. {step.description || 'Step'}
              </li>
            ))}
          </ol>
          <label className="mt-2 block">
            <span className="sr-only">QIR pack name</span>
            <input className={FIELD} placeholder="QIR pack name..." value={packName} onChange={(e) => setPackName(e.target.value)} />
          </label>
          <button
            type="button"
            className="qir-secondary-button mt-2"
            disabled={packName.trim() === '' || saving}
            onClick={() => {
              setSaving(true);
              void recorder
                .saveAsSkill(packName.trim())
                .catch(() => undefined)
                .finally(() => setSaving(false));
            }}
          >
            {saving ? 'Saving...' : 'Save as QIR Pack'}
          </button>
        </>
      ) : (
        <>
          <p className="mt-2 text-xs text-qir-text">Recorded {session?.actions.length ?? 0} actions. Generate a replayable procedure?</p>
          <button
            type="button"
            className="qir-secondary-button mt-2"
            disabled={generating}
            onClick={() => {
              setGenerating(true);
              void recorder.generateProcedure().finally(() => setGenerating(false));
            }}
          >
            {generating ? 'Generating...' : 'Generate Procedure'}
          </button>
        </>
      )}
    </section>
  );
}
