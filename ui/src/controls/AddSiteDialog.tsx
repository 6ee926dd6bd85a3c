// "Add a site": a website that is not in the Torvan account, added by hand (usually one that
// is connected only through WordPress). On success the connections view takes over.
import { useEffect, useId, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { addressDomain, addSitePreview, EXAMPLE_DOMAIN, siteBridgeBase } from '../lib/siteAddress';
import { useSiteStore } from '../stores/sites';

export function AddSiteDialog({ onClose, stayOnPage = false }: { onClose: () => void; stayOnPage?: boolean }) {
  const navigate = useNavigate();
  const titleId = useId();
  const [name, setName] = useState('');
  const [address, setAddress] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const first = useRef<HTMLInputElement>(null);
  const preview = addSitePreview(address);

  useEffect(() => {
    first.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const submit = async () => {
    const domain = addressDomain(address);
    if (domain === null) {
      setError(`That doesn't look like a website address, e.g. ${EXAMPLE_DOMAIN}`);
      return;
    }
    setBusy(true);
    setError(null);
    useSiteStore.setState({ pendingConnectFor: domain, pendingConnectAddress: siteBridgeBase(address) });
    const result = await useSiteStore.getState().addSite(name, address);
    setBusy(false);
    if (!result.ok) {
      useSiteStore.setState({ pendingConnectFor: null, pendingConnectAddress: null });
      setError(result.error || "The site couldn't be added.");
      return;
    }
    onClose();
    if (!stayOnPage) navigate('/connections');
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" data-testid="add-site-backdrop" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <form
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className="w-full max-w-md rounded-2xl border border-qir-border bg-qir-surface p-5 shadow-xl"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2 id={titleId} className="text-lg font-semibold text-qir-text">
          Add a site
        </h2>
        <p className="mt-1 text-sm text-qir-text-muted">For a website that isn't in your Torvan account yet, such as one connected only through WordPress.</p>
        <label className="mt-3 block text-sm text-qir-text">
          Name
          <input ref={first} className="mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1.5 text-sm" maxLength={100} placeholder="Northside Dance Studio" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="mt-3 block text-sm text-qir-text">
          Address
          <input className="mt-1 w-full rounded-lg border border-qir-border bg-qir-canvas px-2 py-1.5 text-sm" placeholder="https://www.example.com" value={address} onChange={(e) => setAddress(e.target.value)} />
        </label>
        {preview !== null && (
          <p className="mt-1 text-xs text-qir-text-muted" data-testid="add-site-preview">
            {preview}
          </p>
        )}
        {error && (
          <p role="alert" className="mt-2 text-sm" style={{ color: 'var(--danger-strong)' }}>
            {error}
          </p>
        )}
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="qir-text-button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="qir-secondary-button" disabled={busy}>
            {busy ? 'Adding…' : 'Add site'}
          </button>
        </div>
      </form>
    </div>
  );
}
