// What each Settings tab shows. Every tab has one slot here; a tab whose sections are not
// built yet says so in its slot, and the issue that builds it replaces only that slot (the
// frame, the groups and the other tabs stay as they are):
//   features           - talk mode, voice profile, speech output, work modes, monitoring,
//                        radar and protections
// Protected sections of those tabs use OwnerCheckNotice and prefixedRefusal from parts.tsx
// and platform/preview.ts, as General's do.
import type { ComponentType } from 'react';
import { SETTINGS_TAB_LABELS, type SettingsTabId } from '../../lib/settingsTabs';
import { NotAvailable } from '../../shell/NotAvailable';
import { CloudTab } from './CloudTab';
import { DiagnosticsTab } from './DiagnosticsTab';
import { EngineTab } from './EngineTab';
import { GeneralTab } from './GeneralTab';
import { PacksTab } from './PacksTab';
import { ProfileTab } from './ProfileTab';
import { RedirectCard } from './RedirectCard';

/** The slot of a tab that a later version fills. */
function notBuilt(tab: SettingsTabId): ComponentType {
  const label = SETTINGS_TAB_LABELS[tab];
  return function NotBuiltTab() {
    return <NotAvailable title={label} sentence={`${label} is not available yet.`} />;
  };
}

export const TAB_SLOTS: Readonly<Record<SettingsTabId, ComponentType>> = {
  general: GeneralTab,
  profile: ProfileTab,
  apps: () => <RedirectCard tab="apps" />,
  engine: EngineTab,
  cloud: CloudTab,
  integrations: () => <RedirectCard tab="integrations" />,
  mcp: () => <RedirectCard tab="mcp" />,
  privacy: () => <RedirectCard tab="privacy" />,
  features: notBuilt('features'),
  packs: PacksTab,
  diagnostics: DiagnosticsTab,
};
