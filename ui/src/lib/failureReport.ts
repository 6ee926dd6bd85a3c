// Turns the failure of a chat command into a report the user can act on. The diagnostics are
// kept for "Copy safe diagnostics", so they are scrubbed of keys, tokens and user folders first.

export type FailureKind =
  | 'preview'
  | 'backend'
  | 'engine-missing'
  | 'local-engine-down'
  | 'provider-status'
  | 'budget'
  | 'permission'
  | 'authentication'
  | 'rate-limit'
  | 'model'
  | 'network'
  | 'cli'
  | 'unknown';
export type SendMode = 'normal' | 'background' | 'council';

export interface FailureReport {
  requestMessageId: string;
  engine: string;
  engineLabel: string;
  model: string;
  mode: SendMode;
  progress: 'none' | 'partial';
  kind: FailureKind;
  title: string;
  summary: string;
  diagnostics: string;
}

export interface FailureContext {
  requestMessageId: string;
  engine: string;
  engineLabel: string;
  model: string;
  mode: SendMode;
  progress: 'none' | 'partial';
  /** True when the page runs without the desktop shell and the bridge is missing. */
  missingBridge: boolean;
  /** True when the request never got an answer: QIR's own back end stopped or cannot be reached. */
  backendUnreachable?: boolean;
  /** The command that answered it is not built in this version (the router said so). */
  unbuiltCommand?: string | null;
}

const DIAGNOSTICS_LIMIT = 1200;

