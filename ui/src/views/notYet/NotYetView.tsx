import { MessageSquare } from 'lucide-react';
import { Link, useLocation } from 'react-router';
import { viewTitle } from '../../platform/platform';

// What each view will do once it is built, so a route that is not there yet still tells the
// user what to expect (and the way back).
const WHAT_IT_WILL_DO: Record<string, string> = {
  '/automations': 'Automations that run on schedules, thresholds and events, under the consents you approve.',
  '/code': 'Your code workspaces with their git views, project files and the code graph.',
  '/farm': 'Background tasks running in their own worktrees, with their progress and results.',
  '/jobs': 'Jobs sent from QIR Mobile, waiting for your approval or running.',
  '/connections': 'MCP servers, connected accounts, webhooks and the permissions QIR has.',
};

// Stands in the route table for a view that is not built yet.
export default function NotYetView() {
  const { pathname } = useLocation();
  const what = WHAT_IT_WILL_DO[pathname] ?? '';
  return (
    <div className="qir-page-scroll">
      <div className="mx-auto flex max-w-xl flex-col items-start gap-3 py-10">
        <p className="text-base font-semibold text-qir-text" data-testid="not-yet">
          {viewTitle(pathname)} is not available yet.
        </p>
        {what && <p className="text-sm text-qir-text-muted">When it is built: {what}</p>}
        <p className="text-sm text-qir-text-muted">The chat works now: ask QIR there.</p>
        <Link to="/" className="qir-secondary-button">
          <MessageSquare size={14} aria-hidden="true" />
          Back to Chat
        </Link>
      </div>
    </div>
  );
}
