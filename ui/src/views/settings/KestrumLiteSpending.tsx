// The most one Kestrum Lite run may cost and the models it runs on. Both are protected: a change
// that lets runs spend more waits for the device owner in the back end; the notice says so when
// the page expects the prompt.
import { useEffect, useState } from 'react';
import { capAmount } from '../../lib/engineTab';
import { widensLimits } from '../../lib/kestrumLite';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { isDesktopShell } from '../../platform/bridge';
import { changeSecuritySetting } from '../../platform/ownerCheck';
import { prefixedRefusal, refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import type { LiteSettings } from '../../stores/kestrumLite';
import { kestrumLiteStore } from '../../stores/liveOnDemand';
import { OwnerCheckNotice, Section } from './parts';

const TITLE = 'Kestrum Lite spending';
const FIELD = 'rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text';

interface Outcome {
  text: string;
  refused: boolean;
}

export function KestrumLiteSpending() {
  const [settings, setSettings] = useState<LiteSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [unbuilt, setUnbuilt] = useState('');
  const [cap, setCap] = useState('');
  const [heavy, setHeavy] = useState('');
  const [standard, setStandard] = useState('');
  const [saving, setSaving] = useState(false);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  const load = async () => {
    try {
      const read = await kestrumLiteStore.getState().settings();
      setSettings(read);
      setLoadFailed(false);
      setCap(String(read.cost_cap_usd));
      setHeavy(read.models.heavy);
      setStandard(read.models.standard);
    } catch (error) {
      if (isNotAvailableYet(error)) setUnbuilt(refusalText(error));
      else setLoadFailed(true);
    }
  };

  useEffect(() => {
    if (!isDesktopShell()) return;
    const timer = setTimeout(() => void load(), 0);
    return () => clearTimeout(timer);
  }, []);

  const save = async (key: string, value: string, action: string | null, saved: string, prefix: string) => {
    setSaving(true);
    setOutcome(null);
    setWaiting(action);
    try {
      const result = await changeSecuritySetting(key, value);
      if (result.ok) setOutcome({ text: result.change === 'unchanged' ? 'Nothing to change.' : saved, refused: false });
      else setOutcome({ text: prefixedRefusal(prefix, result.error), refused: true });
    } finally {
      setWaiting(null);
      setSaving(false);
    }
    await load();
  };

  const saveCap = () => {
    if (settings === null) return;
    const amount = capAmount(cap);
    if (amount === null) {
      setOutcome({ text: 'Enter a dollar amount above zero.', refused: true });
      return;
    }
    const asks = widensLimits(settings, { cap: amount });
    void save('kestrum_lite_cost_cap_usd', String(amount), asks ? 'raise the Kestrum Lite spend cap' : null, 'Spend cap saved.', 'Spend cap not changed.');
  };

  const saveModels = () => {
    if (settings === null) return;
    const models = { heavy: heavy.trim(), standard: standard.trim() };
    const asks = widensLimits(settings, { models });
    void save('kestrum_lite_models', JSON.stringify(models), asks ? 'change the Kestrum Lite models' : null, 'Models saved.', 'Models not changed.');
  };

  if (unbuilt !== '') return <NotAvailable title={TITLE} sentence={unbuilt} />;
  const capUnchanged = settings !== null && cap.trim() !== '' && Number(cap) === settings.cost_cap_usd;
  const modelsUnchanged = settings !== null && heavy === settings.models.heavy && standard === settings.models.standard;
  return (
    <Section title={TITLE} id="settings-kestrum-lite" testId="kestrum-lite-settings">
      <p className="mt-1 text-sm text-qir-text-muted">
        The most one Kestrum Lite run may cost, and the models it runs on. Raising the cap or switching to a pricier or unknown model (anything but the opus, sonnet, haiku and
        fable aliases) asks for your device password first; lowering the cap or picking a cheaper alias saves at once.
      </p>
      {loadFailed && (
        <p role="alert" className="mt-3 text-sm text-qir-danger">
          Couldn&apos;t load the Kestrum Lite settings.
        </p>
      )}
      <div className="mt-3 flex flex-col gap-1">
        <label htmlFor="kestrum-lite-cap" className="text-sm font-medium text-qir-text">
          Spend cap per run (USD)
        </label>
        <div className="flex gap-2">
          <input id="kestrum-lite-cap" type="number" min={0.01} step={0.01} className={`${FIELD} w-40`} value={cap} onChange={(event) => setCap(event.target.value)} />
          <button type="button" className="qir-secondary-button" disabled={saving || settings === null || capUnchanged} onClick={saveCap}>
            Save cap
          </button>
        </div>
        {settings !== null && (
          <p className="text-xs text-qir-text-muted" data-testid="kestrum-lite-cap-line">
            Now ${settings.cost_cap_usd} (default ${settings.default_cost_cap_usd}). Worst case for the current models: ${settings.estimate.total_usd.toFixed(2)}.
          </p>
        )}
        {settings !== null && !settings.estimate.within_cap && (
          <p role="alert" className="text-sm text-qir-danger" data-testid="kestrum-lite-over-cap">
            The worst case is above the cap, so Kestrum Lite will refuse to start a run. Raise the cap or pick cheaper models.
          </p>
        )}
      </div>
      <fieldset className="mt-4 flex flex-col gap-2">
        <legend className="text-sm font-medium text-qir-text">Models</legend>
        <div className="flex flex-wrap gap-3">
          <div className="flex flex-col gap-1">
            <label htmlFor="kestrum-lite-heavy" className="text-xs text-qir-text">
              Heavy (plan, build, review)
            </label>
            <input id="kestrum-lite-heavy" aria-describedby="kestrum-lite-defaults" className={FIELD} value={heavy} placeholder={settings?.default_models.heavy ?? ''} onChange={(event) => setHeavy(event.target.value)} />
          </div>
          <div className="flex flex-col gap-1">
            <label htmlFor="kestrum-lite-standard" className="text-xs text-qir-text">
              Standard (verify)
            </label>
            <input
              id="kestrum-lite-standard"
              aria-describedby="kestrum-lite-defaults"
              className={FIELD}
              value={standard}
              placeholder={settings?.default_models.standard ?? ''}
              onChange={(event) => setStandard(event.target.value)}
            />
          </div>
          <div className="flex items-end">
            <button type="button" className="qir-secondary-button" disabled={saving || settings === null || modelsUnchanged} onClick={saveModels}>
              Save models
            </button>
          </div>
        </div>
        {settings !== null && (
          <p id="kestrum-lite-defaults" className="text-xs text-qir-text-muted">
            Defaults: {settings.default_models.heavy} / {settings.default_models.standard}. Leave a field empty for its default.
          </p>
        )}
      </fieldset>
      <OwnerCheckNotice action={waiting} />
      {outcome !== null && (
        <p role={outcome.refused ? 'alert' : 'status'} className={`mt-3 text-sm ${outcome.refused ? 'text-qir-danger' : 'text-qir-text'}`} data-testid="kestrum-lite-result">
          {outcome.text}
        </p>
      )}
    </Section>
  );
}
