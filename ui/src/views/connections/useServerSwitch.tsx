// Switching one MCP server on or off, as every Connections tab does it: missing credentials are
// asked for first, the switch races a 45-second timer, and the outcome is one toast (with Undo
// on success). The credential prompt it may open is part of what it renders.
import { useState, type ReactNode } from 'react';
import { classifyFailure, healthText } from '../../lib/connectionHealth';
import { failureState, missingKeys } from '../../lib/mcpServers';
import type { McpServerEntry } from '../../lib/preferencesRecord';
import { refusalText } from '../../platform/preview';
import { mcpServerStore } from '../../stores/liveOnDemand';
import { usePreferencesStore, type ToggleResult } from '../../stores/preferences';
import { toast, useToastStore } from '../../stores/toasts';
import { CredentialPrompt } from './CredentialPrompt';

/** How long a switch waits for the server before it reports a timeout (the server may still come up). */
export const SWITCH_TIMEOUT_MS = 45_000;
const TIMED_OUT = 'timed out waiting for the server to start';

/** Races the store's switch against the timeout; the switch itself goes on either way. */
async function raceSwitch(id: string, previous: boolean): Promise<ToggleResult & { timedOut?: boolean }> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<ToggleResult & { timedOut: boolean }>((resolve) => {
    timer = setTimeout(() => resolve({ ok: false, previous, error: TIMED_OUT, timedOut: true }), SWITCH_TIMEOUT_MS);
  });
  try {
    return await Promise.race([usePreferencesStore.getState().toggleMcp(id), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** The stored secure keys of a server, or null when the check failed. */
export async function readStoredKeys(server: McpServerEntry): Promise<string[] | null> {
  if (server.secureKeys.length === 0) return [];
  try {
    return await mcpServerStore.getState().storedKeys(server.id, server.secureKeys);
  } catch {
    return null;
  }
}

export interface ServerSwitch {
  /** The servers whose switch is running. */
  busy: ReadonlySet<string>;
  switchServer: (server: McpServerEntry, checkKeys?: boolean) => Promise<void>;
  /** The credential prompt, while one is open. */
  prompt: ReactNode;
}

export function useServerSwitch(onStoredKeys?: (id: string, keys: string[]) => void): ServerSwitch {
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [asking, setAsking] = useState<{ server: McpServerEntry; keys: string[] } | null>(null);

  const mark = (id: string, on: boolean) =>
    setBusy((current) => {
      const next = new Set(current);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  async function switchServer(server: McpServerEntry, checkKeys = true): Promise<void> {
    const turningOn = !server.enabled;
    if (turningOn && checkKeys && server.secureKeys.length > 0) {
      const keys = await readStoredKeys(server);
      if (keys !== null) onStoredKeys?.(server.id, keys);
      // A failed check is no reason to stop: the back end reports a missing key itself.
      const missing = keys === null ? [] : missingKeys(server, keys);
      if (missing.length > 0) {
        setAsking({ server, keys: missing });
        return;
      }
    }
    mark(server.id, true);
    const result = await raceSwitch(server.id, server.enabled);
    mark(server.id, false);
    if (result.notSaved) {
      toast(`${server.name} was not turned ${turningOn ? 'on' : 'off'}. ${result.error ?? ''}`.trim(), 'error', 8000);
      return;
    }
    if (!result.ok) {
      const detail = result.error ?? '';
      const state = result.timedOut ? 'timeout' : result.code ? failureState(result.code, detail) : classifyFailure(detail);
      toast(`Couldn't ${turningOn ? 'enable' : 'disable'} ${server.name} — ${healthText(state, detail)}`, 'error', 8000);
      return;
    }
    useToastStore.getState().addToast({
      message: `${server.name} ${turningOn ? 'enabled' : 'disabled'}.`,
      type: 'success',
      duration: 6000,
      action: {
        label: 'Undo',
        onClick: () => {
          const now = usePreferencesStore.getState().mcpServers.find((entry) => entry.id === server.id);
          if (now && now.enabled === turningOn) void switchServer(now, false);
        },
      },
    });
  }

  const prompt = asking ? (
    <CredentialPrompt
      server={asking.server}
      keys={asking.keys}
      onCancel={() => setAsking(null)}
      onStored={() => {
        const server = asking.server;
        setAsking(null);
        const now = usePreferencesStore.getState().mcpServers.find((entry) => entry.id === server.id) ?? server;
        void switchServer(now, false);
      }}
      storeKey={async (key, value) => {
        try {
          await mcpServerStore.getState().storeCredential(asking.server.id, key, value);
          return null;
        } catch (error) {
          return refusalText(error);
        }
      }}
    />
  ) : null;

  return { busy, switchServer, prompt };
}
