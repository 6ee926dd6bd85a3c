import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { chatStore, recorderStore, suggestionStore } from '../stores/live';
import type { Suggestion } from '../stores/suggestions';
import { isDesktopShell, isUnbuilt } from '../platform/bridge';

const SHOWN_MS = 15_000;

/** "QIR noticed": a suggestion from the desktop's pattern watch, shown for a short while. */
export function SuggestionCard() {
  const navigate = useNavigate();
  const [card, setCard] = useState<Suggestion | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) return;
    return suggestionStore.getState().onSuggestion(setCard);
  }, []);
  useEffect(() => {
    if (!card) return;
    const timer = setTimeout(() => setCard(null), SHOWN_MS);
    return () => clearTimeout(timer);
  }, [card]);

  if (!card) return null;
  const act = () => {
    setCard(null);
    if (card.type === 'pattern') {
      void recorderStore.getState().startRecording(card.pattern_description || `Workflow from ${card.app_name}`);
      return;
    }
    chatStore.setState({ restoredDraft: { content: `I was in ${card.app_name} and you noticed: "${card.suggestion}". Can you help me with this?`, attachments: [] } });
    navigate('/');
  };
  return (
    <aside aria-label="QIR noticed" className="fixed bottom-24 right-4 z-40 w-80 rounded-2xl border border-qir-border bg-qir-surface p-3 text-sm shadow-lg">
      <div className="flex items-center">
        <h2 className="font-semibold text-qir-text">QIR noticed</h2>
        <button type="button" className="qir-text-button ml-auto" aria-label="Close" onClick={() => setCard(null)}>
          x
        </button>
      </div>
      <p className="mt-1 text-qir-text">{card.suggestion}</p>
      <div className="mt-2 flex gap-2">
        {/* The workflow recorder's entry stays hidden while this version has no recorder. */}
        {(card.type !== 'pattern' || !isUnbuilt('recorder_start')) && (
          <button type="button" className="qir-secondary-button" onClick={act}>
            {card.type === 'pattern' ? 'Record it' : 'Tell me more'}
          </button>
        )}
        <button type="button" className="qir-text-button" onClick={() => setCard(null)}>
          Dismiss
        </button>
      </div>
    </aside>
  );
}
