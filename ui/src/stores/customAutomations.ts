// The custom app automations the user built: saving writes the definition through the back end
// and registers the stdio server that runs it, switched off until the user turns it on.
import { create } from 'zustand';
import { invoke } from '../platform/bridge';
import { refusalText } from '../platform/preview';
import { customServerArgs, normaliseDefinition, saveRefusal, type AutomationDefinition } from '../lib/customAutomation';
import type { McpServerEntry } from '../lib/preferencesRecord';
import { usePreferencesStore } from './preferences';
import { toast } from './toasts';

interface CustomAutomationsState {
  definitions: AutomationDefinition[];
  /** Saves one definition; false when it was refused or the back end failed. */
  saveDefinition: (definition: AutomationDefinition) => Promise<boolean>;
}

export function customServerEntry(definition: AutomationDefinition): McpServerEntry {
  return {
    id: `custom-${definition.id}`,
    name: definition.name,
    description: definition.description,
    transport: 'stdio',
    command: 'node',
    args: customServerArgs(definition.id),
    url: '',
    userUrl: false,
    envVars: {},
    secureKeys: [],
    optionalKeys: [],
    enabled: false,
    builtin: false,
    source: 'custom',
    category: '',
  };
}

export const useCustomAutomationsStore = create<CustomAutomationsState>()((set, get) => ({
  definitions: [],

  saveDefinition: async (given) => {
    const definition = normaliseDefinition(given);
    const refusal = saveRefusal(definition);
    if (refusal !== null) {
      toast(refusal, 'error', 10000);
      return false;
    }
    try {
      await invoke<unknown>('save_custom_automation', { definitionJson: JSON.stringify(definition) });
    } catch (error) {
      toast(`Failed to save: ${refusalText(error)}`, 'error', 7000);
      return false;
    }
    set({ definitions: [...get().definitions.filter((item) => item.id !== definition.id), definition] });
    const preferences = usePreferencesStore.getState();
    const serverId = `custom-${definition.id}`;
    if (!preferences.mcpServers.some((server) => server.id === serverId)) await preferences.addMcpServer(customServerEntry(definition));
    toast(`Saved: ${definition.name}`, 'success');
    return true;
  },
}));
