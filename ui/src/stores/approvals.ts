// Tool calls waiting for the user's consent: the queue above the composer, the decision sent
// back to the back end, and the per-conversation log that shows where a request stands.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { categorize, describeAction, type ApprovalCategory, type Input } from '../lib/approvalText';
import { nowIso } from '../lib/ids';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';

export const OWNER_CHECKED_TOOLS = new Set([
  'grant_folder_write_access',
  'google_ads_create_campaign',
  'google_ads_create_ad_group',
  'google_ads_create_responsive_search_ad',
  'google_ads_add_keywords',
  'google_ads_add_negative_keywords',
  'google_ads_pause_campaign',
  'submit_sitemap',
  'analytics_report',
  'analytics_properties',
  'search_console_performance',
  'search_console_sites',
  'list_sitemaps',
  'business_profile_locations',
  'tag_manager_containers',
  'kestrum_intake_run',
  'kestrum_run_ticket',
  'kestrum_ship',
  'kestrum_done',
]);

export interface ApprovalRequest {
  id: string;
  conversationId: string;
  toolName: string;
  serverId: string;
  serverName: string;
  input: Input;
  /** The back end sent a preview: the input was too large to show in full. */
  inputCut: boolean;
  description: string;
  category: ApprovalCategory;
  status: string;
  createdAt: string;
  adversarialAnalysis: unknown;
  riskLevel: string;
  needsVoiceAuth: boolean;
  siteDomain: string;
  approveOnPhone: boolean;
  result?: string;
}

export interface TaskLogEntry {
  id: string;
  description: string;
  status: string;
}

export interface ApprovalDeps extends BridgeDeps {
  /** The plain device-check word ("Touch ID", "Windows sign-in", ...). */
  deviceCheck: () => string;
}

export interface ApprovalState {
  pending: ApprovalRequest[];
  history: ApprovalRequest[];
  taskLog: Record<string, TaskLogEntry[]>;
  approve: (id: string) => Promise<boolean>;
  approveAll: () => Promise<void>;
  reject: (id: string) => Promise<void>;
  rejectAll: () => Promise<void>;
  clearHistory: () => void;
  initEvents: () => Unlisten;
}

export type ApprovalStore = StoreApi<ApprovalState>;

const HISTORY_LIMIT = 50;
const LOG_LIMIT = 50;

