// The Cloud LLM tab: one card per hosted provider, where its key (kept by the back end in the
// secret store), model and, for a custom provider, address are saved. An address off the
// provider's default is changed first, through the owner check, so a refused one sends no key.
import { useEffect, useId, useRef, useState } from 'react';
import { anthropicCardDefault, CLOUD_PROVIDERS, type CloudProviderId, type CloudProviderInfo } from '../../lib/cloudProviders';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { isDesktopShell } from '../../platform/bridge';
import { changeSecuritySetting } from '../../platform/ownerCheck';
import { WORDS } from '../../platform/platform';
import { prefixedRefusal, refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { anthropicModelStore, cloudProviderStore, useAnthropicModels } from '../../stores/liveOnDemand';
import { toast } from '../../stores/toasts';
import { Section } from './parts';

const FIELD = 'rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text';
const SAVED_MS = 2000;

interface Form {
  apiKey: string;
  model: string;
  baseUrl: string;
}

type PerProvider<T> = Partial<Record<CloudProviderId, T>>;

function refreshModels(): void {
  void anthropicModelStore.getState().refresh();
}

function AnthropicStatus({ fallback }: { fallback: string }) {
  const loading = useAnthropicModels((s) => s.loading);
  const message = useAnthropicModels((s) => s.message);
  return (
    <div className="flex items-start gap-3">
      <p className="flex-1 text-xs text-qir-text-muted" role="status" data-testid="anthropic-models-status">
        {loading ? 'Checking which models your key can use…' : `${message} Saved when the model box is empty: ${fallback}`}
      </p>
      <button type="button" className="qir-secondary-button shrink-0" disabled={loading} onClick={refreshModels}>
        {loading ? 'Checking…' : 'Refresh models'}
      </button>
    </div>
  );
}

interface CardProps {
  provider: CloudProviderInfo;
  defaultModel: string;
  form: Form | undefined;
  configured: boolean;
  saving: boolean;
  saved: boolean;
  removing: boolean;
  onChange: (patch: Partial<Form>) => void;
  onSave: () => void;
  onRemove: () => void;
}

function ProviderCard({ provider, defaultModel, form, configured, saving, saved, removing, onChange, onSave, onRemove }: CardProps) {
  const id = useId();
  const models = useAnthropicModels((s) => s.models);
  const anthropic = provider.id === 'anthropic';
  return (
    <li className="rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="cloud-provider" data-provider={provider.id}>
      <h3 className="text-sm font-semibold text-qir-text">{provider.label}</h3>
      <div className="mt-2 flex flex-col gap-2">
        <label htmlFor={`${id}-key`} className="text-xs font-medium text-qir-text">
          <span className="sr-only">{provider.label} </span>API key
        </label>
        <input
          id={`${id}-key`}
          type="password"
          autoComplete="off"
          className={FIELD}
          value={form?.apiKey ?? ''}
          placeholder={configured ? `Key saved in ${WORDS.secretStoreShort}. Paste a new one to replace it.` : provider.keyPlaceholder}
          onChange={(event) => onChange({ apiKey: event.target.value })}
        />
        <label htmlFor={`${id}-model`} className="text-xs font-medium text-qir-text">
          <span className="sr-only">{provider.label} model</span>
          <span aria-hidden="true">Model</span>
        </label>
        <input
          id={`${id}-model`}
          className={FIELD}
          value={form?.model ?? ''}
          placeholder={defaultModel}
          list={anthropic ? `${id}-models` : undefined}
          onChange={(event) => onChange({ model: event.target.value })}
        />
        {anthropic && (
          <datalist id={`${id}-models`}>
            {models.map((model) => (
              <option key={model.id} value={model.id} label={model.displayName} />
            ))}
          </datalist>
        )}
        {provider.id === 'custom' && (
          <>
            <label htmlFor={`${id}-address`} className="text-xs font-medium text-qir-text">
              <span className="sr-only">{provider.label} address</span>
              <span aria-hidden="true">Address</span>
            </label>
            <input
              id={`${id}-address`}
              className={FIELD}
              value={form?.baseUrl ?? ''}
              placeholder="https://llm.example.com/v1/chat/completions"
              onChange={(event) => onChange({ baseUrl: event.target.value })}
            />
          </>
        )}
        {anthropic && <AnthropicStatus fallback={defaultModel} />}
        <div className="flex gap-2">
          <button type="button" className="qir-secondary-button" disabled={saving} onClick={onSave}>
            {saving ? 'Saving...' : saved ? 'Saved!' : 'Save'}
          </button>
          {configured && (
            <button type="button" className="qir-secondary-button" disabled={removing} onClick={onRemove}>
              {removing ? (
                'Removing…'
              ) : (
                // Read as "Remove saved {label} key"; shown as "Remove key" on its own card.
                <span>
                  Remove <span className="sr-only">saved {provider.label} </span>key
                </span>
              )}
            </button>
          )}
        </div>
      </div>
    </li>
  );
}

export function CloudTab() {
  const [forms, setForms] = useState<PerProvider<Form>>({});
  const [configured, setConfigured] = useState<PerProvider<boolean>>({});
  const [defaults, setDefaults] = useState<PerProvider<string>>({});
  const [saving, setSaving] = useState<PerProvider<boolean>>({});
  const [saved, setSaved] = useState<PerProvider<boolean>>({});
  const [removing, setRemoving] = useState<PerProvider<boolean>>({});
  const [unbuilt, setUnbuilt] = useState('');
  const anthropicSource = useAnthropicModels((s) => s.source);
  const anthropicModels = useAnthropicModels((s) => s.models);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  const defaultModelOf = (provider: CloudProviderInfo) =>
    provider.id === 'anthropic' ? anthropicCardDefault({ source: anthropicSource, models: anthropicModels }) : provider.defaultModel;

  useEffect(() => {
    if (!isDesktopShell()) return;
    const load = async () => {
      try {
        const reported = await cloudProviderStore.getState().providers();
        setConfigured(Object.fromEntries(reported.map((entry) => [entry.id, entry.configured])));
        setDefaults(Object.fromEntries(reported.flatMap((entry) => (entry.defaultBaseUrl === null ? [] : [[entry.id, entry.defaultBaseUrl]]))));
        setForms((previous) => {
          const next = { ...previous };
          for (const entry of reported) {
            if (next[entry.id] !== undefined) continue;
            // The custom address has no default, so the form shows the saved one: saving the
            // card for a new key must not replace it with an empty address.
            const address = entry.id === 'custom' ? entry.baseUrl : null;
            if (entry.model === null && address === null) continue;
            next[entry.id] = { apiKey: '', model: entry.model ?? '', baseUrl: address ?? entry.defaultBaseUrl ?? '' };
          }
          return next;
        });
      } catch (error) {
        if (isNotAvailableYet(error)) setUnbuilt(refusalText(error));
        else console.warn('[cloud] providers not read:', refusalText(error));
      }
    };
    const timer = setTimeout(() => void load(), 0);
    refreshModels();
    const pending = timers.current;
    return () => {
      clearTimeout(timer);
      for (const handle of pending) clearTimeout(handle);
    };
  }, []);

  const change = (provider: CloudProviderInfo, patch: Partial<Form>) =>
    setForms((previous) => {
      const form = previous[provider.id] ?? { apiKey: '', model: defaultModelOf(provider), baseUrl: defaults[provider.id] ?? '' };
      return { ...previous, [provider.id]: { ...form, ...patch } };
    });

  const save = async (provider: CloudProviderInfo) => {
    const form = forms[provider.id];
    if (form === undefined) return;
    const fallback = defaults[provider.id] ?? '';
    const address = form.baseUrl.trim() === '' ? fallback : form.baseUrl.trim();
    const key = form.apiKey.trim();
    setSaving((previous) => ({ ...previous, [provider.id]: true }));
    try {
      const action = address !== '' && address !== fallback ? `send ${provider.label} prompts and its key to ${address}` : undefined;
      const moved = await changeSecuritySetting(`cloud_${provider.id}_base_url`, address, action);
      if (!moved.ok) {
        toast(prefixedRefusal(`${provider.label} was not saved.`, moved.error), 'error', 7000);
        return;
      }
      try {
        await cloudProviderStore.getState().save({ providerId: provider.id, apiKey: key, model: form.model.trim() === '' ? defaultModelOf(provider) : form.model.trim(), baseUrl: address });
      } catch {
        toast('Failed to save API key — please try again', 'error');
        return;
      }
      if (key !== '') setConfigured((previous) => ({ ...previous, [provider.id]: true }));
      setForms((previous) => {
        const current = previous[provider.id];
        return current === undefined ? previous : { ...previous, [provider.id]: { ...current, apiKey: '' } };
      });
      setSaved((previous) => ({ ...previous, [provider.id]: true }));
      timers.current.push(setTimeout(() => setSaved((previous) => ({ ...previous, [provider.id]: false })), SAVED_MS));
      if (provider.id === 'anthropic') refreshModels();
    } finally {
      setSaving((previous) => ({ ...previous, [provider.id]: false }));
    }
  };

  const remove = async (provider: CloudProviderInfo) => {
    setRemoving((previous) => ({ ...previous, [provider.id]: true }));
    try {
      await cloudProviderStore.getState().removeKey(provider.id);
      setConfigured((previous) => ({ ...previous, [provider.id]: false }));
      toast(`${provider.label} key removed.`, 'success');
      if (provider.id === 'anthropic') refreshModels();
    } catch (error) {
      toast(prefixedRefusal('Key not removed.', error), 'error', 6000);
    } finally {
      setRemoving((previous) => ({ ...previous, [provider.id]: false }));
    }
  };

  return (
    <Section title="Cloud LLM API Keys" id="settings-cloud" testId="cloud-llm">
      <p className="mt-1 text-sm text-qir-text-muted">For @cloud mode. You pay your provider directly — Torvan never sees your key.</p>
      {unbuilt !== '' ? (
        <div className="mt-3">
          <NotAvailable title="Cloud providers" sentence={unbuilt} />
        </div>
      ) : (
        <ul className="mt-3 flex flex-col gap-3" aria-label="Cloud providers">
          {CLOUD_PROVIDERS.map((provider) => (
            <ProviderCard
              key={provider.id}
              provider={provider}
              defaultModel={defaultModelOf(provider)}
              form={forms[provider.id]}
              configured={configured[provider.id] === true}
              saving={saving[provider.id] === true}
              saved={saved[provider.id] === true}
              removing={removing[provider.id] === true}
              onChange={(patch) => change(provider, patch)}
              onSave={() => void save(provider)}
              onRemove={() => void remove(provider)}
            />
          ))}
        </ul>
      )}
    </Section>
  );
}
