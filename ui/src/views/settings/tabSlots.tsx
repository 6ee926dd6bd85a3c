// What each Settings tab shows: one slot per tab. Protected sections use OwnerCheckNotice and
// prefixedRefusal from parts.tsx and platform/preview.ts.
import type { ComponentType } from 'react';
import type { SettingsTabId } from '../../lib/settingsTabs';
import { CloudTab } from './CloudTab';
import { DiagnosticsTab } from './DiagnosticsTab';
import { EngineTab } from './EngineTab';
import { FeaturesTab } from './FeaturesTab';
import { GeneralTab } from './GeneralTab';
import { PacksTab } from './PacksTab';
import { ProfileTab } from './ProfileTab';
import { RedirectCard } from './RedirectCard';

export const TAB_SLOTS: Readonly<Record<SettingsTabId, ComponentType>> = {
  general: GeneralTab,
  profile: ProfileTab,
  apps: () => <RedirectCard tab="apps" />,
  engine: EngineTab,
  cloud: CloudTab,
  integrations: () => <RedirectCard tab="integrations" />,
  mcp: () => <RedirectCard tab="mcp" />,
  privacy: () => <RedirectCard tab="privacy" />,
  features: FeaturesTab,
  packs: PacksTab,
  diagnostics: DiagnosticsTab,
};
