import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { chatStore, useWorkspaces } from '../stores/live';
import { usePreferencesStore } from '../stores/preferences';
import { acceleratorPrefix } from '../platform/platform';
import { ComposerActions, ModelSwitcher } from '../controls/ModelSwitcher';
import { WakeToggle } from './VoiceOverlay';

const TOPICS: Record<string, string> = {
  '/dashboard': 'the dashboard',
  '/leads': 'leads',
  '/clients': 'clients',
  '/intelligence': 'intelligence',
  '/automations': 'automations',
  '/reports': 'reports',
  '/code': 'code',
  '/farm': 'the AI farm',
  '/space': 'QIR Space',
  '/jobs': 'mobile jobs',
  '/connections': 'connections',
  '/help': 'help',
  '/settings': 'settings',
};

/** The one-line ask field under every view but the chat. */
export function QuickAsk() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const [text, setText] = useState('');
  const bar = useRef<HTMLFormElement>(null);
  const workspace = useWorkspaces((s) => s.workspaces.find((w) => w.id === s.activeWorkspaceId) ?? null);
  const engine = usePreferencesStore((s) => s.activeEngine);
  const council = usePreferencesStore((s) => s.councilMode);

  useEffect(() => {
    const el = bar.current;
    if (!el) return;
    const publish = () => document.documentElement.style.setProperty('--composer-h', `${el.offsetHeight}px`);
    publish();
    const observer = new ResizeObserver(publish);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const send = () => {
    const content = text.trim();
    if (content === '') return;
    setText('');
    navigate('/');
    void chatStore.getState().sendMessage(content);
  };

  return (
    <form
      ref={bar}
      aria-label="Quick ask"
      className="flex items-center gap-2 border-t border-qir-border bg-qir-surface px-4 py-2"
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      <ComposerActions />
      <input
        aria-label="Ask QIR"
        className="min-w-[10rem] flex-1 rounded-lg border border-qir-border bg-qir-canvas px-3 py-1.5 text-sm text-qir-text placeholder:text-qir-text-muted"
        placeholder={`Ask QIR about ${TOPICS[pathname] ?? 'anything'}…`}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <span className="hidden shrink-0 whitespace-nowrap text-xs text-qir-text-muted lg:inline" title={workspace?.path ?? 'No workspace selected'}>
        {workspace?.name ?? 'No workspace'}
      </span>
      <span className="hidden shrink-0 whitespace-nowrap text-xs text-qir-text-muted xl:inline">
        {engine === 'ollama' ? 'Local-first' : 'Cloud engine'}
        {council ? ' · Council on' : ''} · Send {acceleratorPrefix()}↵ · Search {acceleratorPrefix()}K
      </span>
      <WakeToggle />
      <ModelSwitcher />
      <button type="submit" className="qir-secondary-button shrink-0">
        Send
      </button>
    </form>
  );
}
