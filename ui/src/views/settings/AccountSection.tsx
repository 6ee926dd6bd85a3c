import { useNavigate } from 'react-router';
import { useAccountStore } from '../../stores/account';
import { Section } from './parts';

function initials(first: string, last: string): string {
  return `${first.charAt(0)}${last.charAt(0)}`.toUpperCase();
}

export function AccountSection() {
  const navigate = useNavigate();
  const user = useAccountStore((s) => (s.authState.authenticated ? s.authState.user : null));
  const signOut = async () => {
    await useAccountStore.getState().logout();
    navigate('/login');
  };
  return (
    <Section title="Torvan Account" id="settings-account" testId="account-section">
      <p className="mt-1 text-sm text-qir-text-muted">Your connected Torvan subscription account.</p>
      {user ? (
        <div className="mt-3 flex items-center gap-3">
          <span aria-hidden="true" className="flex h-10 w-10 items-center justify-center rounded-full border border-qir-border text-sm font-semibold text-qir-text">
            {initials(user.first_name ?? '', user.last_name ?? '')}
          </span>
          <div className="min-w-0 flex-1">
            <p className="text-sm font-medium text-qir-text">{[user.first_name, user.last_name].filter(Boolean).join(' ')}</p>
            <p className="text-xs text-qir-text-muted">{user.email}</p>
          </div>
          <button type="button" className="qir-secondary-button" onClick={() => void signOut()}>
            Sign Out
          </button>
        </div>
      ) : (
        <p className="mt-3 flex items-center gap-2 text-sm text-qir-text-muted">
          <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ background: 'var(--dim-3)' }} />
          Not connected
        </p>
      )}
    </Section>
  );
}
