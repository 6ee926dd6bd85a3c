// The command palette's dialog: pages, engines, the recorder, prompts and recent chats, filtered
// by what is typed.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import type { EngineId } from '../lib/engineCatalog';
import { chatStore, recorderStore, useChat, useRecorder } from '../stores/live';
import { defaultWorkflowName } from '../stores/recorder';
import { isUnbuilt } from '../platform/bridge';
import { usePreferencesStore } from '../stores/preferences';
import { acceleratorPrefix, shortcutLabel } from '../platform/platform';

export interface PaletteEntry {
  section: string;
  label: string;
  hint?: string;
  run: () => void;
}

export const INTELLIGENCE_PROMPTS: [string, string][] = [
  ['Executive Summary', 'Give me the executive summary — key metrics, trends, and anything I should know right now.'],
  ['Morning Briefing', 'What does my morning briefing look like? Key updates, alerts, and priorities.'],
  ['Revenue Breakdown', 'Break down our current revenue — MRR, per-product, growth trends.'],
  ['Revenue Forecast', 'What does our revenue forecast look like? Projections and growth trajectory.'],
  ['Churn Risk Analysis', 'Which clients are at risk of churning? Show me the churn risk analysis.'],
  ['Engagement Scores', 'How are clients engaging with our products? Show engagement scoring.'],
  ['Client Health', 'Show me the client health matrix — who needs attention?'],
  ['Growth Accounting', 'Show me growth accounting — new, expansion, contraction, churn breakdown.'],
  ['Infrastructure Status', 'What is the infrastructure status? Any issues or concerns?'],
  ['AI Operations', 'How are our AI operations performing? Conversation volume, response quality.'],
  ['Site Health', 'Show me site health — uptime, broken links, any sites down?'],
  ['Billing Analytics', 'Show me billing analytics — payment status, outstanding invoices, collection rate.'],
  ['Product Breakdown', 'Break down product performance — adoption, usage, revenue per product.'],
  ['Security Posture', 'What is our security posture? Any vulnerabilities or concerns?'],
  ['Alert Digest', 'Show me the alert digest — what needs my attention right now?'],
];

const NAVIGATION: [string, string][] = [
  ['Go to Dashboard', '/dashboard'],
  ['Go to Chat', '/'],
  ['Go to Leads', '/leads'],
  ['Go to Clients', '/clients'],
  ['Go to Intelligence', '/intelligence'],
  ['Go to Automations', '/automations'],
  ['Go to Reports', '/reports'],
  ['Go to Code Workspaces', '/code'],
  ['Go to Settings', '/settings'],
];

const ENGINES: [EngineId, string, string][] = [
  ['ollama', 'Switch to the built-in engine', 'runs on this computer; hard requests may go to the cloud provider whose key you added'],
  ['claude', 'Switch to Claude CLI', 'sends to Anthropic'],
  ['gemini', 'Switch to Gemini CLI', 'sends to Google'],
  ['copilot', 'Switch to Copilot CLI', 'sends to GitHub Copilot'],
];

/** The entries whose label or section contains the query, ignoring case. */
export function filterEntries<T extends { label: string; section: string }>(entries: readonly T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...entries];
  return entries.filter((e) => e.label.toLowerCase().includes(q) || e.section.toLowerCase().includes(q));
}

