// "Add External MCP Server": any local program or remote server address, its variables kept as
// secure keys whose values go straight to the secret store.
import { useState } from 'react';
import { externalFormProblem, externalServer, type ExternalForm } from '../../lib/mcpServers';
import { mcpServerStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';
import { Dialog, Field, INPUT_CLASS, PRIMARY_CLASS } from './parts';

const EMPTY: ExternalForm = { transport: 'stdio', name: '', description: '', command: '', args: '', url: '', variables: [] };

export function ExternalServerDialog({ onClose }: { onClose: () => void }) {
  const [form, setForm] = useState<ExternalForm>(EMPTY);
  const [adding, setAdding] = useState(false);
  const problem = externalFormProblem(form);
  const badVariable = problem !== null && problem.includes('is not a variable name') ? problem : null;
  const patch = (change: Partial<ExternalForm>) => setForm({ ...form, ...change });
  const setRow = (index: number, change: Partial<{ key: string; value: string }>) =>
    patch({ variables: form.variables.map((row, at) => (at === index ? { ...row, ...change } : row)) });

  async function add(): Promise<void> {
    setAdding(true);
    const { entry, secrets } = externalServer(form, Date.now());
    for (const { key, value } of secrets) {
      // A value that could not be stored is asked for again when the server is switched on.
      await mcpServerStore
        .getState()
        .storeCredential(entry.id, key, value)
        .catch(() => {});
    }
    const result = await usePreferencesStore.getState().addMcpServer(entry);
    setAdding(false);
    if (!result.ok) return;
    toast(`Added ${entry.name} — enable it in Connections to use`, 'success');
    onClose();
  }

  return (
    <Dialog title="Add External MCP Server" onClose={onClose} testId="external-server">
      <div role="radiogroup" aria-label="Transport" className="flex gap-2">
        {(
          [
            ['stdio', 'Local (stdio)'],
            ['sse', 'Remote (SSE/HTTP)'],
          ] as const
        ).map(([value, label]) => (
          <button key={value} type="button" role="radio" aria-checked={form.transport === value} className={`qir-secondary-button ${form.transport === value ? 'border-qir-gold' : ''}`} onClick={() => patch({ transport: value })}>
            {label}
          </button>
        ))}
      </div>
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (problem === null && !adding) void add();
        }}
      >
        <Field label="Name *">
          <input className={INPUT_CLASS} placeholder="e.g. Finance Tools" value={form.name} onChange={(e) => patch({ name: e.target.value })} />
        </Field>
        <Field label="Description">
          <input className={INPUT_CLASS} placeholder="What does this server do?" value={form.description} onChange={(e) => patch({ description: e.target.value })} />
        </Field>
        {form.transport === 'stdio' ? (
          <>
            <Field label="Command *">
              <input className={INPUT_CLASS} placeholder="npx, node, python, etc." value={form.command} onChange={(e) => patch({ command: e.target.value })} />
            </Field>
            <Field label="Arguments (space-separated)">
              <input className={INPUT_CLASS} placeholder="-y @anthropic/mcp-finance" value={form.args} onChange={(e) => patch({ args: e.target.value })} />
            </Field>
          </>
        ) : (
          <Field label="Server URL *" help="The SSE endpoint URL. QIR will connect and discover tools automatically.">
            <input className={INPUT_CLASS} placeholder="https://mcp.example.com/sse" value={form.url} onChange={(e) => patch({ url: e.target.value })} />
          </Field>
        )}
        <div className="flex flex-col gap-2">
          <div className="flex items-center justify-between">
            <span className="text-xs font-medium text-qir-text-muted">Environment Variables</span>
            <button type="button" className="qir-text-button text-xs" onClick={() => patch({ variables: [...form.variables, { key: '', value: '' }] })}>
              + Add
            </button>
          </div>
          {form.variables.map((row, index) => (
            <div key={index} className="flex gap-2">
              <input aria-label={`Variable ${index + 1} name`} className={INPUT_CLASS} placeholder="KEY" value={row.key} onChange={(e) => setRow(index, { key: e.target.value })} />
              <input aria-label={`Variable ${index + 1} value`} type="password" autoComplete="off" className={INPUT_CLASS} placeholder="value" value={row.value} onChange={(e) => setRow(index, { value: e.target.value })} />
              <button type="button" className="qir-icon-button" aria-label={`Remove variable ${index + 1}`} onClick={() => patch({ variables: form.variables.filter((_, at) => at !== index) })}>
                ×
              </button>
            </div>
          ))}
          {badVariable && (
            <p role="alert" className="text-xs" style={{ color: 'var(--danger-strong)' }}>
              {badVariable}
            </p>
          )}
        </div>
        <div className="flex justify-end gap-2">
          <button type="button" className="qir-secondary-button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className={PRIMARY_CLASS} disabled={problem !== null || adding}>
            Add Server
          </button>
        </div>
      </form>
    </Dialog>
  );
}
