// What the user tells QIR about themselves: written to the preferences store one field at a
// time, kept on this computer and put into the assistant's system prompt.
import { X } from 'lucide-react';
import { useId, useState } from 'react';
import type { UserProfile } from '../../lib/preferencesRecord';
import { usePreferencesStore } from '../../stores/preferences';
import { MemoryPortability } from './MemoryPortability';
import { Section } from './parts';

type TextField = Exclude<keyof UserProfile, 'skills'>;

function ProfileText({ field, label, rows, placeholder }: { field: TextField; label: string; rows?: number; placeholder: string }) {
  const id = useId();
  const value = usePreferencesStore((s) => s.userProfile[field]);
  const write = (text: string) => usePreferencesStore.getState().updateUserProfile({ [field]: text });
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-sm font-medium text-qir-text">
        {label}
      </label>
      {rows === undefined ? (
        <input id={id} className="qir-input-shell rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text" value={value} placeholder={placeholder} onChange={(e) => write(e.target.value)} />
      ) : (
        <textarea id={id} rows={rows} className="rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text" value={value} placeholder={placeholder} onChange={(e) => write(e.target.value)} />
      )}
    </div>
  );
}

function Skills() {
  const id = useId();
  const skills = usePreferencesStore((s) => s.userProfile.skills);
  const [typed, setTyped] = useState('');
  const add = () => {
    const skill = typed.trim();
    if (skill === '') return;
    usePreferencesStore.getState().updateUserProfile({ skills: [...skills, skill] });
    setTyped('');
  };
  const remove = (index: number) => usePreferencesStore.getState().updateUserProfile({ skills: skills.filter((_, at) => at !== index) });
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-sm font-medium text-qir-text">
        Skills
      </label>
      {skills.length > 0 && (
        <ul className="flex flex-wrap gap-1.5" aria-label="Your skills">
          {skills.map((skill, index) => (
            <li key={`${skill}-${index}`} className="flex items-center gap-1 rounded-full border border-qir-border px-2 py-0.5 text-xs text-qir-text" data-testid="skill-chip">
              {skill}
              <button
                type="button"
                className="inline-flex h-5 w-5 items-center justify-center rounded-full text-qir-text-muted hover:bg-qir-canvas hover:text-qir-text"
                aria-label={`Remove ${skill}`}
                onClick={() => remove(index)}
              >
                <X size={12} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="flex gap-2">
        <input
          id={id}
          className="flex-1 rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text"
          value={typed}
          placeholder="Type a skill and press Enter..."
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
        />
        <button type="button" className="qir-secondary-button" onClick={add}>
          Add
        </button>
      </div>
    </div>
  );
}

export function ProfileTab() {
  return (
    <div className="flex flex-col gap-4">
      <Section title="Your Profile" id="settings-profile">
        <p className="mt-1 text-sm text-qir-text-muted">
          QIR uses this to compare your skills against job requirements, personalize recommendations, and tailor document generation.
        </p>
        <div className="mt-4 flex flex-col gap-4">
          <ProfileText field="summary" label="Professional Summary" rows={3} placeholder="Brief overview of who you are and what you do..." />
          <Skills />
          <ProfileText field="experience" label="Experience" rows={3} placeholder="Years of experience, key roles, industries worked in..." />
          <ProfileText field="jobPreferences" label="Job Preferences" rows={2} placeholder="What kind of roles are you looking for? Remote, hybrid? Full-time, contract? Industries?" />
          <ProfileText field="location" label="Location" placeholder="City, Province/State, Country" />
        </div>
      </Section>
      <MemoryPortability />
      <p className="text-xs text-qir-text-muted">
        Your profile data stays local on your machine. It&apos;s included in the AI system prompt so QIR can compare your skills against job requirements, customize resumes,
        and personalize advice. It is never synced to Torvan servers.
      </p>
    </div>
  );
}
