// The folders QIR and its engines may read and write. Adding one widens access, so the
// device owner confirms it in the back end; revoking narrows it and is a plain write.
import { useEffect, useState } from 'react';
import { isDesktopShell } from '../../platform/bridge';
import { changeSecuritySetting } from '../../platform/ownerCheck';
import { prefixedRefusal } from '../../platform/preview';
import { openDialog } from '../../platform/shellServices';
import { fileAccessStore } from '../../stores/live';
import { Badge, OwnerCheckNotice, Refusal, Section } from './parts';

const GRANT_ACTION = 'grant access to the folder';

/** The engines' own MCP configuration follows the granted folders; its failure changes nothing here. */
function reconcile(): void {
  void fileAccessStore.getState().reconcileEngines().catch(() => undefined);
}

export function FileAccess() {
  const [workspace, setWorkspace] = useState('');
  const [roots, setRoots] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [refusal, setRefusal] = useState('');

  useEffect(() => {
    if (!isDesktopShell()) return;
    const load = async () => {
      try {
        const access = fileAccessStore.getState();
        const [root, granted] = await Promise.all([access.workspaceRoot(), access.grantedRoots()]);
        setWorkspace(root);
        setRoots(granted);
      } catch {
        // A failed read keeps what is shown.
      }
    };
    const timer = setTimeout(() => void load(), 0);
    const unlisten = fileAccessStore.getState().onGrantsChanged(() => void load());
    return () => {
      clearTimeout(timer);
      unlisten();
    };
  }, []);

  const add = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ directory: true, multiple: false, title: 'Grant QIR access to a folder' });
    } catch {
      return;
    }
    const path = typeof chosen === 'string' ? chosen : null;
    if (path === null || path === '' || roots.includes(path)) return;
    const next = [...roots, path].sort();
    setBusy(true);
    setRefusal('');
    setWaiting(GRANT_ACTION);
    try {
      const result = await changeSecuritySetting('granted_file_roots', JSON.stringify(next));
      if (!result.ok) {
        setRefusal(prefixedRefusal('Folder not added.', result.error));
        return;
      }
      setRoots(next);
      reconcile();
    } finally {
      setWaiting(null);
      setBusy(false);
    }
  };

  const revoke = async (path: string) => {
    const next = roots.filter((root) => root !== path);
    setBusy(true);
    try {
      await fileAccessStore.getState().setGrantedRoots(next);
      setRoots(next);
      reconcile();
    } catch {
      // Nothing changed, and the list still shows it.
    } finally {
      setBusy(false);
    }
  };

  return (
    <Section title="File Access" id="settings-file-access" testId="file-access-section">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">
          QIR and its AI engines can only read and write inside these folders. The workspace is always allowed; add others to grant access, remove to revoke. Granting here
          is what lets an engine build files for you — no restart needed.
        </p>
        <button type="button" className="qir-secondary-button shrink-0" disabled={busy} onClick={() => void add()}>
          Add folder…
        </button>
      </div>
      <ul className="mt-3 flex flex-col gap-2" aria-label="Folders QIR may use">
        <li className="flex items-center gap-2 text-sm">
          <span className="font-medium text-qir-text">Workspace</span>
          <Badge tone="plain">ALWAYS</Badge>
          <span className="min-w-0 truncate font-mono text-xs text-qir-text-muted" data-testid="workspace-root">
            {workspace || '—'}
          </span>
        </li>
        {roots.map((root) => (
          <li key={root} className="flex items-center gap-2 text-sm" data-testid="granted-root">
            <span className="min-w-0 flex-1 truncate font-mono text-xs text-qir-text">{root}</span>
            <button type="button" className="qir-text-button" disabled={busy} onClick={() => void revoke(root)} aria-label={`Revoke ${root}`}>
              Revoke
            </button>
          </li>
        ))}
      </ul>
      {roots.length === 0 && <p className="mt-2 text-sm text-qir-text-muted">No extra folders granted. QIR can only touch the workspace.</p>}
      <OwnerCheckNotice action={waiting} />
      <Refusal text={refusal} />
    </Section>
  );
}
