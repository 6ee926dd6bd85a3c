import { Eye, EyeOff, History, Laptop, ShieldCheck } from 'lucide-react';
import { useEffect, useRef, useState, type ClipboardEvent, type FormEvent, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { HOME_PATH } from '../../lib/homePath';
import logoDark from '../../assets/qir-logo-dark.svg';
import logo from '../../assets/qir-logo.svg';
import { PLATFORM, PLATFORM_NAMES } from '../../platform/platform';
import { openUrl } from '../../platform/shellServices';
import { usePreferencesStore } from '../../stores/preferences';
import { useAccountStore } from '../../stores/account';
import { useAdminStore } from '../../stores/admin';
import { toast } from '../../stores/toasts';
import {
  adminAddressAllowed,
  backspaceTarget,
  CODE_LENGTH,
  codeComplete,
  distributeCode,
  emptyCode,
  isMakerAddress,
  PASSWORD_RESET_ADDRESS,
  resendLabel,
  typeIntoBox,
} from './otpCode';
import { PLATFORM_ADDRESS } from '../../lib/platformAddress';

const RESEND_SECONDS = 60;

function Brand({ compact = false }: { compact?: boolean }) {
  const size = compact ? 'w-[190px] max-h-[46px]' : 'w-[240px] max-h-[58px]';
  return (
    <>
      <img src={logo} alt="QIR — Torvan Digital Intelligence" className={`qir-login-logo-light object-contain object-left ${size}`} />
      <img src={logoDark} alt="" aria-hidden="true" className={`qir-login-logo-dark object-contain object-left ${size}`} />
    </>
  );
}

const inputClass =
  'w-full rounded-lg border border-[var(--border)] bg-qir-surface px-3 py-2 text-sm text-qir-text placeholder:text-[var(--dim)]';

function CodeStep({ email }: { email: string }) {
  const navigate = useNavigate();
  const isLoading = useAccountStore((state) => state.isLoading);
  const error = useAccountStore((state) => state.error);
  const verifyOtp = useAccountStore((state) => state.verifyOtp);
  const resendOtp = useAccountStore((state) => state.resendOtp);
  const [digits, setDigits] = useState<string[]>(emptyCode);
  const [countdown, setCountdown] = useState(0);
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const pasted = useRef(false);
  const verifying = useRef(false);

  const verify = async (code: string) => {
    if (verifying.current) return;
    verifying.current = true;
    try {
      if (await verifyOtp(code)) navigate(HOME_PATH);
    } finally {
      verifying.current = false;
    }
  };

  // Six digits start a check at once; only a change of the digits starts another.
  useEffect(() => {
    if (codeComplete(digits)) void verify(digits.join(''));
  }, [digits]);

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((left) => left - 1), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  useEffect(() => {
    boxes.current[0]?.focus();
  }, []);

  const apply = (change: { digits: string[]; focus: number | null } | null) => {
    if (!change) return;
    setDigits(change.digits);
    if (change.focus !== null) boxes.current[change.focus]?.focus();
  };

  const onPaste = (event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault();
    pasted.current = true;
    apply(distributeCode(digits, event.clipboardData.getData('text')));
  };

  const onChange = (index: number, value: string) => {
    if (pasted.current) {
      pasted.current = false;
      return;
    }
    apply(typeIntoBox(digits, index, value));
  };

  const onKeyDown = (index: number, event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Backspace') return;
    const target = backspaceTarget(digits, index);
    if (target !== null) {
      event.preventDefault();
      boxes.current[target]?.focus();
    }
  };

  const pasteCode = async () => {
    try {
      apply(distributeCode(digits, await navigator.clipboard.readText()));
    } catch {
      // The clipboard refused: the user can still type or paste by hand.
    }
  };

  const resend = async () => {
    if (countdown > 0) return;
    if (await resendOtp()) setCountdown(RESEND_SECONDS);
  };

  return (
    <main className="flex h-full items-center justify-center overflow-auto bg-qir-canvas p-6">
      <div className="flex w-full max-w-sm flex-col items-center gap-5 text-center text-qir-text">
        <Brand compact />
        <div>
          <h1 className="text-2xl font-bold">Verify Your Identity</h1>
          <p className="mt-2 text-sm text-qir-text-muted">We sent a 6-digit code to {email}</p>
        </div>
        <div className="flex gap-2" role="group" aria-label="One-time code">
          {digits.map((digit, index) => (
            <input
              key={index}
              ref={(element) => {
                boxes.current[index] = element;
              }}
              aria-label={`Digit ${index + 1}`}
              inputMode="numeric"
              autoComplete={index === 0 ? 'one-time-code' : 'off'}
              maxLength={index === 0 ? CODE_LENGTH : 2}
              value={digit}
              // Gold while focused, and it stays gold after leaving a box that holds a digit.
              className={`h-12 w-11 rounded-lg border bg-qir-surface text-center font-mono text-lg text-qir-text focus:border-qir-gold ${digit === '' ? 'border-[var(--border)]' : 'border-qir-gold'}`}
              onChange={(event) => onChange(index, event.target.value)}
              onPaste={onPaste}
              onKeyDown={(event) => onKeyDown(index, event)}
            />
          ))}
        </div>
        <button type="button" className="qir-text-button" onClick={() => void pasteCode()}>
          Paste code
        </button>
        {error && (
          <p role="alert" className="text-sm text-qir-danger">
            {error}
          </p>
        )}
        <button
          type="button"
          className="w-full rounded-lg bg-qir-gold px-4 py-2.5 text-sm font-semibold text-[var(--accent-foreground)] disabled:cursor-not-allowed disabled:opacity-50"
          disabled={isLoading || !codeComplete(digits)}
          onClick={() => void verify(digits.join(''))}
        >
          {isLoading ? 'Verifying...' : 'Verify Code'}
        </button>
        <p className="text-sm text-qir-text-muted">
          Didn&apos;t receive it?{' '}
          <button type="button" className="qir-text-button text-sm" disabled={countdown > 0} onClick={() => void resend()}>
            {resendLabel(countdown)}
          </button>
        </p>
        <p className="text-xs text-qir-text-muted">Check your spam folder if you don&apos;t see the email</p>
      </div>
    </main>
  );
}

const TRUST = [
  { Icon: History, title: 'Resume with context', text: 'Return to the projects and conversations you were working in.' },
  { Icon: Laptop, title: 'Local when selected', text: 'Eligible work stays on this device when a local engine is active.' },
  { Icon: ShieldCheck, title: 'You remain in control', text: 'Sensitive actions follow your configured approval rules.' },
];

export default function LoginView() {
  // Nothing stored yet (the preferences are a first run's): this is the first sign-in here.
  const firstRun = usePreferencesStore((state) => state.loaded && !state.onboardingComplete);
  const navigate = useNavigate();
  const isLoading = useAccountStore((state) => state.isLoading);
  const storeError = useAccountStore((state) => state.error);
  const otpRequired = useAccountStore((state) => state.otpRequired);
  const login = useAccountStore((state) => state.login);
  const setBaseUrl = useAccountStore((state) => state.setBaseUrl);
  const isAdmin = useAdminStore((state) => state.isAdmin);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [shown, setShown] = useState(false);
  const [localError, setLocalError] = useState('');
  const [advanced, setAdvanced] = useState(false);
  const [apiBase, setApiBase] = useState('');

  if (otpRequired) return <CodeStep email={email} />;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setLocalError('');
    if (isAdmin && !adminAddressAllowed(email)) {
      setLocalError('Admin access is restricted to authorized Torvan accounts only.');
      return;
    }
    if (apiBase.trim() !== '') {
      const refused = await setBaseUrl(apiBase.trim());
      if (refused !== null) {
        setLocalError(`The server address was not changed. ${refused}`);
        return;
      }
    }
    if ((await login(email, password)) === 'success') navigate(HOME_PATH);
  };

  const forgot = () => {
    openUrl(PASSWORD_RESET_ADDRESS).catch((error: unknown) => toast(error instanceof Error ? error.message : String(error), 'error'));
  };

  const shownError = localError !== '' ? localError : storeError;

  return (
    <main className="qir-login grid h-full overflow-auto bg-qir-canvas text-qir-text">
      <section className="qir-login-welcome flex flex-col justify-between gap-8 border-r border-qir-border bg-[var(--surface-2)] p-10" aria-labelledby="qir-login-welcome-title">
        <Brand />
        <div className="flex flex-col gap-6">
          <div>
            <h2 id="qir-login-welcome-title" className="text-3xl font-bold tracking-tight">
              {firstRun ? 'Welcome to Torvan Digital Intelligence' : 'Welcome back'}
            </h2>
            <p className="mt-2 max-w-md text-sm text-[var(--text-4)]">
              {firstRun
                ? 'QIR is your AI-powered business assistant. Sign in once, and QIR sets itself up on this computer.'
                : 'Your client workspaces, reports, and local tools are ready when you enter.'}
            </p>
          </div>
          <ul className="qir-login-trust flex flex-col gap-4" aria-label="How QIR protects and restores your work">
            {TRUST.map(({ Icon, title, text }) => (
              <li key={title} className="flex items-start gap-3">
                <Icon size={18} className="mt-0.5 shrink-0 text-[var(--accent-text)]" aria-hidden="true" />
                <span>
                  <strong className="block text-sm font-semibold">{title}</strong>
                  <span className="text-xs text-[var(--text-5)]">{text}</span>
                </span>
              </li>
            ))}
          </ul>
        </div>
        <p className="qir-login-footnote text-xs text-[var(--text-5)]">QIR Desktop for {PLATFORM_NAMES[PLATFORM]}</p>
      </section>

      <section className="flex items-center justify-center p-10" aria-labelledby="qir-login-auth-title">
        <div className="flex w-full max-w-[430px] flex-col gap-6">
          <Brand />
          <div>
            <h1 id="qir-login-auth-title" className="flex items-center gap-2 text-2xl font-bold">
              Sign in to QIR
              {isAdmin && <span className="rounded bg-[var(--accent-soft)] px-1.5 py-0.5 text-xs font-semibold text-[var(--accent-text)]">Admin</span>}
            </h1>
            <p className="mt-1 text-sm text-[var(--text-5)]">
              {isAdmin ? 'Use your authorized Torvan admin account.' : 'Continue to your private desktop workspace.'}
            </p>
          </div>
          <form className="flex flex-col gap-4" onSubmit={(event) => void submit(event)}>
            <div className="flex flex-col gap-1.5">
              <label htmlFor="qir-login-email" className="text-sm font-medium">
                Email
              </label>
              <input
                id="qir-login-email"
                type="email"
                required
                autoFocus
                autoComplete="username"
                placeholder="you@company.com"
                className={inputClass}
                value={email}
                onChange={(event) => setEmail(event.target.value)}
              />
            </div>
            <div className="flex flex-col gap-1.5">
              <div className="flex items-center justify-between">
                <label htmlFor="qir-login-password" className="text-sm font-medium">
                  Password
                </label>
                <button type="button" className="text-xs font-medium text-[var(--accent-text)] hover:opacity-70" onClick={forgot}>
                  Forgot password?
                </button>
              </div>
              <div className="qir-input-shell">
                <input
                  id="qir-login-password"
                  type={shown ? 'text' : 'password'}
                  required
                  autoComplete="current-password"
                  placeholder="••••••••"
                  className="qir-input-shell__control px-3 py-2 text-sm text-qir-text placeholder:text-[var(--dim)]"
                  value={password}
                  onChange={(event) => setPassword(event.target.value)}
                />
                <button
                  type="button"
                  className="px-3 text-[var(--text-5)]"
                  aria-label={shown ? 'Hide password' : 'Show password'}
                  title={shown ? 'Hide password' : 'Show password'}
                  aria-pressed={shown}
                  onClick={() => setShown(!shown)}
                >
                  {shown ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
                </button>
              </div>
            </div>
            <div role="alert" aria-live="assertive" className="text-sm text-qir-danger empty:hidden">
              {shownError}
            </div>
            <button
              type="submit"
              className="rounded-lg bg-qir-gold px-4 py-2.5 text-sm font-semibold text-[var(--accent-foreground)] disabled:cursor-not-allowed disabled:opacity-50"
              disabled={isLoading || email === '' || password === ''}
            >
              {isLoading ? 'Signing in...' : 'Sign In'}
            </button>
            {isMakerAddress(email) && (
              <div className="flex flex-col gap-2">
                <button type="button" className="qir-text-button self-start" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
                  {advanced ? 'Hide' : 'Advanced'} options
                </button>
                {advanced && (
                  <label className="flex flex-col gap-1.5 text-sm font-medium">
                    API Base URL (dev only)
                    <input type="url" className={inputClass} placeholder={PLATFORM_ADDRESS} value={apiBase} onChange={(event) => setApiBase(event.target.value)} />
                  </label>
                )}
              </div>
            )}
            {isAdmin && <p className="text-center text-xs text-[var(--text-5)]">Torvan Admin — internal use only</p>}
          </form>
        </div>
      </section>
    </main>
  );
}
