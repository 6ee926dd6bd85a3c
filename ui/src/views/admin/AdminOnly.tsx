// Every admin route passes through here: a spinner until the build's admin flag is known, the
// back end's own refusal in a build without the console, and only then the view, so such a
// build never sends an admin, audit or outcome-card command from these pages.
import type { ReactNode } from 'react';
import { NotAvailable } from '../../controls/NotAvailable';
import { CentredSpinner } from '../../controls/Spinner';
import { useAdminStore } from '../../stores/admin';

/** What the back end answers every admin command in a build without the console. */
export const NOT_ADMIN_BUILD = 'The admin console is only available in admin builds.';

export function AdminOnly({ title, children }: { title: string; children: ReactNode }) {
  const checked = useAdminStore((state) => state.checked);
  const isAdmin = useAdminStore((state) => state.isAdmin);
  if (!checked) return <CentredSpinner label="Checking the admin console" />;
  if (!isAdmin)
    return (
      <div className="qir-page-scroll" data-testid="admin-only">
        <div className="mx-auto flex max-w-xl flex-col gap-3 py-6">
          <h2 className="qir-page-title text-qir-text">{title}</h2>
          <NotAvailable title={title} sentence={NOT_ADMIN_BUILD} />
        </div>
      </div>
    );
  return <>{children}</>;
}
