// The words for a connection's health, shared by every card that checks a service or a
// server: a state, what it means, how to recover, and its tone.
import { PLATFORM, type PlatformKind } from '../platform/platform';

export type HealthState =
  | 'idle'
  | 'pending'
  | 'success'
  | 'empty'
  | 'offline'
  | 'timeout'
  | 'unauthorized'
  | 'forbidden'
  | 'not-found'
  | 'rate-limited'
  | 'service-error'
  | 'read-only'
  | 'not-installed'
  | 'node-missing'
  | 'blocked'
  | 'missing-credentials'
  | 'package-missing'
  | 'broken-install'
  | 'needs-setup'
  | 'unavailable';

export type HealthTone = 'neutral' | 'good' | 'warn' | 'bad';

export interface HealthWords {
  label: string;
  explanation: string;
  recovery: string;
  tone: HealthTone;
}

const NODE_RECOVERY =
  'Reinstall QIR (it includes Node.js) or install Node.js LTS from nodejs.org, then press Retry.';

export const HEALTH: Readonly<Record<HealthState, HealthWords>> = {
  idle: { label: 'Not checked', explanation: "This hasn't been checked yet.", recovery: '', tone: 'neutral' },
  pending: { label: 'Checking…', explanation: 'Waiting for the service to answer.', recovery: '', tone: 'neutral' },
  success: { label: 'Healthy', explanation: 'The service answered normally.', recovery: '', tone: 'good' },
  empty: {
    label: 'Nothing here',
    explanation: 'The service answered, but there was nothing to show.',
    recovery: "Add something, or check you're looking at the right account.",
    tone: 'neutral',
  },
  offline: {
    label: 'Offline',
    explanation: "This computer couldn't reach the service.",
    recovery: 'Check your internet connection, then retry.',
    tone: 'warn',
  },
  timeout: {
    label: 'Timed out',
    explanation: 'The service took too long to answer.',
    recovery: 'Retry — if it keeps timing out, the service is likely struggling.',
    tone: 'warn',
  },
  unauthorized: {
    label: 'Sign-in needed',
    explanation: 'The service rejected the saved credentials.',
    recovery: 'Reconnect the account, then retry.',
    tone: 'bad',
  },
  forbidden: {
    label: 'Not permitted',
    explanation: "The account is signed in but isn't allowed to do this.",
    recovery: "Check the account's permissions or plan.",
    tone: 'bad',
  },
  'not-found': {
    label: 'Not found',
    explanation: 'What was requested no longer exists.',
    recovery: 'Refresh the list — it may have been removed elsewhere.',
    tone: 'warn',
  },
  'rate-limited': { label: 'Rate limited', explanation: 'The service is asking us to slow down.', recovery: 'Wait a moment, then retry.', tone: 'warn' },
  'service-error': {
    label: 'Service error',
    explanation: 'The service answered with an error.',
    recovery: 'Retry — if it persists, run Diagnostics.',
    tone: 'bad',
  },
  'read-only': { label: 'Read-only', explanation: "This can be viewed but not changed right now.", recovery: '', tone: 'neutral' },
  'not-installed': {
    label: 'Not installed',
    explanation: "QIR couldn't find the program this server runs.",
    recovery: 'Install it, or enter the full path to the binary.',
    tone: 'bad',
  },
  'node-missing': {
    label: 'Node.js is required',
    explanation: "QIR's built-in tools run on Node.js, and QIR couldn't find it on this computer.",
    recovery: NODE_RECOVERY,
    tone: 'bad',
  },
  blocked: {
    label: 'Blocked',
    explanation: "QIR won't launch that program as an MCP server.",
    recovery: 'Use a launcher like npx, node, deno or bun instead.',
    tone: 'bad',
  },
  'missing-credentials': {
    label: 'Needs a key',
    explanation: "This server needs a credential that hasn't been set yet.",
    recovery: "Add it under the server's settings, then retry.",
    tone: 'warn',
  },
  'package-missing': {
    label: 'Package not published',
    explanation: "The package this server installs from doesn't exist on npm.",
    recovery: "Switch it off — it can't start until it points at a package that exists.",
    tone: 'bad',
  },
  'broken-install': {
    label: 'Install is broken',
    explanation: "The installed package can't start — its files are incomplete or the published version is faulty.",
    recovery: 'Reinstall it, or clear the npx cache (npx clear-npx-cache) and retry.',
    tone: 'bad',
  },
  'needs-setup': {
    label: 'Needs setup',
    explanation: "The server is installed but hasn't been signed in to yet.",
    recovery: 'Run its one-time setup, then retry.',
    tone: 'warn',
  },
  unavailable: {
    label: 'Not available in this build',
    explanation: "This build of QIR can't run it.",
    recovery: '',
    tone: 'bad',
  },
};

