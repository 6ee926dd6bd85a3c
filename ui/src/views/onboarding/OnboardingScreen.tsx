// The welcome wizard a signed-in user sees once: what QIR does, where it thinks (on this
// computer or a cloud provider), the provider key or the local engine, voice, and a few tips.
import { useEffect, useState, type ReactNode } from 'react';
import { isDesktopShell } from '../../platform/bridge';
import { acceleratorPrefix } from '../../platform/platform';
import { refusalText } from '../../platform/preview';
import { DEFAULT_API_MODEL } from '../../lib/engineCatalog';
import { cliEngineStore, cloudProviderStore } from '../../stores/liveOnDemand';
import { localEngineStatusOf, useLocalEngineStore, type LocalEngineStatus } from '../../stores/localEngine';
import { usePreferencesStore } from '../../stores/preferences';
import { useToastStore } from '../../stores/toasts';

type Step = 'welcome' | 'engine' | 'llm' | 'voice' | 'ready';
const STEPS: Step[] = ['welcome', 'engine', 'llm', 'voice', 'ready'];
type Choice = 'local' | 'cloud';
type Provider = 'anthropic' | 'openai';

const OPENAI_ENDPOINT = 'https://api.openai.com/v1/chat/completions';

function Frame({ step, children }: { step: Step; children: ReactNode }) {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-4 overflow-y-auto bg-qir-canvas p-6 text-qir-text" data-testid="onboarding">
      <div className="w-full max-w-lg rounded-2xl border border-qir-border bg-qir-surface p-6">{children}</div>
      <ol className="flex gap-2" aria-label="Steps">
        {STEPS.map((s) => (
          <li key={s} className={`h-2 w-2 rounded-full ${s === step ? 'bg-qir-gold' : 'bg-qir-border'}`} aria-current={s === step ? 'step' : undefined}>
            <span className="sr-only">{s}</span>
          </li>
        ))}
      </ol>
    </main>
  );
}

const primary = 'rounded-lg bg-qir-gold px-4 py-2 text-sm font-semibold text-[var(--accent-foreground)] disabled:opacity-50';

function LocalEngineStep({ onContinue, onUseCloud }: { onContinue: () => void; onUseCloud: () => void }) {
  const [status, setStatus] = useState<LocalEngineStatus | null>(null);
  const [phase, setPhase] = useState<'idle' | 'running' | 'done' | 'failed'>('idle');
  const [label, setLabel] = useState('');
  const [step, setStep] = useState('');
  const [error, setError] = useState('');

  const read = () =>
    useLocalEngineStore
      .getState()
      .readStatus()
      .then(setStatus)
      .catch(() => setStatus(localEngineStatusOf(null)));

  useEffect(() => {
    void read();
    if (!isDesktopShell()) return;
    return useLocalEngineStore.getState().onSetUpProgress((p) => {
      setStep(p.step);
      setLabel(p.label ?? '');
      if (p.step === 'complete') {
        setPhase('done');
        void read();
      }
    });
  }, []);

  const install = () => {
    setPhase('running');
    setError('');
    void useLocalEngineStore
      .getState()
      .setUp()
      .catch((e: unknown) => {
        setError(refusalText(e));
        setPhase('failed');
      });
  };

  if (status?.installed && status.running && phase !== 'running') {
    const names = status.models.map((m) => m.name);
    return (
      <>
        <h2 className="text-xl font-semibold">{phase === 'done' ? 'Ollama is ready' : 'Ollama is already installed and running'}</h2>
        {phase === 'done' ? (
          <p className="mt-2 text-sm text-qir-text-muted">On-device AI is set up. You can change models anytime in Settings.</p>
        ) : (
          <p className="mt-2 text-sm text-qir-text-muted">
            {names.length} {names.length === 1 ? 'model' : 'models'} available: {names.join(', ')}
          </p>
        )}
        <button type="button" className={`${primary} mt-4`} onClick={onContinue}>
          Continue
        </button>
      </>
    );
  }
  return (
    <>
      <h2 className="text-xl font-semibold">Setting up on-device AI</h2>
      {phase === 'running' ? (
        <div className="mt-3" role="status">
          <p className="text-sm">{label}</p>
          <p className="text-xs text-qir-text-muted">{step === 'pulling' ? 'Downloading model — this may take a few minutes on first run' : 'Please wait...'}</p>
        </div>
      ) : phase === 'failed' ? (
        <div className="mt-3" role="alert">
          <p className="text-sm text-qir-danger">{error}</p>
          <div className="mt-3 flex gap-2">
            <button type="button" className="qir-secondary-button" onClick={install}>
              Retry
            </button>
            <button type="button" className="qir-secondary-button" onClick={onUseCloud}>
              Use cloud instead
            </button>
          </div>
        </div>
      ) : (
        <>
          <p className="mt-2 text-sm text-qir-text-muted">
            QIR needs Ollama to run AI models locally. This is a one-time setup that takes a few minutes depending on your connection.
          </p>
          <button type="button" className={`${primary} mt-4`} onClick={install}>
            Install &amp; Set Up Ollama
          </button>
        </>
      )}
    </>
  );
}

