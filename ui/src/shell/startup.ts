// The frame's start-up: runs once, after the first render, in the order the views rely on.
import { useEffect } from 'react';
import { useAccountStore } from '../stores/account';
import { useAdminStore } from '../stores/admin';
import { useClientStore } from '../stores/clients';
import { useDocumentStore } from '../stores/documents';
import { useInsightStore } from '../stores/insights';
import { useSiteStore } from '../stores/sites';
import { useLocalEngineStore } from '../stores/localEngine';
import { usePreferencesStore } from '../stores/preferences';
import { useSyncStore } from '../stores/sync';
import { chatStore, startChatStores } from '../stores/live';
import { useToastStore } from '../stores/toasts';
import { isDesktopShell, isUnbuilt } from '../platform/bridge';
import { afterFirstPaint, reportUncaughtErrors, startAfterFirstPaint, watchNotices } from '../platform/startup';

const ENGINE_POLL_MS = 30_000;

let firstScreen: Promise<unknown> | null = null;

/**
 * Reads what the first screen is drawn from, once per page: the account, the preferences and the
 * chats. Boot starts it before the first render (the entry has already sent these calls), so that
 * render can show the screen itself instead of a spinner that three more renders replace.
 */
export function loadFirstScreen(): Promise<unknown> {
  firstScreen ??= Promise.allSettled([useAccountStore.getState().checkAuth(), usePreferencesStore.getState().loadAll(), chatStore.getState().loadChats()]);
  return firstScreen;
}

/** Fetches the clients and makes one of them active (the current one when still listed, else the first). */
async function loadClients(): Promise<void> {
  const clients = useClientStore.getState();
  await clients.fetchClients();
  const { clients: list, activeClientId, activeClientSummary } = useClientStore.getState();
  if (activeClientSummary !== null || list.length === 0) return;
  const chosen = list.find((client) => client.id === activeClientId) ?? list[0];
  if (chosen) await useClientStore.getState().setActiveClient(chosen.id);
}

export function useStartup(): void {
  useEffect(() => {
    // What the first screen needs comes first; the rest waits for the first paint, so the
    // composer does not wait behind calls that show nothing on it.
    void loadFirstScreen();
    startChatStores();
    let poll: ReturnType<typeof setInterval> | undefined;
    const later = afterFirstPaint(() => {
      void useLocalEngineStore.getState().fetchStatus();
      poll = setInterval(() => {
        if (isUnbuilt('get_ollama_status')) clearInterval(poll);
        else void useLocalEngineStore.getState().fetchStatus();
      }, ENGINE_POLL_MS);
      void useAdminStore.getState().checkAdmin();
      void useSyncStore.getState().fetchSyncStatus();
      void useDocumentStore.getState().detectApps();
    });

    const stops: (() => void)[] = [later, () => clearInterval(poll)];
    if (isDesktopShell()) {
      stops.push(
        // A start of the local engine (the gate's, or set-up's) shows at once, not at the next poll.
        useLocalEngineStore.getState().followStatus(),
        useSyncStore.getState().startListening(() => {
          void (async () => {
            await useClientStore.getState().fetchClients();
            const { clients, activeClientId } = useClientStore.getState();
            const first = clients[0];
            if (activeClientId !== null && !clients.some((client) => client.id === activeClientId) && first) {
              await useClientStore.getState().setActiveClient(first.id);
            } else {
              await useClientStore.getState().fetchClientSummary();
            }
            await useInsightStore.getState().fetchInsights();
          })();
        }),
        useAccountStore.getState().followSessionExpiry(),
        startAfterFirstPaint(() => watchNotices((toast) => void useToastStore.getState().addToast(toast))),
      );
    }
    stops.push(reportUncaughtErrors());
    return () => {
      for (const stop of stops) stop();
    };
  }, []);

  // The local engine's selected model is the truth for the "ollama" preference.
  useEffect(
    () =>
      useLocalEngineStore.subscribe((state) => {
        const selected = state.status?.selected_model;
        const preferences = usePreferencesStore.getState();
        if (selected && preferences.loaded && preferences.engineModels.ollama !== selected) preferences.setEngineModel('ollama', selected);
      }),
    [],
  );

  // The active client's record drives the sites; the server list says which are connected.
  useEffect(() => {
    const stopClients = useClientStore.subscribe((state, previous) => {
      const client = state.activeClientSummary?.client ?? null;
      if (client === (previous.activeClientSummary?.client ?? null)) return;
      if (client) void useSiteStore.getState().deriveSites(client);
      else useSiteStore.getState().clearSites();
    });
    const stopServers = usePreferencesStore.subscribe((state, previous) => {
      if (state.mcpServers !== previous.mcpServers || (state.loaded && !previous.loaded)) {
        useSiteStore.getState().refreshConnected(state.mcpServers);
      }
    });
    // Loaded before the first render (boot waits for the first screen's reads), or later above.
    const preferences = usePreferencesStore.getState();
    if (preferences.loaded) useSiteStore.getState().refreshConnected(preferences.mcpServers);
    return () => {
      stopClients();
      stopServers();
    };
  }, []);

  // Signed in: the clients, and the active client's summary and feed. Signed in already when
  // the account's read answered before the first render (boot waits for it), or later below.
  useEffect(() => {
    const already = useAccountStore.getState().authState.authenticated ? afterFirstPaint(() => void loadClients()) : () => undefined;
    const stop = useAccountStore.subscribe((state, previous) => {
      if (state.authState.authenticated && !previous.authState.authenticated) void loadClients();
    });
    return () => {
      already();
      stop();
    };
  }, []);
}
