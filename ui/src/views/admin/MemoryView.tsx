// /admin/memory: the admin side's memories, by category or by search, with adding and deleting.
// A refused add or delete says why and leaves the form and the list as they were.
import { Trash2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { cut, MEMORY_CATEGORIES, MEMORY_CUT, memoryBadge, memoryOf, recalledText, relevanceText, type Memory, type MemoryCategory } from '../../lib/adminRecords';
import { errorText } from '../../platform/bridge';
import { CentredSpinner } from '../../controls/Spinner';
import { VirtualList } from '../../controls/VirtualList';
import { adminDataStore } from '../../stores/adminData';
import { AdminOnly } from './AdminOnly';
import { AdminPage, CHOICE_BUTTON, useLoadAfterPaint } from './parts';

function MemoryRow({ memory, onDelete }: { memory: Memory; onDelete: () => void }) {
  const relevance = relevanceText(memory);
  const recalled = recalledText(memory);
  return (
    <div className="pb-2" data-testid="memory-row">
      <div className="flex items-start gap-3 rounded-xl border border-qir-border bg-qir-surface p-3">
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <div className="flex flex-wrap items-center gap-2 text-xs">
            {memory.category !== '' && (
              <span className="rounded-full px-2 py-0.5 font-semibold" style={memoryBadge(memory.category)} data-testid="memory-category">
                {memory.category}
              </span>
            )}
            {relevance && <span className="text-qir-text-muted">{relevance}</span>}
            {recalled && <span className="text-qir-text-muted">{recalled}</span>}
          </div>
          <p className="whitespace-pre-wrap break-words text-sm text-qir-text">{cut(memory.content, MEMORY_CUT)}</p>
        </div>
        <button type="button" className="qir-icon-button shrink-0" aria-label={`Delete memory ${memory.id}`} title="Delete memory" onClick={onDelete}>
          <Trash2 size={14} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

function MemoryPage() {
  const [memories, setMemories] = useState<Memory[]>([]);
  const [loading, setLoading] = useState(true);
  const [filter, setFilter] = useState<MemoryCategory | null>(null);
  const [query, setQuery] = useState('');
  const [searchMode, setSearchMode] = useState(false);
  const [adding, setAdding] = useState(false);
  const [draft, setDraft] = useState('');
  const [draftCategory, setDraftCategory] = useState<MemoryCategory>('fact');
  const [saving, setSaving] = useState(false);
  const [addError, setAddError] = useState<string | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  // Only the newest load or search fills the list.
  const request = useRef(0);

  const load = async (category: MemoryCategory | null) => {
    const mine = ++request.current;
    setLoading(true);
    const list = (await adminDataStore.getState().getMemories()).map(memoryOf);
    if (request.current !== mine) return;
    setMemories(category === null ? list : list.filter((memory) => memory.category === category));
    setLoading(false);
  };
  useLoadAfterPaint(() => void load(filter));

  const search = async () => {
    setListError(null);
    if (searchMode) {
      setQuery('');
      setSearchMode(false);
      return load(filter);
    }
    const text = query.trim();
    if (text === '') return load(filter);
    const mine = ++request.current;
    setLoading(true);
    try {
      const found = (await adminDataStore.getState().searchMemories(text)).map(memoryOf);
      if (request.current !== mine) return;
      setMemories(found);
      setSearchMode(true);
    } catch (error) {
      if (request.current === mine) setListError(errorText(error));
    } finally {
      if (request.current === mine) setLoading(false);
    }
  };

  const pressFilter = (category: MemoryCategory | null) => {
    const next = category === filter ? null : category;
    setFilter(next);
    setSearchMode(false);
    setListError(null);
    void load(next);
  };

  const save = async () => {
    const text = draft.trim();
    if (text === '' || saving) return;
    setSaving(true);
    setAddError(null);
    try {
      await adminDataStore.getState().addMemory(text, draftCategory);
      setDraft('');
      setDraftCategory('fact');
      setAdding(false);
      void load(filter);
    } catch (error) {
      setAddError(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (memory: Memory) => {
    setListError(null);
    try {
      await adminDataStore.getState().deleteMemory(memory.id);
      setMemories((now) => now.filter((entry) => entry.id !== memory.id));
    } catch (error) {
      setListError(errorText(error));
    }
  };

  return (
    <AdminPage
      title="Memory"
      subtitle={`${memories.length} memories stored`}
      testId="admin-memory"
      actions={
        <button
          type="button"
          className="qir-secondary-button"
          aria-expanded={adding}
          onClick={() => {
            setAdding(!adding);
            setAddError(null);
          }}
        >
          + Add Memory
        </button>
      }
    >
      {adding && (
        <section aria-label="Add a memory" className="flex flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="memory-form">
          <textarea
            rows={3}
            className="w-full rounded-lg border border-qir-border bg-qir-canvas p-2 text-sm text-qir-text"
            placeholder="Memory content..."
            aria-label="Memory content"
            value={draft}
            onChange={(event) => setDraft(event.target.value)}
          />
          <div className="flex flex-wrap items-center gap-2" role="group" aria-label="Memory category">
            {MEMORY_CATEGORIES.map((category) => (
              <button key={category} type="button" className={CHOICE_BUTTON} aria-pressed={draftCategory === category} onClick={() => setDraftCategory(category)}>
                {category}
              </button>
            ))}
            <button type="button" className="qir-secondary-button ml-auto" disabled={saving} onClick={() => void save()}>
              Save
            </button>
          </div>
          {addError !== null && (
            <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="memory-add-error">
              {addError}
            </p>
          )}
        </section>
      )}

      <div className="flex flex-wrap items-center gap-2">
        <input
          className="min-w-0 flex-1 rounded-lg border border-qir-border bg-qir-surface px-3 py-2 text-sm text-qir-text"
          placeholder="Search memories..."
          aria-label="Search memories"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void search();
          }}
        />
        <button type="button" className="qir-secondary-button" onClick={() => void search()}>
          {searchMode ? 'Clear' : 'Search'}
        </button>
      </div>
      <div className="flex flex-wrap gap-2" role="group" aria-label="Memory filter">
        <button type="button" className={CHOICE_BUTTON} aria-pressed={filter === null} onClick={() => pressFilter(null)}>
          All
        </button>
        {MEMORY_CATEGORIES.map((category) => (
          <button key={category} type="button" className={CHOICE_BUTTON} aria-pressed={filter === category} onClick={() => pressFilter(category)}>
            {category}
          </button>
        ))}
      </div>

      {listError !== null && (
        <p role="alert" className="text-sm" style={{ color: 'var(--danger-strong)' }} data-testid="memory-list-error">
          {listError}
        </p>
      )}
      {loading ? (
        <div className="h-40">
          <CentredSpinner label="Loading memories" />
        </div>
      ) : memories.length === 0 ? (
        <p className="rounded-xl border border-dashed border-qir-border p-6 text-center text-sm text-qir-text-muted">No memories found</p>
      ) : (
        <VirtualList
          items={memories}
          rowHeight={88}
          measured
          maxHeight={640}
          label="Memories"
          testId="memory-list"
          rowKey={(memory, index) => memory.id || `memory-${index}`}
          renderRow={(memory) => <MemoryRow memory={memory} onDelete={() => void remove(memory)} />}
        />
      )}
    </AdminPage>
  );
}

export default function MemoryView() {
  return (
    <AdminOnly title="Memory">
      <MemoryPage />
    </AdminOnly>
  );
}
