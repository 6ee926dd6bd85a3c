import { Loader2 } from 'lucide-react';

/** A centred busy indicator. */
export function CentredSpinner({ label }: { label: string }) {
  return (
    <div className="flex h-full w-full items-center justify-center" role="status" aria-label={label}>
      <Loader2 size={28} className="animate-spin text-qir-gold" aria-hidden="true" />
    </div>
  );
}
