// The user's cognitive state as a small chip, shown only for a confident reading.
import { useEffect } from 'react';
import { COGNITIVE_COLOURS, cognitiveChip } from '../lib/operations';
import { cognitiveStore, useCognitive } from '../stores/live';

export function CognitiveChip() {
  const current = useCognitive((s) => s.current);
  useEffect(() => {
    void cognitiveStore.getState().fetchState();
  }, []);
  const chip = cognitiveChip(current);
  if (!chip) return null;
  return (
    <span className="inline-flex items-center gap-1 rounded-full border border-qir-border px-2 py-0.5 text-xs text-qir-text" data-testid="cognitive-chip">
      <span aria-hidden="true" style={{ color: COGNITIVE_COLOURS[chip.state] }}>
        {chip.icon}
      </span>
      {chip.label} {chip.percent}%
    </span>
  );
}