export default function OnboardingScreen({ onComplete }: { onComplete: () => void }) {
  const [step, setStep] = useState<Step>('welcome');
  const [choice, setChoice] = useState<Choice>('local');
  const [provider, setProvider] = useState<Provider>('anthropic');
  const [key, setKey] = useState('');
  const [saving, setSaving] = useState(false);
  const addToast = useToastStore((s) => s.addToast);

  const saveKey = async () => {
    if (key.trim() === '') {
      setStep('voice');
      return;
    }
    setSaving(true);
    try {
      await cloudProviderStore.getState().save({
        providerId: provider,
        apiKey: key.trim(),
        model: provider === 'anthropic' ? DEFAULT_API_MODEL : 'gpt-4.1',
        baseUrl: provider === 'anthropic' ? '' : OPENAI_ENDPOINT,
      });
      // The Claude CLI answers only where it is installed and signed in; anywhere else the
      // built-in engine takes the message and sends what needs the cloud to this key.
      usePreferencesStore.getState().setEngine(provider === 'anthropic' && (await cliEngineStore.getState().claudeReady()) ? 'claude' : 'ollama');
    } catch {
      addToast({ message: 'Failed to save API key — you can add it later in Settings', type: 'warning', duration: 5000 });
    } finally {
      setSaving(false);
      setStep('voice');
    }
  };

  if (step === 'welcome') {
    return (
      <Frame step={step}>
        <h1 className="text-2xl font-bold">Welcome to Torvan Digital Intelligence</h1>
        <p className="mt-2 text-sm text-qir-text-muted">
          QIR is your AI-powered business assistant. It connects to your Torvan products, analyzes your data, and helps you take action — by voice or text.
        </p>
        <ul className="mt-4 space-y-2 text-sm">
          <li>
            <strong>Voice commands</strong> — Say "Hey QIR" to ask questions, get insights, or take actions hands-free
          </li>
          <li>
            <strong>Real business data</strong> — Your metrics, alerts, and reports are always available — no searching required
          </li>
          <li>
            <strong>System automation</strong> — Open apps, draft emails, create documents, set reminders — QIR does it for you
          </li>
          <li>
            <strong>Skill packs</strong> — Extend QIR with specialized knowledge for your workflow
          </li>
        </ul>
        <button type="button" className={`${primary} mt-4`} onClick={() => setStep('engine')}>
          Get Started
        </button>
      </Frame>
    );
  }

  if (step === 'engine') {
    return (
      <Frame step={step}>
        <h1 className="text-2xl font-bold">How should QIR think?</h1>
        <p className="mt-2 text-sm text-qir-text-muted">
          QIR can run AI models on your device for full privacy and zero cost, or connect to a cloud provider for maximum capability. You can change this anytime.
        </p>
        <div className="mt-4 grid grid-cols-2 gap-2" role="radiogroup" aria-label="Where QIR thinks">
          {(
            [
              ['local', 'On-Device', 'Free', 'Private, runs locally via Ollama. QIR will install everything for you.'],
              ['cloud', 'Cloud API', 'API costs apply', 'Connect your own API key for the highest quality responses.'],
            ] as const
          ).map(([id, title, cost, detail]) => (
            <button
              key={id}
              type="button"
              role="radio"
              aria-checked={choice === id}
              className={`rounded-xl border p-3 text-left ${choice === id ? 'border-qir-focus' : 'border-qir-border'}`}
              onClick={() => setChoice(id)}
            >
              <span className="block font-semibold">{title}</span>
              <span className="block text-xs text-qir-text-muted">{cost}</span>
              <span className="block text-xs">{detail}</span>
            </button>
          ))}
        </div>
        <button
          type="button"
          className={`${primary} mt-4`}
          onClick={() => {
            void usePreferencesStore.getState().setAmbient({ processing: choice });
            if (choice === 'local') usePreferencesStore.getState().setEngine('ollama');
            setStep('llm');
          }}
        >
          Continue
        </button>
      </Frame>
    );
  }

  if (step === 'llm') {
    return (
      <Frame step={step}>
        {choice === 'local' ? (
          <LocalEngineStep onContinue={() => setStep('voice')} onUseCloud={() => setChoice('cloud')} />
        ) : (
          <>
            <h1 className="text-2xl font-bold">Connect your AI provider</h1>
            <p className="mt-2 text-sm text-qir-text-muted">Enter your API key. Standard usage rates from your provider apply.</p>
            <div className="mt-3 flex gap-2">
              {(
                [
                  ['anthropic', 'Anthropic (Claude)'],
                  ['openai', 'OpenAI (GPT)'],
                ] as const
              ).map(([id, label]) => (
                <button key={id} type="button" className="qir-secondary-button" aria-pressed={provider === id} onClick={() => setProvider(id)}>
                  {label}
                </button>
              ))}
            </div>
            <input
              type="password"
              aria-label="API key"
              className="mt-3 w-full rounded-lg border border-qir-border bg-qir-canvas px-3 py-2 text-sm"
              placeholder={provider === 'anthropic' ? 'sk-ant-...' : 'sk-...'}
              value={key}
              onChange={(e) => setKey(e.target.value)}
            />
            <div className="mt-4 flex gap-2">
              <button type="button" className="qir-secondary-button" onClick={() => setStep('voice')}>
                Skip for now
              </button>
              <button type="button" className={primary} disabled={saving} onClick={() => void saveKey()}>
                {saving ? 'Saving...' : 'Save & Continue'}
              </button>
            </div>
          </>
        )}
      </Frame>
    );
  }

  if (step === 'voice') {
    return (
      <Frame step={step}>
        <h1 className="text-2xl font-bold">Voice Control</h1>
        <p className="mt-2 text-sm text-qir-text-muted">
          QIR listens for "Hey QIR" and responds to voice commands. For security, you can enroll your voice so QIR only responds to you.
        </p>
        <p className="mt-3 text-sm font-semibold">How it works</p>
        <ol className="mt-1 list-decimal pl-5 text-sm">
          <li>Say "Hey QIR" to activate</li>
          <li>Speak your command naturally</li>
          <li>QIR processes and responds (or reads the answer aloud)</li>
          <li>Stay in conversation — no need to repeat the wake word</li>
        </ol>
        <p className="mt-3 text-xs text-qir-text-muted">You can enroll your voice profile in Settings → Talk Mode anytime.</p>
        <button type="button" className={`${primary} mt-4`} onClick={() => setStep('ready')}>
          Continue
        </button>
      </Frame>
    );
  }

  return (
    <Frame step={step}>
      <h1 className="text-2xl font-bold">You're all set</h1>
      <p className="mt-2 text-sm text-qir-text-muted">QIR is ready to work with you.</p>
      <p className="mt-3 text-sm font-semibold">Quick tips:</p>
      <ul className="mt-1 space-y-1 text-sm">
        <li>
          Press <kbd className="font-mono">{acceleratorPrefix()}K</kbd> to open the command palette
        </li>
        <li>Say "Hey QIR" for voice commands</li>
        <li>Check Settings to customize your experience</li>
        <li>Your business data syncs automatically from Torvan</li>
      </ul>
      <button type="button" className={`${primary} mt-4`} onClick={onComplete}>
        Open QIR
      </button>
    </Frame>
  );
}
