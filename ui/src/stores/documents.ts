// Desktop applications found on this computer, and the documents QIR can generate.
import { create } from 'zustand';
import { errorText, invoke } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { toast } from './toasts';

export type DocumentFormat = 'html' | 'csv';

export interface DocumentTemplate {
  id: string;
  name: string;
  description: string;
  formats: DocumentFormat[];
}

export const DOCUMENT_TEMPLATES: readonly DocumentTemplate[] = [
  { id: 'client_report', name: 'Client Report', description: 'Full performance report with metrics, alerts, insights, and activity', formats: ['html'] },
  { id: 'metrics_summary', name: 'Metrics Summary', description: 'Current performance metrics across all products', formats: ['csv', 'html'] },
  { id: 'lead_export', name: 'Lead Export', description: 'All leads with contact info, status, scores, and values', formats: ['csv', 'html'] },
  { id: 'invoice', name: 'Invoice Template', description: 'Pre-filled invoice template with client details and product list', formats: ['html'] },
];

/** How each format is offered, and which application opens it by default. */
export const FORMAT_OFFERS: Readonly<Record<DocumentFormat, { label: string; app: string }>> = {
  html: { label: 'Open in Word / Browser', app: 'word' },
  csv: { label: 'Open in Excel / Numbers', app: 'excel' },
};

interface DocumentState {
  apps: unknown[];
  isLoading: boolean;
  /** The last detection's failure; an empty list after a failure says nothing of the computer. */
  detectError: string | null;
  detectApps: () => Promise<void>;
  generateDocument: (type: string, format: DocumentFormat, application?: string) => Promise<void>;
  openInApp: (path: string, appPath: string) => Promise<void>;
}

// Start-up and the Local Apps tab may each ask while the other's scan is on its way, and the
// bridge may answer them in either order: the list shows loading until every scan has
// answered, and the last answer is the list.
let scansOnTheirWay = 0;

export const useDocumentStore = create<DocumentState>()((set) => ({
  apps: [],
  isLoading: false,
  detectError: null,
  detectApps: async () => {
    scansOnTheirWay += 1;
    set({ isLoading: true });
    try {
      const answer = await invoke<unknown>('detect_apps');
      set({ apps: Array.isArray(answer) ? answer : [], detectError: null });
    } catch (error) {
      set({ apps: [], detectError: errorText(error) });
    } finally {
      scansOnTheirWay -= 1;
      if (scansOnTheirWay === 0) set({ isLoading: false });
    }
  },
  generateDocument: async (type, format, application) => {
    try {
      await invoke<unknown>('generate_document', { docType: type, format, openWith: application ?? '' });
      toast('Document created and opened', 'success');
    } catch (error) {
      toast(`Failed to generate: ${refusalText(error)}`, 'error');
    }
  },
  openInApp: async (path, appPath) => {
    try {
      await invoke<unknown>('open_in_app', { path, appPath });
    } catch (error) {
      toast(`Failed to open: ${refusalText(error)}`, 'error');
    }
  },
}));
