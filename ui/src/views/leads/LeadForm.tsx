// "Add New Lead": a lead added by hand, for the active client.
import { useState } from 'react';
import { estimatedValue, LEAD_SOURCES } from '../../lib/leads';
import { leadStore } from '../../stores/liveOnDemand';

const EMPTY = { name: '', email: '', phone: '', company: '', source: 'manual', value: '' };
const INPUT = 'w-full rounded-lg border border-qir-border bg-qir-surface px-3 py-2 text-sm text-qir-text';

export function LeadForm({ onClose }: { onClose: () => void }) {
  const [form, setForm] = useState(EMPTY);
  const field = (key: keyof typeof EMPTY) => ({
    value: form[key],
    onChange: (e: { target: { value: string } }) => setForm({ ...form, [key]: e.target.value }),
  });
  const submit = async () => {
    const { name, email, phone, company, source, value } = form;
    await leadStore.getState().createLead({ name, email, phone, company, source, value: estimatedValue(value) });
    setForm(EMPTY);
    onClose();
  };
  return (
    <form
      className="flex flex-col gap-3 rounded-xl border border-qir-border bg-qir-surface p-4"
      aria-labelledby="add-lead-title"
      onSubmit={(e) => {
        e.preventDefault();
        if (form.name.trim() !== '') void submit();
      }}
    >
      <h2 id="add-lead-title" className="text-base font-semibold text-qir-text">
        Add New Lead
      </h2>
      <div className="grid grid-cols-2 gap-3">
        <label className="text-xs text-qir-text-muted">
          Full Name *
          <input className={INPUT} {...field('name')} />
        </label>
        <label className="text-xs text-qir-text-muted">
          Email *
          <input type="email" className={INPUT} {...field('email')} />
        </label>
        <label className="text-xs text-qir-text-muted">
          Phone
          <input className={INPUT} {...field('phone')} />
        </label>
        <label className="text-xs text-qir-text-muted">
          Company
          <input className={INPUT} {...field('company')} />
        </label>
        <label className="text-xs text-qir-text-muted">
          Source
          <select className={INPUT} {...field('source')}>
            {LEAD_SOURCES.map((source) => (
              <option key={source.id} value={source.id}>
                {source.label}
              </option>
            ))}
          </select>
        </label>
        <label className="text-xs text-qir-text-muted">
          Estimated Value ($)
          <input inputMode="decimal" className={INPUT} {...field('value')} />
        </label>
      </div>
      <div className="flex gap-2">
        <button type="submit" className="qir-secondary-button" disabled={form.name.trim() === ''}>
          Add Lead
        </button>
        <button type="button" className="qir-text-button" onClick={onClose}>
          Cancel
        </button>
      </div>
    </form>
  );
}