// The Linux build ships no Node.js of its own: the servers run with the one on the PATH.
const LINUX_NODE_RECOVERY = 'Install Node.js 20.19 or later so that node and npx are on your PATH, then press Retry.';

/** The recovery hint of node-missing names the Windows package manager on Windows, and the PATH on Linux. */
export function healthWords(state: HealthState, platform: PlatformKind = PLATFORM): HealthWords {
  const words = HEALTH[state];
  if (state === 'node-missing' && platform === 'win') {
    return { ...words, recovery: `${NODE_RECOVERY} Or run: winget install OpenJS.NodeJS.LTS` };
  }
  if (state === 'node-missing' && platform === 'linux') return { ...words, recovery: LINUX_NODE_RECOVERY };
  return words;
}

const RULES: readonly (readonly [HealthState, readonly string[]])[] = [
  ['unauthorized', ['401', 'unauthorized', 'invalid_grant', 'not signed in', 'sign in', 'token expired', 'invalid api key']],
  ['forbidden', ['403', 'forbidden', 'permission denied', 'not allowed', 'access denied']],
  ['not-found', ['404', 'not found']],
  ['rate-limited', ['429', 'rate limit', 'too many requests']],
  ['timeout', ['timed out', 'timeout', 'deadline exceeded', 'etimedout']],
  ['service-error', ['no such file', 'enoent', 'command not found']],
  ['offline', ['offline', 'network', 'dns', 'econnrefused', 'enotfound', 'unreachable', 'failed to fetch', 'connection refused']],
  ['read-only', ['read only', 'read-only', 'not writable']],
];

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function hasWords(text: string, words: string): boolean {
  return new RegExp(`(^|[^a-z0-9_])${escapeRegExp(words)}($|[^a-z0-9_])`).test(text);
}

/** The state a failure text stands for (first match wins; words are matched whole). */
export function classifyFailure(failure: string): HealthState {
  const text = failure.toLowerCase();
  for (const [state, words] of RULES) {
    // "no such file" and "command not found" name a missing program, listed further down;
    // the bare "not found" rule must not swallow them.
    if (state === 'not-found' && (hasWords(text, 'no such file') || hasWords(text, 'command not found'))) continue;
    if (words.some((w) => hasWords(text, w))) return state;
  }
  return 'service-error';
}

/** The text under a health badge. */
export function healthText(state: HealthState, detail?: string, platform: PlatformKind = PLATFORM): string {
  const words = healthWords(state, platform);
  if (state === 'node-missing') return `${words.explanation} ${words.recovery}`;
  // The back end's sentence says what is missing and what to do: it is the whole text.
  if (state === 'unavailable' && (detail ?? '').trim() !== '') return (detail ?? '').trim();
  const parts = [words.explanation];
  if (words.recovery !== '') parts.push(words.recovery);
  const trimmed = (detail ?? '').trim().slice(0, 160);
  if (trimmed !== '') parts.push(`(${trimmed})`);
  return parts.join(' ');
}

/** The first line of a server's output that tells how to run it, cut to 140 characters. */
export function usageHint(output: string): string | null {
  for (const raw of output.split(/\r?\n/)) {
    const line = raw.trim();
    if (/^usage:/i.test(line) || /\brun\b.*\bwith\b\s*["'`]?auth["'`]?/i.test(line)) return line.slice(0, 140);
  }
  return null;
}
