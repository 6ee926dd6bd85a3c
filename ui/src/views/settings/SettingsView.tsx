// /settings: four groups of tabs, the open tab in the address, one panel.
import { SETTINGS_GROUPS, SETTINGS_TAB_IDS, SETTINGS_TAB_LABELS, settingsGroupOf, settingsTab } from '../../lib/settingsTabs';
import { TabPanel, Tabs, useTabParam } from '../../controls/Tabs';
import { TAB_SLOTS } from './tabSlots';

export default function SettingsView() {
  const [tab, setTab] = useTabParam(SETTINGS_TAB_IDS, 'general', settingsTab);
  const group = settingsGroupOf(tab);
  const Body = TAB_SLOTS[tab];
  return (
    <div className="qir-page-scroll">
      <div className="mx-auto w-full px-6 py-6" style={{ maxWidth: 960 }}>
        <header className="mb-4">
          <h1 className="qir-page-title text-qir-text">Settings</h1>
          <nav aria-label="Settings groups" className="mt-3 flex flex-wrap gap-2">
            {SETTINGS_GROUPS.map((entry) => (
              <button
                key={entry.id}
                type="button"
                aria-pressed={entry.id === group.id}
                className={`qir-secondary-button ${entry.id === group.id ? 'border-qir-gold text-qir-text' : ''}`}
                onClick={() => setTab(entry.tabs[0]!)}
              >
                {entry.label}
              </button>
            ))}
          </nav>
        </header>
        <Tabs
          label={`${group.label} settings`}
          tabs={group.tabs.map((id) => ({ id, label: SETTINGS_TAB_LABELS[id] }))}
          current={tab}
          onChange={setTab}
          idPrefix="settings"
          panelPerTab
        />
        <TabPanel idPrefix="settings" current={tab} panelPerTab>
          <Body />
        </TabPanel>
      </div>
    </div>
  );
}
