// The Features tab: talk mode and speech, the optional desktop features, and the protections
// that guard approvals. Its settings are read once when the tab opens; a protection is lowered
// only through the back end's owner-confirmed change, one at a time.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  featureBanner,
  MONITOR_DEFAULTS,
  protectionsOf,
  protectionWords,
  settingText,
  weakens,
  type MonitorConfig,
  type ProtectedKey,
  type Protections,
} from '../../lib/featuresTab';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { changeSecuritySetting } from '../../platform/ownerCheck';
import { PLATFORM } from '../../platform/platform';
import { prefixedRefusal, refusalText } from '../../platform/preview';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { appLockStore } from '../../stores/live';
import { monitorStore, screenAwarenessStore, settingValueStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';
import { CloudJobsSection, IdleLockSection, MonitoringSection, ProtectedSwitch, RadarSection, RoutingSection, type PendingProtection } from './FeatureSwitches';
import { TalkModeSection } from './TalkModeSection';
import { CodeModeSection, WorkWithMeSection } from './WorkModes';

const PROTECTED_KEYS: readonly ProtectedKey[] = ['adversarial_audit_enabled', 'sensitive_auth_enabled', 'voice_auth_enabled', 'auto_lock_minutes'];
type PlainKey = 'llm_routing_mode' | 'radar_enabled' | 'relationship_tracking_enabled' | 'pattern_mining_enabled';
const PLAIN_KEYS: readonly PlainKey[] = ['llm_routing_mode', 'radar_enabled', 'relationship_tracking_enabled', 'pattern_mining_enabled'];

const WORDS = protectionWords(PLATFORM);
const LABELS: Readonly<Record<ProtectedKey, string>> = {
  adversarial_audit_enabled: 'Adversarial Self-Audit',
  sensitive_auth_enabled: WORDS.sensitiveTitle,
  voice_auth_enabled: 'Voice Authentication',
  auto_lock_minutes: 'Lock when idle',
};
const ACTIONS: Readonly<Record<ProtectedKey, string>> = {
  adversarial_audit_enabled: 'turn off the self-audit',
  sensitive_auth_enabled: WORDS.sensitiveAction,
  voice_auth_enabled: 'turn off voice authentication',
  auto_lock_minutes: 'relax the idle lock',
};

/** The text of one setting, null when it was never saved or could not be read. */
async function readSetting(key: string): Promise<string | null> {
  try {
    return await settingValueStore.getState().value(key);
  } catch {
    return null;
  }
}

function unavailableOf(command: Parameters<typeof isUnbuilt>[0]): string | null {
  return isUnbuilt(command) ? `${command} is not available yet.` : null;
}

export function FeaturesTab() {
  const navigate = useNavigate();
  const talkMode = usePreferencesStore((s) => s.talkMode);
  const codeMode = usePreferencesStore((s) => s.codeMode);
  const ambient = usePreferencesStore((s) => s.ambient);
  const [protections, setProtections] = useState<Protections>(() => protectionsOf(() => null));
  const [plain, setPlain] = useState<Record<PlainKey, string | null>>({ llm_routing_mode: null, radar_enabled: null, relationship_tracking_enabled: null, pattern_mining_enabled: null });
  const [pending, setPending] = useState<PendingProtection | null>(null);
  const [monitor, setMonitor] = useState<MonitorConfig>(MONITOR_DEFAULTS);
  const [auth, setAuth] = useState<{ available: boolean; method: string | null }>({ available: true, method: null });
  const [awareness, setAwareness] = useState<string | null>(unavailableOf('screen_awareness_status'));
  const [monitoring, setMonitoring] = useState<string | null>(unavailableOf('get_monitor_config'));
  const [permissionMissing, setPermissionMissing] = useState(false);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    void (async () => {
      try {
        const patch = await screenAwarenessStore.getState().status();
        if (live) usePreferencesStore.setState((s) => ({ ambient: { ...s.ambient, ...patch } }));
      } catch (error) {
        if (live && isNotAvailableYet(error)) setAwareness(refusalText(error));
      }
    })();
    void monitorStore.getState().config().then(
      (config) => live && setMonitor(config),
      (error) => live && isNotAvailableYet(error) && setMonitoring(refusalText(error)),
    );
    void Promise.all(PROTECTED_KEYS.map(async (key) => [key, await readSetting(key)] as const)).then((pairs) => {
      const read = new Map(pairs);
      if (live) setProtections(protectionsOf((key) => read.get(key) ?? null));
    });
    void Promise.all(PLAIN_KEYS.map(async (key) => [key, await readSetting(key)] as const)).then((pairs) => {
      if (live) setPlain(Object.fromEntries(pairs) as Record<PlainKey, string | null>);
    });
    void appLockStore.getState().deviceCheck().then(
      (answer) => live && setAuth({ available: answer.available !== false, method: answer.method }),
      () => undefined,
    );
    const unlisten = screenAwarenessStore.getState().onPermissionNeeded(() => {
      setPermissionMissing(true);
      void usePreferencesStore.getState().setAmbient({ enabled: false });
    });
    return () => {
      live = false;
      unlisten();
    };
  }, []);

  const changeProtected = async (key: ProtectedKey, next: boolean | number) => {
    if (pending !== null) return;
    setPending({ key, action: weakens(key, protections, next) ? ACTIONS[key] : null });
    try {
      // No action text: the section's own notice says what waits, not the device-check banner.
      const result = await changeSecuritySetting(key, settingText(key, next));
      if (result.ok) setProtections((current) => ({ ...current, [key]: next }));
      else toast(prefixedRefusal(`${LABELS[key]} was not changed.`, result.error), 'error', 6000);
    } finally {
      setPending(null);
    }
  };

  const savePlain = async (key: PlainKey, value: string, revertOnFailure: boolean) => {
    const before = plain[key];
    setPlain((current) => ({ ...current, [key]: value }));
    try {
      await settingValueStore.getState().save(key, value);
    } catch {
      if (revertOnFailure) setPlain((current) => ({ ...current, [key]: before }));
    }
  };

  const banner = featureBanner(
    { talkMode, codeMode, workWithMe: ambient.enabled, monitoring: monitor.enabled, selfAudit: protections.adversarial_audit_enabled, voiceAuth: protections.voice_auth_enabled },
    ambient.screenInterval,
  );

  return (
    <div className="flex flex-col gap-4" data-testid="features-tab">
      <TalkModeSection />
      <CodeModeSection />
      <WorkWithMeSection unavailable={awareness} permissionMissing={permissionMissing} onTurnedOn={() => setPermissionMissing(false)} />
      <MonitoringSection config={monitor} unavailable={monitoring} onChange={setMonitor} />
      <ProtectedSwitch
        title="Adversarial Self-Audit"
        description="QIR challenges its own recommendations before executing high-stakes actions"
        testId="self-audit-section"
        settingKey="adversarial_audit_enabled"
        protections={protections}
        pending={pending}
        onChange={(key, value) => void changeProtected(key, value)}
      >
        <p className="mt-2 text-xs text-qir-text-muted">
          When enabled, QIR runs a second AI analysis that looks for flaws, risks, and unintended consequences before any action that requires approval. You will see the risk assessment alongside the approval request.
        </p>
      </ProtectedSwitch>
      <RoutingSection preferredOnly={plain.llm_routing_mode === 'preferred_only'} onChange={(on) => void savePlain('llm_routing_mode', on ? 'preferred_only' : 'auto', false)} />
      <ProtectedSwitch
        title={WORDS.sensitiveTitle}
        description={WORDS.sensitiveDescription}
        testId="sensitive-auth-section"
        settingKey="sensitive_auth_enabled"
        protections={protections}
        pending={pending}
        onChange={(key, value) => void changeProtected(key, value)}
        note={WORDS.protectionNote}
      />
      <ProtectedSwitch
        title="Voice Authentication"
        description="Require voice biometric verification for sensitive actions"
        testId="voice-auth-section"
        settingKey="voice_auth_enabled"
        protections={protections}
        pending={pending}
        onChange={(key, value) => void changeProtected(key, value)}
      >
        <p className="mt-2 text-xs text-qir-text-muted">
          When enabled, approving actions requires speaking a unique challenge phrase. QIR verifies both your voice identity and the correct phrase before executing. Requires a voice profile to be enrolled.
        </p>
      </ProtectedSwitch>
      <IdleLockSection protections={protections} pending={pending} auth={auth} onChange={(key, value) => void changeProtected(key, value)} />
      <RadarSection enabled={plain.radar_enabled === 'true'} onChange={(on) => void savePlain('radar_enabled', on ? 'true' : 'false', false)} />
      <CloudJobsSection
        relationships={plain.relationship_tracking_enabled === 'true'}
        patterns={plain.pattern_mining_enabled === 'true'}
        onChange={(key, on) => void savePlain(key, on ? 'true' : 'false', true)}
      />
      <WorkflowClosure
        id="feature-configuration-status"
        {...banner}
        actions={[
          { label: 'Review privacy', onClick: () => navigate('/settings?tab=privacy') },
          { label: 'Verify setup', onClick: () => navigate('/settings?tab=diagnostics') },
        ]}
      />
    </div>
  );
}