/** The failure text with colour codes, user folders and secrets taken out, on one line. */
export function safeDiagnostics(text: string): string {
  let safe = text.replace(/\u001b\[[0-9;?]*[A-Za-z]/g, '');
  safe = safe.replace(/[A-Za-z]:\\Users\\[^\\\s"']+/g, '%USERPROFILE%');
  safe = safe.replace(/\/(?:Users|home)\/[^/\s"']+/g, '$HOME');
  safe = safe.replace(/\b(?:sk-ant-|sk-proj-|sk-|xox[abpr]-|ghp_|gho_|github_pat_|glpat-|AIza|pk_live_|sk_live_|rk_live_)[A-Za-z0-9_-]{12,}/g, '[redacted]');
  safe = safe.replace(/\bbearer\s+[A-Za-z0-9._~+/=-]{8,}/gi, '[redacted]');
  safe = safe.replace(/\b(authorization|api_key|access_token|refresh_token|token|secret|password)\s*[:=]\s*("[^"]*"|'[^']*'|\S+)/gi, '[redacted]');
  safe = safe.replace(/\s+/g, ' ').trim();
  if (safe.length > DIAGNOSTICS_LIMIT) safe = safe.slice(0, DIAGNOSTICS_LIMIT);
  return safe === '' ? 'No diagnostic detail was returned.' : safe;
}

interface Reading {
  kind: FailureKind;
  title: string;
  summary: string;
}

// What the back end's own failure sentences say, read from their fixed forms: the hosted
// engines' "API request failed: HTTP <status>: <text>" and the transfer failures under the
// same prefix, the monthly budget's refusal and the local engine's request failures.
const API_FAILED = /^API request failed: (.*)$/s;
const HTTP_STATUS = /^HTTP (\d{3}): ?(.*)$/s;
const BUDGET = /^Monthly AI budget reached/;
const LOCAL_ENGINE_DOWN = /ollama[^]*?(couldn't connect|could not connect|failed to connect|connection refused|not running|could not reach|couldn't reach)/i;

interface TransferFailure {
  test: RegExp;
  cause: string;
}

// The transfer library's sentences for an address that could not be reached.
const TRANSFER_FAILURES: TransferFailure[] = [
  { test: /resolve host|resolve proxy/i, cause: "The provider's address could not be found (a DNS failure): this computer may be offline, or the address may be wrong." },
  { test: /couldn't connect|could not connect|connection refused/i, cause: "The provider's server did not accept a connection: it may be down, or something on this network blocks it." },
  { test: /timeout|timed out/i, cause: 'The provider did not answer in time.' },
  { test: /ssl|tls|certificate/i, cause: 'A secure connection to the provider could not be made (TLS).' },
  { test: /failure when receiving|send failure|recv failure|empty reply|connection reset|transfer closed/i, cause: 'The connection to the provider broke off during the reply.' },
];

function statusRemedy(status: number): string {
  if (status === 529 || status === 503) return 'The provider is overloaded right now; nothing is wrong on this computer. Wait a minute, then Retry.';
  if (status >= 500) return 'The provider had a problem of its own. Wait a moment, then Retry.';
  if (status === 404) return 'The provider does not know this address or model: check the model and the provider address in Settings.';
  if (status === 413) return 'The request was too large for the provider: shorten the message or remove attachments, then Retry.';
  return 'Check the request, the model or the provider settings, then Retry.';
}

/** The reading of a sentence whose form the back end fixes, or null. */
function readFixedForm(failure: string, context: FailureContext): Reading | null {
  if (context.backendUnreachable) {
    return {
      kind: 'backend',
      title: "QIR's back end is not reachable",
      summary:
        "The request never got an answer because QIR's own back end stopped or cannot be reached — not the AI service. Start QIR again; your prompt is kept here, so Retry once it is back.",
    };
  }
  if (context.unbuiltCommand?.startsWith('chat_')) {
    if (context.engine === 'ollama') {
      return {
        kind: 'local-engine-down',
        title: 'The local engine is not available',
        summary:
          'This version of QIR cannot run the built-in local engine yet, so nothing was sent. Add a cloud API key (QIR then answers from the cloud), or pick another engine in the sidebar, then Retry.',
      };
    }
    return {
      kind: 'engine-missing',
      title: `${context.engineLabel} is not available`,
      summary: `${context.engineLabel} is not installed or cannot run in this version of QIR, so nothing was sent. Pick another engine in the sidebar's runtime menu, then Retry.`,
    };
  }
  if (BUDGET.test(failure)) {
    return { kind: 'budget', title: 'The monthly AI budget is used up', summary: failure.trim() };
  }
  if (LOCAL_ENGINE_DOWN.test(failure)) {
    return {
      kind: 'local-engine-down',
      title: 'The local engine is not running',
      summary: 'QIR could not reach Ollama on this computer, so nothing was sent. Start Ollama (or add a cloud API key so QIR can answer from the cloud), then Retry.',
    };
  }
  const api = API_FAILED.exec(failure.trim());
  if (!api) return null;
  const reason = (api[1] ?? '').trim();
  const http = HTTP_STATUS.exec(reason);
  if (http) {
    const status = Number(http[1]);
    const said = (http[2] ?? '').trim() || 'no explanation';
    if (status === 401 || status === 403) {
      return {
        kind: 'authentication',
        title: `The AI provider refused the API key (HTTP ${status})`,
        summary: `It answered “${said}”. Save a valid API key for the provider, then Retry.`,
      };
    }
    if (status === 429) {
      return {
        kind: 'rate-limit',
        title: 'The AI provider is limiting requests (HTTP 429)',
        summary: `It answered “${said}”. Wait for the provider limit to reset, then Retry.`,
      };
    }
    return {
      kind: 'provider-status',
      title: `The AI provider answered with an error (HTTP ${status})`,
      summary: `It answered “${said}”. ${statusRemedy(status)}`,
    };
  }
  const transfer = TRANSFER_FAILURES.find((entry) => entry.test.test(reason));
  if (transfer) {
    return {
      kind: 'network',
      title: 'QIR could not reach the AI provider',
      summary: `${transfer.cause} Check the internet connection and the provider address, then Retry.`,
    };
  }
  return null;
}

interface Rule {
  kind: FailureKind;
  test: RegExp;
  title: (label: string) => string;
  summary: (label: string) => string;
}

const RULES: Rule[] = [
  {
    kind: 'permission',
    test: /trusted director|permission|access denied|not allowed|forbidden/,
    title: () => 'Workspace permission is needed',
    summary: (label) => `${label} could not use this workspace with its current permissions.`,
  },
  {
    kind: 'authentication',
    test: /\b401\b|\b403\b|unauthori[sz]ed|invalid api key|sign in|authenticat|credential/,
    title: (label) => `${label} needs you to sign in`,
    summary: () => 'QIR could not authenticate the selected engine. Your prompt and workspace are still here.',
  },
  {
    kind: 'rate-limit',
    test: /\b429\b|rate limit|quota|usage limit|too many requests/,
    title: () => 'This engine has reached a usage limit',
    summary: () => 'Wait for the provider limit to reset, retry, or continue with the local engine.',
  },
  {
    kind: 'model',
    test: /model[^.]{0,40}(not found|unavailable|unsupported)|unknown model|isn't available|invalid model/,
    title: () => 'The selected model is unavailable',
    summary: () => 'Choose another model available to this account, then retry the preserved request.',
  },
  {
    kind: 'network',
    test: /connection|network|timeout|timed out|fetch|offline|dns|socket/,
    title: () => 'QIR could not reach the AI service',
    summary: () => 'Check the connection, retry, or continue privately with the local engine.',
  },
  {
    kind: 'cli',
    test: /\bcli\b|command|executable|spawn|filename or extension|process exited|stderr/,
    title: (label) => `${label} could not start`,
    summary: () => 'The installed command-line engine needs attention before it can answer.',
  },
];

export function classifyFailure(failure: string, context: FailureContext): FailureReport {
  const base = {
    requestMessageId: context.requestMessageId,
    engine: context.engine,
    engineLabel: context.engineLabel,
    model: context.model,
    mode: context.mode,
    progress: context.progress,
  };
  if (context.missingBridge) {
    return {
      ...base,
      kind: 'preview',
      title: 'Not available in the browser preview',
      summary: 'Chat needs the installed QIR desktop app; the browser preview cannot run an engine.',
      diagnostics: safeDiagnostics(failure),
    };
  }
  const diagnostics = safeDiagnostics(failure);
  const fixed = readFixedForm(failure, context);
  if (fixed) return { ...base, ...fixed, summary: fixed.summary, diagnostics };
  const lower = failure.toLowerCase();
  for (const rule of RULES) {
    if (rule.test.test(lower)) {
      return { ...base, kind: rule.kind, title: rule.title(context.engineLabel), summary: rule.summary(context.engineLabel), diagnostics };
    }
  }
  return {
    ...base,
    kind: 'unknown',
    title: 'QIR couldn’t finish this response',
    summary: 'The request stopped before QIR produced a complete answer.',
    diagnostics,
  };
}

/** The lines "Copy safe diagnostics" puts on the clipboard. */
export function diagnosticsText(report: FailureReport, createdAt: string): string {
  return [
    'QIR chat failure report',
    `Category: ${report.kind}`,
    `Engine: ${report.engine}`,
    `Model: ${report.model || 'Automatic'}`,
    `Send mode: ${report.mode}`,
    `Progress: ${report.progress}`,
    `Time: ${createdAt}`,
    `Details: ${report.diagnostics}`,
  ].join('\n');
}

export interface StopAnswer {
  endedRun?: boolean;
  stoppedTools?: string[];
  mayStillFinish?: string[];
  refusedOtherCli?: boolean;
}

function toolName(name: string): string {
  return `\`${name.replace(/[^A-Za-z0-9_.:-]/g, '?').slice(0, 64)}\``;
}

/** What a stop reports beside "*— stopped*": tools that were cut off or may still finish. */
export function stopNotes(answer: StopAnswer | null | undefined): string {
  if (!answer) return '';
  const parts: string[] = [];
  const still = answer.mayStillFinish ?? [];
  if (still.length === 1) parts.push(`Stopped. One action was already running and may still finish: ${still.map(toolName).join(', ')}`);
  else if (still.length > 1) parts.push(`Stopped. ${still.length} actions were already running and may still finish: ${still.map(toolName).join(', ')}`);
  const stopped = answer.stoppedTools ?? [];
  if (stopped.length > 0) parts.push(`Stopped while running: ${stopped.map(toolName).join(', ')} (anything it had already handed to another app may continue)`);
  if (answer.refusedOtherCli) parts.push('Another CLI run waiting on approval was refused too (QIR could not tell whose request it was).');
  return parts.join('\n\n');
}
