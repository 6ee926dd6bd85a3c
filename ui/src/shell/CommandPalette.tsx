// Command+K or Control+K opens the command palette anywhere; Escape closes it. The dialog itself
// is loaded the first time it opens.
import { lazy, Suspense, useEffect, useState } from 'react';

const CommandPaletteDialog = lazy(() => import('./CommandPaletteDialog'));

export function CommandPalette() {
  const [open, setOpen] = useState(false);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'k') {
        event.preventDefault();
        setOpen((o) => !o);
      } else if (event.key === 'Escape') setOpen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <CommandPaletteDialog onClose={() => setOpen(false)} />
    </Suspense>
  );
}
