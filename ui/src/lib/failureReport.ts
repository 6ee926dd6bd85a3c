// Turns the failure of a chat command into a report the user can act on. The diagnostics are
// kept for "Copy safe diagnostics", so they are scrubbed of keys, tokens and user folders first.

export type FailureKind = 'preview' | 'permission' | 'authentication' | 'rate-limit' | 'model' | 'network' | 'cli' | 'unknown';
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