export default function CommandPaletteDialog({ onClose }: { onClose: () => void }) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const navigate = useNavigate();
  const conversations = useChat((s) => s.conversations);
  const engine = usePreferencesStore((s) => s.activeEngine);
  const recording = useRecorder((s) => s.recording);

  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), 50);
    return () => clearTimeout(timer);
  }, []);

  const entries = useMemo<PaletteEntry[]>(() => {
    const list: PaletteEntry[] = [
      {
        section: 'Chat',
        label: 'New Chat',
        hint: `${acceleratorPrefix()}N`,
        run: () => {
          chatStore.getState().clearConversation();
          navigate('/');
        },
      },
      ...NAVIGATION.map(([label, path]) => ({
        section: 'Navigation',
        label,
        hint: shortcutLabel(path) ? `${acceleratorPrefix()}${shortcutLabel(path)}` : '',
        run: () => navigate(path),
      })),
      ...ENGINES.map(([id, label, where]) => ({
        section: 'Engine',
        label: `${label} · ${where}`,
        hint: id === engine ? 'Active' : '',
        run: () => usePreferencesStore.getState().setEngine(id),
      })),
      { section: 'Privacy', label: 'Privacy settings', run: () => navigate('/settings?tab=privacy') },
      { section: 'Privacy', label: 'Review what QIR may do (permissions)', run: () => navigate('/connections?tab=permissions') },
      // The recorder's entry only where this version records.
      ...(isUnbuilt('recorder_start')
        ? []
        : [
            recording
              ? { section: 'Recorder', label: 'Stop Recording', run: () => void recorderStore.getState().stopRecording() }
              : { section: 'Recorder', label: 'Start Recording Workflow', run: () => void recorderStore.getState().startRecording(defaultWorkflowName(new Date())) },
          ]),
      ...INTELLIGENCE_PROMPTS.map(([label, prompt]) => ({
        section: 'Intelligence',
        label,
        run: () => {
          navigate('/');
          setTimeout(() => void chatStore.getState().sendMessage(prompt), 150);
        },
      })),
      ...conversations.slice(0, 8).map((c) => ({
        section: 'Recent Chats',
        label: c.title,
        run: () => {
          chatStore.getState().setActiveConversation(c.id);
          navigate('/');
        },
      })),
    ];
    return list;
  }, [conversations, engine, navigate, recording]);

  const shown = filterEntries(entries, query);
  const choose = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    entry.run();
  };

  return (
    <div className="fixed inset-0 z-50 flex items-start justify-center bg-black/30 pt-24" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label="Command palette" className="w-full max-w-xl rounded-2xl border border-qir-border bg-qir-surface shadow-xl">
        <input
          ref={input}
          aria-label="Search commands, pages, chats"
          placeholder="Search commands, pages, chats..."
          className="w-full rounded-t-2xl border-b border-qir-border bg-transparent px-4 py-3 text-sm text-qir-text outline-none placeholder:text-qir-text-muted"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setSelected(0);
          }}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown') {
              e.preventDefault();
              setSelected((s) => Math.min(s + 1, shown.length - 1));
            } else if (e.key === 'ArrowUp') {
              e.preventDefault();
              setSelected((s) => Math.max(s - 1, 0));
            } else if (e.key === 'Enter') {
              e.preventDefault();
              choose(shown[selected]);
            }
          }}
        />
        <ul role="listbox" aria-label="Commands" className="max-h-96 overflow-y-auto p-2">
          {shown.length === 0 && <li className="px-3 py-2 text-sm text-qir-text-muted">No results found</li>}
          {shown.map((entry, index) => (
            <li
              key={`${entry.section}-${entry.label}`}
              role="option"
              aria-selected={index === selected}
              className={`flex cursor-pointer items-center gap-2 rounded-lg px-3 py-1.5 text-sm ${index === selected ? 'bg-qir-canvas' : ''}`}
              onPointerEnter={() => setSelected(index)}
              onClick={() => choose(entry)}
              ref={(el) => {
                if (index === selected) el?.scrollIntoView({ block: 'nearest' });
              }}
            >
              <span className="w-24 shrink-0 text-xs text-qir-text-muted">{entry.section}</span>
              <span className="flex-1 text-qir-text">{entry.label}</span>
              {entry.hint && <span className="text-xs text-qir-text-muted">{entry.hint}</span>}
            </li>
          ))}
        </ul>
        <p className="flex gap-3 border-t border-qir-border px-4 py-2 text-xs text-qir-text-muted">
          <span>↑ ↓ navigate</span>
          <span>↵ select</span>
          <span className="ml-auto">QIR Command Palette</span>
        </p>
      </div>
    </div>
  );
}
