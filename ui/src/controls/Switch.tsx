// The on/off switch that many views share.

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
