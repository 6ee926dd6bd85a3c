// Watched sources of the market radar and the alerts their changes raised; the dashboard's
// Business Radar panel and the settings' radar sources read it.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Unlisten } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import { failedRead, IDLE, LOADING, READY, type ReadState } from './readState';

export interface RadarSource {
  id: string;
  sourceType: string;
  name: string;
  url: string;
  configJson: string;
  checkIntervalHours: number;
  lastChecked: string | null;
  lastContentHash: string | null;
  enabled: boolean;
  createdAt: string;
}

export interface RadarAlert {
  id: string;
  sourceId: string;
  alertType: string;
  severity: string;
  title: string;
  description: string;
  relevanceScore: number | null;
  rawChange: string;
  acknowledged: boolean;
  createdAt: string;
}

export interface RadarSnapshot {
  id: string;
  sourceId: string;
  timestamp: string;
  contentHash: string;
  contentSummary: string;
  rawData: string;
  diffFromPrev: string;
}

export interface RadarState {
  sources: RadarSource[];
  alerts: RadarAlert[];
  isLoading: boolean;
  sourcesRead: ReadState;
  alertsRead: ReadState;
  fetchSources: () => Promise<void>;
  fetchAlerts: (unacknowledgedOnly?: boolean) => Promise<void>;
  addSource: (type: string, name: string, url: string, config: string, interval: number) => Promise<RadarSource>;
  removeSource: (id: string) => Promise<void>;
  updateSource: (id: string, patch: { enabled?: boolean; interval?: number; config?: string }) => Promise<void>;
  acknowledgeAlert: (id: string) => Promise<void>;
  checkNow: (id: string) => Promise<RadarAlert[]>;
  getSnapshots: (id: string, limit?: number) => Promise<RadarSnapshot[]>;
  initEvents: () => Unlisten;
}

type Row = Record<string, unknown>;
const row = (value: unknown): Row => (typeof value === 'object' && value !== null ? (value as Row) : {});
const str = (value: unknown): string => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');
const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

export function mapSource(value: unknown): RadarSource {
  const r = row(value);
  return {
    id: str(r.id),
    sourceType: str(r.source_type),
    name: str(r.name),
    url: str(r.url),
    configJson: str(r.config_json),
    checkIntervalHours: num(r.check_interval_hours) ?? 0,
    lastChecked: str(r.last_checked) || null,
    lastContentHash: str(r.last_content_hash) || null,
    enabled: r.enabled === true || r.enabled === 1,
    createdAt: str(r.created_at),
  };
}

export function mapAlert(value: unknown): RadarAlert {
  const r = row(value);
  return {
    id: str(r.id),
    sourceId: str(r.source_id),
    alertType: str(r.alert_type),
    severity: str(r.severity) || 'info',
    title: str(r.title),
    description: str(r.description),
    relevanceScore: num(r.relevance_score),
    rawChange: str(r.raw_change),
    acknowledged: r.acknowledged === true || r.acknowledged === 1,
    createdAt: str(r.created_at),
  };
}

function mapSnapshot(value: unknown): RadarSnapshot {
  const r = row(value);
  return {
    id: str(r.id),
    sourceId: str(r.source_id),
    timestamp: str(r.timestamp),
    contentHash: str(r.content_hash),
    contentSummary: str(r.content_summary),
    rawData: str(r.raw_data),
    diffFromPrev: str(r.diff_from_prev),
  };
}

export function createRadarStore(deps: Pick<BridgeDeps, 'invoke' | 'listen' | 'inShell'>): StoreApi<RadarState> {
  let listening: Unlisten | null = null;
  return createStore<RadarState>()((set, get) => ({
    sources: [],
    alerts: [],
    isLoading: false,
    sourcesRead: IDLE,
    alertsRead: IDLE,

    fetchSources: async () => {
      set({ isLoading: true, sourcesRead: LOADING });
      try {
        set({ sources: list(await deps.invoke('radar_list_sources')).map(mapSource), sourcesRead: READY });
      } catch (error) {
        set({ sourcesRead: failedRead(error) });
      } finally {
        set({ isLoading: false });
      }
    },

    fetchAlerts: async (unacknowledgedOnly = false) => {
      set({ alertsRead: get().alertsRead.status === 'ready' ? READY : LOADING });
      try {
        set({ alerts: list(await deps.invoke('radar_get_alerts', { unacknowledgedOnly, limit: 50 })).map(mapAlert), alertsRead: READY });
      } catch (error) {
        set({ alertsRead: failedRead(error) });
      }
    },

    addSource: async (type, name, url, config, interval) => {
      const source = mapSource(await deps.invoke('radar_add_source', { sourceType: type, name, url, config, interval }));
      set({ sources: [source, ...get().sources] });
      return source;
    },

    removeSource: async (id) => {
      await deps.invoke('radar_remove_source', { sourceId: id });
      set({ sources: get().sources.filter((s) => s.id !== id) });
    },

    updateSource: async (id, patch) => {
      await deps.invoke('radar_update_source', { sourceId: id, ...patch });
      set({
        sources: get().sources.map((s) =>
          s.id !== id
            ? s
            : {
                ...s,
                ...(patch.enabled !== undefined ? { enabled: patch.enabled } : {}),
                ...(patch.interval !== undefined ? { checkIntervalHours: patch.interval } : {}),
                ...(patch.config !== undefined ? { configJson: patch.config } : {}),
              },
        ),
      });
    },

    acknowledgeAlert: async (id) => {
      await deps.invoke('radar_acknowledge_alert', { alertId: id });
      set({ alerts: get().alerts.map((a) => (a.id === id ? { ...a, acknowledged: true } : a)) });
    },

    checkNow: async (id) => list(await deps.invoke('radar_check_now', { sourceId: id })).map(mapAlert),

    getSnapshots: async (id, limit = 10) => list(await deps.invoke('radar_get_snapshots', { sourceId: id, limit })).map(mapSnapshot),

    initEvents: () => {
      if (listening) return listening;
      if (!deps.inShell()) return () => undefined;
      const off = deps.listen('radar-alert', (payload) => set({ alerts: [mapAlert(payload), ...get().alerts] }));
      listening = () => {
        off();
        listening = null;
      };
      return listening;
    },
  }));
}
