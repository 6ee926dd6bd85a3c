import { lazy, Suspense } from 'react';
import { usePathPicker } from '../platform/pathPicker';

// Loaded with the first file or folder asked for, not with the page.
const PickerDialog = lazy(() => import('./PathPickerDialog'));

/** The in-page stand-in for the file dialogs; mounted once at the top of the page. */
export function PathPicker() {
  const pending = usePathPicker((state) => state.pending);
  if (!pending) return null;
  return (
    <Suspense fallback={null}>
      <PickerDialog key={pending.id} />
    </Suspense>
  );
}
