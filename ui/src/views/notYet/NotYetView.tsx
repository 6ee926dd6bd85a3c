import { useLocation } from 'react-router';
import { viewTitle } from '../../platform/platform';

// Stands in the route table for a view that is not built yet.
export default function NotYetView() {
  const { pathname } = useLocation();
  return (
    <div className="qir-page-scroll">
      <p className="text-sm text-qir-text-muted" data-testid="not-yet">
        {viewTitle(pathname)} is not available yet.
      </p>
    </div>
  );
}
