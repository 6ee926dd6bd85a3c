// The first-run set-up: downloads the speech models and sets up the local engine, or lets the
// user skip it and do that later in Settings.
import { useEffect, useRef, useState } from 'react';
import { isDesktopShell } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { firstRunStore } from '../../stores/live';
import { localEngineReady, useLocalEngineStore } from '../../stores/localEngine';

interface ModelRow {
  id: string;
  name: string;
  ready: boolean;
  downloading: boolean;
  /** Why this build cannot fetch the model, from the back end; null when it can. */
  unavailable: string | null;
}

const KNOWN: [string, string, string][] = [
  ['kokoro-tts', 'Kokoro TTS', 'Voice Synthesis'],
  ['whisper-stt', 'Whisper', 'Speech Recognition'],
  ['stt', 'STT Engine', 'Speech Processing'],
  ['speaker-embedding', 'Speaker ID', 'Voice Identification'],
];

type EngineState = 'pending' | 'active' | 'ready' | 'manual';

function megabytes(bytes: number): string {
  return `${Math.round(bytes / 1024 / 1024)} MB`;
}

export default function FirstRunScreen({ onComplete }: { onComplete: () => void }) {
  const [models, setModels] = useState<ModelRow[]>([]);
  const [speechDone, setSpeechDone] = useState(false);
  const [engine, setEngine] = useState<EngineState>('pending');
  const [engineLabel, setEngineLabel] = useState('Local AI Engine');
  const [engineNote, setEngineNote] = useState<string | null>(null);
  const [progress, setProgress] = useState({ overall: 0, current: '', downloaded: 0, total: 0 });
  const [failure, setFailure] = useState<string | null>(null);
  // The download's refusal: the bar stops there and each row says where it stands.
  const [speechStopped, setSpeechStopped] = useState<string | null>(null);
  const completed = useRef(false);
  const started = useRef(false);

  const complete = () => {
    if (completed.current) return;
    completed.current = true;
    onComplete();
  };

  useEffect(() => {
    const stops: (() => void)[] = [];
    if (isDesktopShell()) {
      stops.push(
        firstRunStore.getState().onDownloadProgress((p) => {
          const { modelId: id, status, overall } = p;
          setProgress({ overall, current: p.modelName, downloaded: p.downloadedBytes, total: p.totalBytes });
          setModels((rows) =>
            rows.map((row) => (row.id === id ? { ...row, ready: row.ready || status === 'complete' || status === 'already_ready', downloading: status === 'downloading' } : row)),
          );
          if (overall >= 1 && status === 'complete') setSpeechDone(true);
        }),
        useLocalEngineStore.getState().onSetUpProgress((p) => {
          if (p.label !== null) setEngineLabel(p.label);
          setEngine(p.step === 'complete' ? 'ready' : 'active');
        }),
      );
    }
    void (async () => {
      try {
        const [speech, status] = await Promise.all([firstRunStore.getState().speechModels(), useLocalEngineStore.getState().readStatus()]);
        const rows = speech.map((model) => ({ ...model, downloading: false }));
        setModels(rows);
        const allReady = rows.every((r) => r.ready);
        const engineReady = localEngineReady(status);
        if (allReady) setSpeechDone(true);
        if (engineReady) setEngine('ready');
        if (allReady && engineReady) {
          complete();
          return;
        }
        if (started.current) return;
        started.current = true;
        if (!allReady) {
          void firstRunStore
            .getState()
            .downloadModels()
            .catch((error: unknown) => {
              setSpeechStopped(refusalText(error) || 'The speech models could not be downloaded.');
              setModels((current) => current.map((row) => ({ ...row, downloading: false })));
            });
        }
        if (!engineReady) {
          void useLocalEngineStore.getState().setUp().catch((error: unknown) => {
            setEngine('manual');
            setEngineNote(refusalText(error) || 'Setup failed — install Ollama manually');
          });
        }
      } catch (error) {
        setFailure(refusalText(error) || 'Failed to start setup. Please restart QIR.');
      }
    })();
    return () => {
      for (const stop of stops) stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const engineDone = engine === 'ready' || engine === 'manual';
  const done = speechDone && engineDone;
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(complete, 1000);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [done]);

  // A refusal that only repeats a row's own sentence is not told twice.
  const stoppedNote = speechStopped !== null && !models.some((m) => m.unavailable === speechStopped) ? speechStopped : null;
  const rowStatus = (row: ModelRow | undefined): string => {
    if (row?.ready) return 'Ready';
    if (row?.unavailable) return 'Not available';
    if (row?.downloading) return 'Downloading…';
    return speechStopped !== null ? 'Not downloaded' : 'Pending';
  };

  const ordered = [
    ...KNOWN.map(([id, name, role]) => ({ row: models.find((m) => m.id === id), name, role })).filter((e) => e.row !== undefined),
    ...models.filter((m) => !KNOWN.some(([id]) => id === m.id)).map((row) => ({ row, name: row.name, role: '' })),
  ];

  return (
    <main className="flex h-full flex-col items-center justify-center gap-4 bg-qir-canvas p-6 text-qir-text" data-testid="first-run">
      <h1 className="text-2xl font-bold">{done ? 'Ready to go' : 'Setting up QIR Desktop…'}</h1>
      <p className="text-sm text-qir-text-muted">{done ? 'All models downloaded. Launching…' : 'Downloading AI models for voice and speech…'}</p>
      {failure ? (
        <div role="alert" className="flex flex-col items-center gap-2">
          <p className="text-sm text-qir-danger">{failure}</p>
          <button type="button" className="qir-secondary-button" onClick={complete}>
            Continue anyway →
          </button>
        </div>
      ) : (
        <>
          {!done && (
            <div className="w-full max-w-md">
              <div className="h-2 rounded-full bg-qir-surface" role="progressbar" aria-label="Overall progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress.overall * 100)}>
                <div className="h-2 rounded-full bg-qir-gold" style={{ width: `${Math.round(progress.overall * 100)}%` }} />
              </div>
              <p className="mt-1 flex text-xs text-qir-text-muted">
                <span>{speechStopped !== null ? 'Download stopped' : progress.current || 'Preparing...'}</span>
                <span className="ml-auto">
                  {Math.round(progress.overall * 100)}% · {megabytes(progress.downloaded)} / {megabytes(progress.total)}
                </span>
              </p>
            </div>
          )}
          <ul className="w-full max-w-md space-y-1 text-sm">
            {ordered.map(({ row, name, role }) => (
              <li key={row?.id} className="rounded-lg border border-qir-border bg-qir-surface px-3 py-2">
                <div className="flex">
                  <span>
                    {name} {role && <span className="text-xs text-qir-text-muted">{role}</span>}
                  </span>
                  <span className="ml-auto text-xs text-qir-text-muted">{rowStatus(row)}</span>
                </div>
                {row?.unavailable && !row.ready && <p className="mt-1 text-xs text-qir-text-muted">{row.unavailable}</p>}
              </li>
            ))}
            <li className="flex rounded-lg border border-qir-border bg-qir-surface px-3 py-2">
              <span>
                Ollama + qwen3:8b <span className="text-xs text-qir-text-muted">{engineLabel}</span>
              </span>
              <span className="ml-auto text-xs text-qir-text-muted">
                {engine === 'ready' ? 'Ready' : engine === 'active' ? 'Setting up…' : engine === 'manual' ? 'Manual setup needed' : 'Pending'}
              </span>
            </li>
            {engineNote && <li className="text-xs text-qir-text-muted">{engineNote}</li>}
            {stoppedNote && (
              <li className="text-xs text-qir-text-muted">
                <p role="alert">{stoppedNote}</p>
              </li>
            )}
          </ul>
        </>
      )}
      <p className="text-xs text-qir-text-muted">{done ? 'Models are stored locally for fast, private processing.' : 'This only happens once. Models are stored locally for offline use.'}</p>
      <button type="button" className="qir-text-button text-sm" onClick={complete}>
        Skip for now — set up voice later in Settings
      </button>
    </main>
  );
}