export const RELAY_REFUSALS: Record<string, string> = {
  not_encrypted: 'A message from your phone was refused because it was not end-to-end encrypted. Update QIR Mobile on your phone, then try again.',
  no_key: 'A message from your phone was refused: this computer has no relay encryption key yet. QIR is fetching it; check your connection, then try again from your phone.',
  no_session: 'A message from your phone was refused: it was encrypted for a pairing this computer no longer has. Pair your phone again from QIR Mobile → Settings.',
  bad_version: 'A message from your phone was refused because it was not in the end-to-end format this computer expects. Update QIR Mobile, then try again.',
  replayed: 'A message from your phone was refused because it had already been received (a replay). Nothing in it was acted on.',
  legacy_refused: 'A message from your phone was refused because it used the old server-keyed encryption, which is switched off. Update QIR Mobile and pair it again.',
  bad_pop: 'A pairing request was refused because its keys were not signed by the phone that sent them. Start pairing again on your phone.',
  bad_reveal: 'A pairing request was refused because the phone did not finish it the way it started (its pairing nonce did not match). Start pairing again on your phone.',
  bad_confirm: "A pairing confirmation was refused because it did not match this computer's pairing code. Start pairing again on your phone.",
};
const RELAY_OTHER =
  'A message from your phone could not be decrypted, so it was refused. QIR refreshes the encryption key automatically; try again from your phone in a minute, and reopen QIR Mobile if it keeps happening.';

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export function createApprovalStore(deps: ApprovalDeps): ApprovalStore {
  let listening: Unlisten | null = null;

  return createStore<ApprovalState>()((set, get) => {
    function setLogStatus(id: string, status: string): void {
      set((state) => {
        const taskLog: Record<string, TaskLogEntry[]> = {};
        for (const [conversation, entries] of Object.entries(state.taskLog)) {
          taskLog[conversation] = entries.map((e) => (e.id === id ? { ...e, status } : e));
        }
        return { taskLog };
      });
    }

    function setStatus(id: string, status: string): void {
      set((state) => ({ pending: state.pending.map((r) => (r.id === id ? { ...r, status } : r)) }));
    }

    function finish(id: string, status: string, logStatus: string, result?: string): void {
      const request = get().pending.find((r) => r.id === id);
      if (!request) return;
      const done: ApprovalRequest = { ...request, status, ...(result === undefined ? {} : { result }) };
      set((state) => ({
        pending: state.pending.filter((r) => r.id !== id),
        history: [done, ...state.history].slice(0, HISTORY_LIMIT),
      }));
      setLogStatus(id, logStatus);
    }

    async function approveOne(id: string): Promise<string | null> {
      const request = get().pending.find((r) => r.id === id);
      if (!request) return null;
      let authToken: string | undefined;
      try {
        if (OWNER_CHECKED_TOOLS.has(request.toolName)) {
          const answer = await deps.invoke<unknown>('local_auth_verify', { reason: `authorize "${request.toolName}"`, tool: request.toolName });
          authToken = typeof answer === 'string' ? answer : text((answer as Record<string, unknown> | null)?.token);
        }
      } catch (error) {
        return errorMessage(error);
      }
      setStatus(id, 'approved');
      setLogStatus(id, 'approved');
      try {
        await deps.invoke('approve_action', authToken === undefined ? { actionId: id } : { actionId: id, authToken });
        return null;
      } catch (error) {
        setStatus(id, 'pending');
        setLogStatus(id, 'waiting');
        return errorMessage(error);
      }
    }

    return {
      pending: [],
      history: [],
      taskLog: {},

      approve: async (id) => {
        const failure = await approveOne(id);
        if (failure !== null) {
          deps.toast({ message: `Approval failed: ${failure}`, type: 'error' });
          return false;
        }
        return true;
      },

      approveAll: async () => {
        let failed = 0;
        for (const request of [...get().pending]) {
          if (request.status !== 'pending' || request.approveOnPhone) continue;
          if ((await approveOne(request.id)) !== null) failed += 1;
        }
        if (failed > 0) deps.toast({ message: `${failed} ${failed === 1 ? 'approval' : 'approvals'} failed — the actions are still waiting.`, type: 'error' });
      },

      reject: async (id) => {
        await deps.invoke('reject_action', { actionId: id }).catch(() => undefined);
        finish(id, 'rejected', 'denied');
      },

      rejectAll: async () => {
        const all = [...get().pending];
        await Promise.all(all.map((r) => deps.invoke('reject_action', { actionId: r.id }).catch(() => undefined)));
        for (const request of all) finish(request.id, 'rejected', 'denied');
      },

      clearHistory: () => set({ history: [] }),

      initEvents: () => {
        if (listening) return listening;
        if (!deps.inShell()) return () => undefined;
        const offs: Unlisten[] = [];
        const on = (event: string, handler: (payload: Record<string, unknown>) => void) =>
          offs.push(deps.listen(event, (p) => handler(typeof p === 'object' && p !== null ? (p as Record<string, unknown>) : {})));

        on('approval-requested', (p) => {
          const id = text(p.id);
          if (id === '' || get().pending.some((r) => r.id === id)) return;
          const toolName = text(p.tool_name);
          const input = typeof p.input === 'object' && p.input !== null ? (p.input as Input) : {};
          const siteDomain = text(p.site_domain);
          const description = describeAction(toolName, input, siteDomain);
          const request: ApprovalRequest = {
            id,
            conversationId: text(p.conversation_id),
            toolName,
            serverId: text(p.server_id),
            serverName: text(p.server_name),
            input,
            inputCut: p.input_truncated === true,
            description,
            category: categorize(toolName, description),
            status: 'pending',
            createdAt: nowIso(),
            adversarialAnalysis: p.adversarial_analysis ?? null,
            riskLevel: text(p.risk_level),
            needsVoiceAuth: p.needs_voice_auth === true,
            siteDomain,
            approveOnPhone: p.approve_on_phone === true,
          };
          set((state) => {
            const log = state.taskLog[request.conversationId] ?? [];
            const entries = log.some((e) => e.id === id) ? log : [...log, { id, description, status: 'waiting' }].slice(-LOG_LIMIT);
            return { pending: [...state.pending, request], taskLog: { ...state.taskLog, [request.conversationId]: entries } };
          });
        });

        on('approval-expired', (p) => {
          const id = text(p.id);
          const reason = text(p.reason) || 'expired';
          const request = get().pending.find((r) => r.id === id);
          if (!request) return;
          finish(id, reason, reason);
          deps.toast({
            message:
              reason === 'expired'
                ? `Approval for "${request.description}" expired, so it was not performed.`
                : `"${request.description}" was cancelled because its run stopped. It was not performed.`,
            type: 'warning',
          });
        });

        on('approval-desktop-required', (p) => {
          const request = get().pending.find((r) => r.id === text(p.id));
          const name = request?.description ?? text(p.tool_name);
          const reason = text(p.reason);
          deps.toast({
            message:
              reason !== '' && reason !== 'missing'
                ? `Your phone's approval of "${name}" was not accepted (${reason.replace(/_/g, ' ')}). Approve it here to run it.`
                : `Your phone approved "${name}", but it needs ${deps.deviceCheck()} on this computer or Face ID from a paired phone. Approve it here to run it.`,
            type: 'warning',
          });
        });

        on('relay-refused', (p) => deps.toast({ message: RELAY_REFUSALS[text(p.reason)] ?? RELAY_OTHER, type: 'warning' }));

        on('approval-executed', (p) => {
          const failed = p.is_error === true;
          const result = typeof p.result === 'string' ? p.result : JSON.stringify(p.result ?? '');
          finish(text(p.id), failed ? 'failed' : 'executed', failed ? 'failed' : 'done', result);
        });

        on('chat-tool-result', (p) => {
          const request = get().pending.find(
            (r) => r.conversationId === text(p.conversation_id) && r.toolName === text(p.tool_name) && r.status === 'approved',
          );
          if (!request) return;
          const failed = p.is_error === true;
          const result = typeof p.result === 'string' ? p.result : JSON.stringify(p.result ?? '');
          finish(request.id, failed ? 'failed' : 'executed', failed ? 'failed' : 'done', result);
        });

        listening = () => {
          for (const off of offs) off();
          listening = null;
        };
        return listening;
      },
    };
  });
}

export interface ApprovalPosition {
  ordinal: number;
  earlier: TaskLogEntry[];
  otherPending: ApprovalRequest[];
}

export function approvalPosition(state: Pick<ApprovalState, 'pending' | 'taskLog'>, request: ApprovalRequest): ApprovalPosition {
  const log = state.taskLog[request.conversationId] ?? [];
  const index = log.findIndex((e) => e.id === request.id);
  return {
    ordinal: index < 0 ? log.length + 1 : index + 1,
    earlier: index < 0 ? log : log.slice(0, index),
    otherPending: state.pending.filter((r) => r.conversationId !== request.conversationId && r.status === 'pending'),
  };
}
