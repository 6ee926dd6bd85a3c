// The Permissions tab: the outbound-data policy. Redaction rules applied to every prompt sent
// to a hosted model, what each kind of engine lets QIR protect, and eight capabilities that
// switch MCP servers.
import { ShieldAlert, ShieldCheck } from 'lucide-react';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { afterChange, atBaseline, capabilityStates, enabledRuleIds, permissionsBanner, policySummary, RECOMMENDED_BASELINE } from '../../lib/permissions';
import { Switch } from '../../controls/Switch';
import { WorkflowClosure } from '../../controls/WorkflowClosure';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';
import { ToneBadge } from './parts';
import { useServerSwitch } from './useServerSwitch';

const COVERAGE = [
  { title: 'Local engine', status: 'On device', detail: 'Prompts and files stay on this computer. Redaction is not required for data residency.' },
  { title: 'Cloud API', status: 'Full prompt coverage', detail: 'Enabled rules redact matching values before QIR sends the prompt to the provider.' },
  { title: 'CLI engines', status: 'Prompt coverage only', detail: 'QIR redacts the prompt, but the provider CLI may open workspace files directly.' },
] as const;

export function PermissionsTab() {
  const navigate = useNavigate();
  const loaded = usePreferencesStore((s) => s.loaded);
  const rules = usePreferencesStore((s) => s.privacyRules);
  const servers = usePreferencesStore((s) => s.mcpServers);
  const [previous, setPrevious] = useState<readonly string[] | null>(null);
  const { busy, switchServer, prompt } = useServerSwitch();
  const capabilities = capabilityStates(servers);
  const banner = permissionsBanner(rules, capabilities);

  async function switchRule(id: string): Promise<void> {
    const before = enabledRuleIds(usePreferencesStore.getState().privacyRules);
    const saved = await usePreferencesStore.getState().togglePrivacyRule(id);
    setPrevious((kept) => afterChange(kept, before, saved));
  }

  async function restore(): Promise<void> {
    const before = enabledRuleIds(usePreferencesStore.getState().privacyRules);
    const saved = await usePreferencesStore.getState().setPrivacyRulesEnabled(RECOMMENDED_BASELINE);
    setPrevious((kept) => afterChange(kept, before, saved));
    if (saved) toast('Recommended privacy baseline restored on this computer.', 'success', 3500);
  }

  async function undo(): Promise<void> {
    if (previous === null) return;
    if (await usePreferencesStore.getState().setPrivacyRulesEnabled(previous)) {
      setPrevious(null);
      toast('Previous privacy settings restored.', 'success', 3000);
    }
  }

  async function copySummary(): Promise<void> {
    try {
      await navigator.clipboard.writeText(policySummary(rules, capabilities));
      toast('Permissions summary copied.', 'success', 3000);
    } catch {
      toast("Couldn't copy the permissions summary.", 'error', 5000);
    }
  }

  if (!loaded) {
    return (
      <p role="status" className="text-sm text-qir-text-muted" data-testid="permissions-loading">
        Loading permissions…
      </p>
    );
  }

  return (
    <div className="flex flex-col gap-4" data-testid="permissions-tab">
      <header className="flex flex-col gap-1">
        <h2 className="text-base font-semibold text-qir-text">Privacy &amp; Data Controls</h2>
        <p className="text-sm text-qir-text-muted">
          Enabled rules redact matching values from every prompt QIR sends to a cloud AI engine (Claude, OpenAI, Gemini, or a custom API). The local engine is never restricted, because nothing it sees leaves this
          computer.
        </p>
        <p className="text-sm text-qir-text-muted">
          <strong className="text-qir-text">CLI engines are the exception.</strong> Claude Code, Codex, Gemini and Copilot read your files directly with their own tools, so QIR can redact the prompt it hands them but
          not the file contents they fetch themselves. Use a cloud API engine when redaction has to be complete.
        </p>
      </header>

      <section aria-labelledby="outbound-coverage-title" className="flex flex-col gap-2">
        <h3 id="outbound-coverage-title" className="text-sm font-semibold text-qir-text">
          Outbound data coverage
        </h3>
        <p className="text-sm text-qir-text-muted">What QIR can protect depends on how the selected engine accesses your work.</p>
        <p className="text-xs text-qir-text-muted">Recommended baseline: {RECOMMENDED_BASELINE.length} rules</p>
        <div className="grid gap-2 sm:grid-cols-3">
          {COVERAGE.map((card) => (
            <div key={card.title} className="rounded-xl border border-qir-border bg-qir-surface p-3">
              <p className="text-sm font-semibold text-qir-text">{card.title}</p>
              <p className="text-xs font-medium text-qir-text">{card.status}</p>
              <p className="text-xs text-qir-text-muted">{card.detail}</p>
            </div>
          ))}
        </div>
      </section>

      <section aria-labelledby="redaction-title" className="flex flex-col gap-2">
        <div className="flex flex-wrap items-center gap-2">
          <div className="min-w-0 flex-1">
            <h3 id="redaction-title" className="text-sm font-semibold text-qir-text">
              Data Redaction Rules
            </h3>
            <p className="text-xs text-qir-text-muted">Changes save automatically on this computer and apply to future outbound prompts.</p>
          </div>
          <button type="button" className="qir-secondary-button" disabled={atBaseline(rules)} onClick={() => void restore()}>
            Restore recommended
          </button>
        </div>
        <ul className="flex flex-col gap-1">
          {rules.map((rule) => {
            const recommended = RECOMMENDED_BASELINE.includes(rule.id);
            const Icon = rule.enabled ? ShieldCheck : ShieldAlert;
            return (
              <li key={rule.id} className="flex items-center gap-3 rounded-lg border border-qir-border bg-qir-surface px-3 py-2" data-testid={`rule-${rule.id}`}>
                <Icon size={16} aria-hidden="true" className={rule.enabled ? 'text-qir-gold' : 'text-qir-text-muted'} />
                <div className="min-w-0 flex-1">
                  <p className="flex flex-wrap items-center gap-2 text-sm text-qir-text">
                    {rule.label}
                    {recommended && <ToneBadge tone={rule.enabled ? 'good' : 'warn'} label={rule.enabled ? 'Recommended' : 'Protection gap'} />}
                  </p>
                  <p className="text-xs text-qir-text-muted">{rule.description}</p>
                </div>
                <Switch tone="green" checked={rule.enabled} label={`${rule.enabled ? 'Disable' : 'Enable'} ${rule.label}`} onChange={() => void switchRule(rule.id)} />
              </li>
            );
          })}
        </ul>
      </section>

      <section aria-labelledby="capabilities-title" className="flex flex-col gap-2">
        <h3 id="capabilities-title" className="text-sm font-semibold text-qir-text">
          QIR Capabilities
        </h3>
        <ul className="flex flex-col gap-1">
          {capabilities.map((capability) => {
            const server = servers.find((entry) => entry.id === capability.server);
            return (
              <li key={capability.id} className="flex items-center gap-3 rounded-lg border border-qir-border bg-qir-surface px-3 py-2" data-testid={`capability-${capability.id}`}>
                <div className="min-w-0 flex-1">
                  <p className="text-sm text-qir-text">{capability.label}</p>
                  <p className="text-xs text-qir-text-muted">{capability.description}</p>
                  {!capability.available && <p className="text-xs text-qir-text-muted">Not installed on this computer — add the server under MCP Servers to enable it.</p>}
                  {capability.available && capability.id === 'write_files' && (
                    <p className="text-xs text-qir-text-muted">Reading and writing share one filesystem server; per-folder write permission is granted in Settings → File Access.</p>
                  )}
                </div>
                {server ? (
                  <Switch
                    checked={capability.enabled}
                    label={`${capability.enabled ? 'Disable' : 'Enable'} ${capability.label}`}
                    busy={busy.has(server.id)}
                    disabled={busy.has(server.id)}
                    onChange={() => void switchServer(server)}
                  />
                ) : (
                  <span className="rounded-full border border-qir-border px-2 py-0.5 text-xs text-qir-text-muted">Not installed</span>
                )}
              </li>
            );
          })}
        </ul>
      </section>

      <WorkflowClosure
        announce
        id="permissions-summary"
        tone={banner.tone}
        title={banner.title}
        description={banner.description}
        detail={banner.detail}
        actions={[
          { label: 'Copy policy summary', onClick: () => void copySummary() },
          ...(previous !== null ? [{ label: 'Undo last change', onClick: () => void undo() }] : []),
          { label: 'Read privacy guide', onClick: () => navigate('/help?topic=privacy-security') },
        ]}
      />
      {prompt}
    </div>
  );
}
