// Asked before a server is switched on: the secure keys it needs that are not stored yet.
import { useState } from 'react';
import { credentialField } from '../../lib/mcpServers';
import type { McpServerEntry } from '../../lib/preferencesRecord';
import { WORDS } from '../../platform/platform';
import { openUrl } from '../../platform/shellServices';
import { toast } from '../../stores/toasts';
import { Dialog, Field, INPUT_CLASS, PRIMARY_CLASS } from './parts';

export interface CredentialPromptProps {
  server: McpServerEntry;
  keys: readonly string[];
  onCancel: () => void;
  onStored: () => void;
  /** Stores one value; the failure's text, or null. */
  storeKey: (key: string, value: string) => Promise<string | null>;
}

export function CredentialPrompt({ server, keys, onCancel, onStored, storeKey }: CredentialPromptProps) {
  const [values, setValues] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const complete = keys.every((key) => (values[key] ?? '').trim() !== '');

  async function connect(): Promise<void> {
    setSaving(true);
    setError(null);
    for (const key of keys) {
      const failure = await storeKey(key, (values[key] ?? '').trim());
      if (failure !== null) {
        setError(`Failed to save credentials: ${failure}`);
        setSaving(false);
        return;
      }
    }
    setSaving(false);
    toast(`Credentials saved securely for ${server.name}`, 'success');
    onStored();
  }

  return (
    <Dialog title={`${server.name} requires credentials`} onClose={onCancel} testId="credential-prompt">
      <p className="text-sm text-qir-text-muted">Enter your credentials to connect. They are stored securely in your {WORDS.secretStore}.</p>
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (complete && !saving) void connect();
        }}
      >
        {keys.map((key) => {
          const field = credentialField(key);
          return (
            <Field
              key={key}
              label={field.label}
              help={
                field.help && (
                  <button
                    type="button"
                    className="qir-text-button underline"
                    onClick={() => openUrl(field.help?.url ?? '').catch(() => toast(`Couldn't open ${field.help?.url ?? ''}.`, 'error', 8000))}
                  >
                    {field.help.label}
                  </button>
                )
              }
            >
              <input
                type="password"
                autoComplete="off"
                className={INPUT_CLASS}
                placeholder={field.placeholder}
                value={values[key] ?? ''}
                onChange={(e) => setValues({ ...values, [key]: e.target.value })}
              />
            </Field>
          );
        })}
        <p className="text-xs text-qir-text-muted">Stored in {WORDS.secretStore}</p>
        {error && (
          <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }}>
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" className="qir-secondary-button" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className={PRIMARY_CLASS} disabled={!complete || saving}>
            {saving ? 'Saving...' : 'Connect'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
