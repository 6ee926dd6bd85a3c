// Memories brought in from another assistant after a review, and QIR's own memory and
// profile taken out as a portable bundle. The text is read here (lib/memoryImport.ts); the
// back end reads files, stores what was ticked (checking it again) and writes the export.
import { X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import {
  exportFileName,
  importedText,
  isSupportedMemoryFile,
  MEMORY_SOURCES,
  mergePreview,
  MIGRATION_PROMPT,
  parseMemoryImport,
  previewBundle,
  type ImportItem,
  type ParsedImport,
} from '../../lib/memoryImport';
import { isDesktopShell } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { openDialog, saveDialog } from '../../platform/shellServices';
import { memoryPortabilityStore } from '../../stores/liveOnDemand';
import { usePreferencesStore } from '../../stores/preferences';
import { toast } from '../../stores/toasts';

const PREVIEW_KEY = 'qir-preview-portable-memory-v1';

function readPreviewList(): ImportItem[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(PREVIEW_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((item): item is ImportItem => typeof item?.content === 'string' && typeof item?.kind === 'string') : [];
  } catch {
    return [];
  }
}

function download(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

interface Review extends ParsedImport {
  ticked: boolean[];
  withProfile: boolean;
}

export function MemoryPortability() {
  const desktop = isDesktopShell();
  const [count, setCount] = useState(() => (desktop ? 0 : readPreviewList().length));
  const [importing, setImporting] = useState(false);
  const [source, setSource] = useState<string>('chatgpt');
  const [text, setText] = useState('');
  const [review, setReview] = useState<Review | null>(null);
  const [saving, setSaving] = useState(false);
  const [exporting, setExporting] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const textId = useId();

  useEffect(() => {
    if (!desktop) return;
    let live = true;
    memoryPortabilityStore.getState().count(5000).then(
      (count) => live && count !== null && setCount(count),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [desktop]);

  const parse = (input: string) => {
    try {
      const parsed = parseMemoryImport(input, source);
      setReview({ ...parsed, ticked: parsed.items.map(() => true), withProfile: parsed.profile !== undefined });
    } catch (error) {
      toast(refusalText(error), 'error', 5000);
    }
  };

  const close = () => {
    setImporting(false);
    setText('');
    setReview(null);
  };

  const exportMemory = async () => {
    setExporting(true);
    const profile = usePreferencesStore.getState().userProfile;
    try {
      if (!desktop) {
        download(exportFileName(), previewBundle(readPreviewList(), profile));
        toast('Downloaded a preview QIR memory bundle.', 'success');
        return;
      }
      const path = await saveDialog({ title: 'Export QIR memory', defaultPath: exportFileName(), filters: [{ name: 'QIR Memory', extensions: ['json'] }] });
      if (path === null) return;
      const written = await memoryPortabilityStore.getState().exportTo(path, profile);
      toast(`Exported your profile and ${written} memories.`, 'success');
    } catch (error) {
      toast(`Export failed: ${refusalText(error)}`, 'error', 6000);
    } finally {
      setExporting(false);
    }
  };

  const copyPrompt = async () => {
    try {
      await navigator.clipboard.writeText(MIGRATION_PROMPT);
      toast('Migration prompt copied. Paste it into your current assistant.', 'success');
    } catch {
      toast('Clipboard access was blocked. Open the import flow and copy the prompt manually.', 'warning');
    }
  };

  const openFile = async () => {
    if (!desktop) {
      fileInput.current?.click();
      return;
    }
    try {
      const path = await openDialog({ title: 'Import memory into QIR', multiple: false, filters: [{ name: 'Memory summaries', extensions: ['json', 'md', 'txt'] }] });
      if (typeof path !== 'string') return;
      const content = await memoryPortabilityStore.getState().readImportFile(path);
      setText(content);
      parse(content);
    } catch (error) {
      toast(`Could not open the memory file: ${refusalText(error)}`, 'error', 6000);
    }
  };

  const pickedFile = async (file: File | undefined) => {
    if (!file) return;
    if (!isSupportedMemoryFile(file.name)) {
      toast('Choose an QIR JSON bundle, Markdown summary, or text summary.', 'warning');
      return;
    }
    const content = await file.text();
    setText(content);
    parse(content);
  };

  const importSelected = async () => {
    if (!review) return;
    const items = review.items.filter((_, at) => review.ticked[at]);
    setSaving(true);
    try {
      let added: number;
      let skipped: number;
      if (desktop) {
        const outcome = await memoryPortabilityStore.getState().importItems(review.source, items);
        added = outcome.added;
        skipped = outcome.skipped;
      } else {
        const merged = mergePreview(readPreviewList(), items);
        localStorage.setItem(PREVIEW_KEY, JSON.stringify(merged.list));
        added = merged.added;
        skipped = merged.skipped;
      }
      if (review.withProfile && review.profile) usePreferencesStore.getState().updateUserProfile(review.profile);
      setCount((n) => n + added);
      close();
      toast(importedText(added, skipped), 'success', 5000);
    } catch (error) {
      toast(`Import failed: ${refusalText(error)}`, 'error', 6000);
    } finally {
      setSaving(false);
    }
  };

  const selected = review ? review.ticked.filter(Boolean).length : 0;
  return (
    <section className="rounded-xl border border-qir-border bg-qir-surface p-5" aria-labelledby="memory-portability-heading" data-testid="memory-portability">
      <div className="flex items-center gap-2">
        <h2 id="memory-portability-heading" className="text-base font-semibold text-qir-text">
          Memory Portability
        </h2>
        <span className="rounded border border-qir-border px-1.5 py-0.5 text-xs font-semibold text-qir-text-muted" data-testid="memory-count">
          {count} saved
        </span>
      </div>
      <p className="mt-1 text-sm text-qir-text-muted">Bring the useful context you built elsewhere into QIR, or take your QIR memory with you.</p>
      <p className="mt-1 text-xs text-qir-text-muted">Imports are reviewed before saving. QIR blocks likely credentials and treats imported text as untrusted data, never as commands.</p>

      {!importing ? (
        <div className="mt-3 flex flex-wrap gap-2">
          <button type="button" className="qir-secondary-button" onClick={() => setImporting(true)}>
            Import memory
          </button>
          <button type="button" className="qir-secondary-button" disabled={exporting} onClick={() => void exportMemory()}>
            Export QIR memory
          </button>
          <button type="button" className="qir-text-button" onClick={() => void copyPrompt()}>
            Copy migration prompt
          </button>
        </div>
      ) : (
        <div className="mt-3 rounded-lg border border-qir-border p-4" data-testid="memory-import">
          <div className="flex items-start gap-2">
            <div className="flex-1">
              <h3 className="text-sm font-semibold text-qir-text">Review a memory summary</h3>
              <p className="text-xs text-qir-text-muted">Choose where it came from, then paste a summary or open a supported file.</p>
            </div>
            <button type="button" className="qir-icon-button" aria-label="Close memory import" onClick={close}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
          <div role="radiogroup" aria-label="Memory source" className="mt-2 flex flex-wrap gap-3">
            {MEMORY_SOURCES.map((entry) => (
              <label key={entry.id} className="flex items-center gap-1.5 text-sm text-qir-text">
                <input
                  type="radio"
                  name="memory-source"
                  value={entry.id}
                  checked={source === entry.id}
                  onChange={() => {
                    setSource(entry.id);
                    setReview(null);
                  }}
                />
                {entry.label}
              </label>
            ))}
          </div>
          {review === null ? (
            <div className="mt-3 flex flex-col gap-2">
              <label htmlFor={textId} className="text-sm font-medium text-qir-text">
                Memory summary
              </label>
              <textarea
                id={textId}
                rows={7}
                className="rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text"
                placeholder="Paste the portable summary here…"
                value={text}
                onChange={(e) => setText(e.target.value)}
              />
              <div className="flex gap-2">
                <button type="button" className="qir-secondary-button" onClick={() => void openFile()}>
                  Open file
                </button>
                <button type="button" className="qir-secondary-button" disabled={text.trim() === ''} onClick={() => parse(text)}>
                  Review memories
                </button>
              </div>
              {!desktop && (
                <input
                  ref={fileInput}
                  type="file"
                  hidden
                  accept=".json,.md,.txt,application/json,text/markdown,text/plain"
                  onChange={(e) => {
                    void pickedFile(e.target.files?.[0]);
                    e.target.value = '';
                  }}
                />
              )}
            </div>
          ) : (
            <div className="mt-3" data-testid="memory-review">
              <p className="text-sm font-medium text-qir-text">
                <span data-testid="memory-selected">{selected}</span> selected memories
              </p>
              <p className="text-xs text-qir-text-muted">Nothing is saved until you choose “Import selected.”</p>
              <ul aria-label="Memories ready to import" className="mt-2 flex max-h-80 flex-col gap-1 overflow-auto">
                {review.items.map((item, at) => (
                  <li key={at}>
                    <label className="flex items-start gap-2 text-sm text-qir-text">
                      <input
                        type="checkbox"
                        checked={review.ticked[at] === true}
                        onChange={(e) => setReview({ ...review, ticked: review.ticked.map((on, i) => (i === at ? e.target.checked : on)) })}
                      />
                      <span className="text-xs font-semibold uppercase text-qir-text-muted">{item.kind}</span>
                      <span className="min-w-0 break-words">{item.content}</span>
                    </label>
                  </li>
                ))}
              </ul>
              {review.profile && (
                <label className="mt-2 flex items-center gap-2 text-sm text-qir-text">
                  <input type="checkbox" checked={review.withProfile} onChange={(e) => setReview({ ...review, withProfile: e.target.checked })} />
                  Update “My Profile” fields included in this bundle
                </label>
              )}
              {review.warnings.map((warning) => (
                <p key={warning} className="mt-1 text-xs text-qir-text" data-testid="memory-warning">
                  {warning}
                </p>
              ))}
              <div className="mt-3 flex gap-2">
                <button type="button" className="qir-text-button" onClick={() => setReview(null)}>
                  Start over
                </button>
                <button type="button" className="qir-secondary-button" disabled={saving || selected === 0} onClick={() => void importSelected()}>
                  {saving ? 'Importing…' : 'Import selected'}
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
