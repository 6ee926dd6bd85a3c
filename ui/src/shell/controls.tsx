// Controls that many views share: the on/off switch and the inline text renderer.
import { inlinePieces } from '../lib/inlineText';

export interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
  busy?: boolean;
  tone?: 'gold' | 'green';
}

export function Switch({ checked, onChange, label, disabled = false, busy = false, tone = 'gold' }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-busy={busy || undefined}
      disabled={disabled}
      className={`qir-switch${tone === 'green' ? ' is-green' : ''}`}
      onClick={() => {
        if (!busy) onChange(!checked);
      }}
    >
      <span className="qir-switch__thumb" aria-hidden="true" />
    </button>
  );
}

export function InlineText({ text }: { text: string }) {
  return (
    <>
      {inlinePieces(text).map((piece, index) => {
        if (piece.kind === 'code') return <code key={index}>{piece.text}</code>;
        if (piece.kind === 'strong') return <strong key={index}>{piece.text}</strong>;
        if (piece.kind === 'em') return <em key={index}>{piece.text}</em>;
        return <span key={index}>{piece.text}</span>;
      })}
    </>
  );
}
