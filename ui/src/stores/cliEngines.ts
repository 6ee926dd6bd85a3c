// The coding-agent command-line tools: which are found, whether each is signed in, and their
// install, sign-in and sign-out. It keeps no data of its own: the settings section reads the
// rows again whenever the window regains focus, since installs and sign-ins finish outside QIR.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { cliStatusList, signInActionsOf, type CliToolStatus, type SignInActions } from '../lib/engineTab';

export interface CliActionResult {
  success: boolean;
  message: string;
  docs_url: string | null;
}

export interface CliTool {
  status: CliToolStatus;
  /** Null when the tool cannot tell (or was not asked: it is not installed). */
  signedIn: boolean | null;
  actions: SignInActions | null;
}

export interface CliEngineState {
  /** The engines found on this computer, by id. */
  available: () => Promise<string[]>;
  tools: () => Promise<CliTool[]>;
  /** Whether Claude Code is installed and signed in; unknown (or not built here) counts as no. */
  claudeReady: () => Promise<boolean>;
  install: (id: string) => Promise<CliActionResult>;
  /** Opens the sign-in in a terminal; answers the command it runs there. */
  login: (id: string) => Promise<string>;
  /** Answers the tool's own words. */
  logout: (id: string) => Promise<string>;
}

export type CliEngineStore = StoreApi<CliEngineState>;

function resultOf(value: unknown): CliActionResult {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  return {
    success: record.success === true,
    message: typeof record.message === 'string' ? record.message : '',
    docs_url: typeof record.docs_url === 'string' && record.docs_url !== '' ? record.docs_url : null,
  };
}

const textOrEmpty = (value: unknown): string => (typeof value === 'string' ? value : '');

export function createCliEngineStore(deps: Pick<BridgeDeps, 'invoke' | 'isUnbuilt'>): CliEngineStore {
  const signedIn = (id: string) => deps.invoke<unknown>('cli_auth_status', { id });
  return createStore<CliEngineState>()(() => ({
    available: async () => {
      const ids = await deps.invoke<unknown>('available_cli_engines');
      return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === 'string') : [];
    },
    tools: async () => {
      const statuses = cliStatusList(await deps.invoke<unknown>('cli_status_all'));
      return Promise.all(
        statuses.map(async (status): Promise<CliTool> => {
          if (!status.installed) return { status, signedIn: null, actions: null };
          const [known, actions] = await Promise.all([
            signedIn(status.id).then(
              (value) => (value === true ? true : value === false ? false : null),
              () => null,
            ),
            deps.invoke<unknown>('cli_auth_actions', { id: status.id }).then(signInActionsOf, () => null),
          ]);
          return { status, signedIn: known, actions };
        }),
      );
    },
    claudeReady: async () => {
      if (deps.isUnbuilt('available_cli_engines') || deps.isUnbuilt('cli_auth_status')) return false;
      try {
        const engines = await deps.invoke<unknown>('available_cli_engines');
        if (!Array.isArray(engines) || !engines.includes('claude')) return false;
        return (await signedIn('claude')) === true;
      } catch {
        return false;
      }
    },
    install: async (id) => resultOf(await deps.invoke<unknown>('cli_install', { id })),
    login: async (id) => textOrEmpty(await deps.invoke<unknown>('cli_login', { id })),
    logout: async (id) => textOrEmpty(await deps.invoke<unknown>('cli_logout', { id })),
  }));
}
