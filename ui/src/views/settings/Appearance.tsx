import { Check, Monitor, Moon, Sun } from 'lucide-react';
import type { ThemePreference } from '../../lib/preferencesRecord';
import { usePreferencesStore } from '../../stores/preferences';
import { Section } from './parts';

const SCHEMES: readonly { id: ThemePreference; label: string; hint: string; swatch: [string, string]; Icon: typeof Sun }[] = [
  { id: 'light', label: 'Light', hint: 'The original QIR look', swatch: ['#FFFFFF', '#F0EBE0'], Icon: Sun },
  { id: 'dark', label: 'Dark', hint: 'Easier at night', swatch: ['#1B1E26', '#2E3340'], Icon: Moon },
  { id: 'system', label: 'System', hint: 'Follows your OS setting', swatch: ['#FFFFFF', '#1B1E26'], Icon: Monitor },
];

export function Appearance() {
  const theme = usePreferencesStore((s) => s.theme);
  return (
    <Section title="Appearance" id="settings-appearance">
      <p className="mt-1 text-sm text-qir-text-muted">Applies instantly across QIR and is remembered on this computer.</p>
      <div role="radiogroup" aria-label="Application color scheme" className="mt-3 grid grid-cols-3 gap-3">
        {SCHEMES.map(({ id, label, hint, swatch, Icon }) => {
          const chosen = theme === id;
          return (
            <label
              key={id}
              className={`qir-choice-card flex cursor-pointer flex-col gap-2 rounded-lg border p-3 ${chosen ? 'border-qir-gold' : 'border-qir-border'}`}
            >
              <input type="radio" name="color-scheme" value={id} checked={chosen} className="sr-only" onChange={() => usePreferencesStore.getState().setTheme(id)} />
              <span aria-hidden="true" className="flex h-8 overflow-hidden rounded border border-qir-border">
                <span className="flex-1" style={{ background: swatch[0] }} />
                <span className="flex-1" style={{ background: swatch[1] }} />
              </span>
              <span className="flex items-center gap-1.5 text-sm font-medium text-qir-text">
                <Icon size={14} aria-hidden="true" />
                {label}
                {chosen && <Check size={14} aria-hidden="true" className="ml-auto text-qir-gold-deep" />}
              </span>
              <span className="text-xs text-qir-text-muted">{hint}</span>
            </label>
          );
        })}
      </div>
    </Section>
  );
}
