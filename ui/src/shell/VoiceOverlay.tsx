import { Mic, MicOff } from 'lucide-react';
import { useLocation } from 'react-router';
import { useVoice, voiceStore } from '../stores/live';

/** What the voice assistant heard, shown while it listens for a command. */
export function VoiceOverlay() {
  const { pathname } = useLocation();
  const state = useVoice((s) => s.state);
  const transcript = useVoice((s) => s.transcript);
  const available = useVoice((s) => s.platformAvailable);
  if (pathname === '/dashboard' || !available) return null;
  if (state === 'listening' && transcript !== '') {
    return (
      <div role="status" className="fixed bottom-24 left-1/2 z-40 -translate-x-1/2 rounded-2xl border border-qir-border bg-qir-surface px-4 py-3 shadow-lg">
        <p className="text-xs font-semibold text-qir-text-muted">QIR Listening</p>
        <p className="text-sm text-qir-text">
          {transcript}
          <span className="animate-pulse">▍</span>
        </p>
      </div>
    );
  }
  if (state === 'wake-detected' && transcript === '') {
    return (
      <div role="status" className="fixed bottom-24 left-1/2 z-40 -translate-x-1/2 rounded-2xl border border-qir-border bg-qir-surface px-4 py-3 text-sm text-qir-text shadow-lg">
        I'm listening...
      </div>
    );
  }
  return null;
}

/** The wake-word switch of the quick-ask bar. */
export function WakeToggle() {
  const on = useVoice((s) => s.wakeEnabled);
  const available = useVoice((s) => s.platformAvailable);
  const state = useVoice((s) => s.state);
  const error = useVoice((s) => s.errorMsg);
  const title = state === 'error' ? `Voice error: ${error || 'Microphone unavailable'}` : on ? 'Turn off voice input' : 'Turn on voice input';
  return (
    <button type="button" className="qir-icon-button" aria-label={on ? 'Turn off voice input' : 'Turn on voice input'} title={title} data-voice-state={state} disabled={!available} onClick={() => voiceStore.getState().toggleWake()}>
      {on ? <Mic size={16} aria-hidden="true" /> : <MicOff size={16} aria-hidden="true" />}
    </button>
  );
}
