// The demo player's control bar and caption, above the frame while a demo runs, with its keys:
// → continue, space pause, esc stop, h hide. Its "goto" beats navigate through here.
import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { demoStore, useChat, useDemo } from '../stores/live';

export function DemoBar() {
  const navigate = useNavigate();
  const running = useDemo((s) => s.running);
  const hidden = useDemo((s) => s.hidden);
  const paused = useDemo((s) => s.paused);
  const index = useDemo((s) => s.index);
  const script = useDemo((s) => s.script);
  const status = useDemo((s) => s.status);
  const caption = useDemo((s) => s.caption);
  const typing = useChat((s) => s.demoTyping !== null);

  useEffect(() => {
    const onNav = (event: Event) => {
      const path = (event as CustomEvent<unknown>).detail;
      if (typeof path === 'string') navigate(path);
    };
    window.addEventListener('demo-nav', onNav);
    return () => window.removeEventListener('demo-nav', onNav);
  }, [navigate]);

  useEffect(() => {
    if (!running) return;
    const onKey = (event: KeyboardEvent) => {
      const demo = demoStore.getState();
      if (event.key === 'Escape') {
        demo.stop();
        return;
      }
      if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return;
      const target = event.target as HTMLElement | null;
      const field = target !== null && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
      // The composer counts as outside while the demo itself types into it.
      if (field && !(typing && target?.getAttribute('aria-label') === 'Message QIR')) return;
      if (event.key === 'ArrowRight') demo.advance();
      else if (event.key === ' ') demo.togglePause();
      else if (event.key === 'h') demo.toggleHidden();
      else return;
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [running, typing]);

  if (!running) return null;
  const beat = script?.beats[index];
  return (
    <>
      {caption && (
        <p role="status" className="fixed bottom-28 left-1/2 z-50 max-w-xl -translate-x-1/2 rounded-xl bg-black/80 px-4 py-2 text-center text-sm text-white">
          {caption}
        </p>
      )}
      {!hidden && (
        <div role="toolbar" aria-label="Demo controls" className="fixed top-3 left-1/2 z-50 flex -translate-x-1/2 items-center gap-3 rounded-xl border border-qir-border bg-qir-surface px-4 py-2 text-xs text-qir-text shadow-lg" data-testid="demo-bar">
          <span className="font-semibold text-qir-danger">● DEMO</span>
          <span>
            {index + 1}/{script?.beats.length ?? 0}
            {beat?.section ? ` · ${beat.section}` : ''}
          </span>
          <span className="text-qir-text-muted">{status}</span>
          <span className="text-qir-text-muted">{paused ? '→ continue' : 'space pause'} · esc stop · h hide</span>
          <button type="button" className="qir-secondary-button" onClick={() => (paused ? demoStore.getState().advance() : demoStore.getState().togglePause())}>
            {paused ? 'Continue' : 'Pause'}
          </button>
          <button type="button" className="qir-secondary-button" onClick={() => demoStore.getState().stop()}>
            Stop
          </button>
        </div>
      )}
    </>
  );
}
