// /help: the guide library (compiled into this chunk), its search and topic index, feedback and
// the support panel. F1 and the Help menu open it at the article for the page they came from.
import { ArrowLeft, ChevronDown, ChevronRight, Home, Search } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import {
  articleCount,
  arrivalPlace,
  categoriesOf,
  findArticles,
  groupByCategory,
  isMainCategory,
  MAIN_CATEGORIES,
  MATCH_LABELS,
  otherCategories,
  resultCount,
  type FoundArticle,
  type HelpArticle,
} from '../../lib/helpSearch';
import { PLATFORM } from '../../platform/platform';
import { toast } from '../../stores/toasts';
import { ArticleBody } from './ArticleBody';
import { helpArticles } from './articles';
import { categoryIcon } from './categoryIcons';
import { FeedbackForm } from './FeedbackForm';

const ARTICLES: readonly HelpArticle[] = helpArticles(PLATFORM);
const COUNTS = new Map(categoriesOf(ARTICLES).map((category) => [category, ARTICLES.filter((a) => a.category === category).length]));
const OTHER_CATEGORIES = otherCategories(ARTICLES);

const COMMON_TASKS = [
  { id: 'overview', title: 'Start using QIR', text: 'Understand the desktop, privacy model, and core workflows.' },
  { id: 'ai-engines', title: 'Choose an AI engine', text: 'Compare local, cloud API, and CLI options.' },
  { id: 'mcp-setup', title: 'Connect a tool', text: 'Add an MCP server and confirm that it is working.' },
  { id: 'privacy-security', title: 'Protect sensitive data', text: 'Review redaction, storage, and engine boundaries.' },
  { id: 'send-modes', title: 'Run work in the right mode', text: 'Choose Normal, Background, or Council before sending.' },
  { id: 'troubleshooting', title: 'Fix a problem', text: 'Recover from common engine, connection, and sync failures.' },
] as const;

const articleElementId = (id: string) => `help-article-${id}`;

function CategoryButton({ category, selected, onPress }: { category: string; selected: boolean; onPress: () => void }) {
  const Icon = categoryIcon(category);
  return (
    <button
      type="button"
      aria-pressed={selected}
      className={`flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left text-sm ${selected ? 'bg-qir-canvas font-semibold text-qir-text' : 'text-qir-text-muted hover:bg-qir-canvas'}`}
      onClick={onPress}
    >
      <Icon size={15} aria-hidden="true" className="shrink-0" />
      <span className="min-w-0 flex-1 truncate">{category}</span>
      <span className="text-xs">{COUNTS.get(category) ?? 0}</span>
    </button>
  );
}

/** `level` heads the article one below the heading of its list; the article's own sections go one further. */
function ArticleItem({ found, open, onToggle, searching, onNotQuite, level }: { found: FoundArticle; open: boolean; onToggle: () => void; searching: boolean; onNotQuite: () => void; level: 3 | 4 }) {
  const { article, match } = found;
  const Title = level === 3 ? 'h3' : 'h4';
  const Icon = categoryIcon(article.category);
  const bodyId = `${articleElementId(article.id)}-body`;
  return (
    <li id={articleElementId(article.id)} className="rounded-xl border border-qir-border bg-qir-surface" data-testid="help-article">
      <Title className="text-sm font-normal">
        <button type="button" aria-expanded={open} aria-controls={bodyId} className="flex w-full items-center gap-3 px-4 py-3 text-left" onClick={onToggle}>
          <Icon size={16} aria-hidden="true" className="shrink-0 text-qir-text-muted" />
          <span className="min-w-0 flex-1 text-sm font-semibold text-qir-text">{article.title}</span>
          {searching && match !== null && <span className="text-xs text-qir-text-muted">{MATCH_LABELS[match]}</span>}
          {open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
        </button>
      </Title>
      {open && (
        <div id={bodyId} className="flex flex-col gap-4 border-t border-qir-border px-4 py-4">
          <ArticleBody content={article.content} headingLevel={level === 3 ? 4 : 5} />
          <div className="flex flex-wrap items-center gap-2 text-sm text-qir-text-muted">
            <span>Was this guide helpful?</span>
            <button type="button" className="qir-secondary-button" onClick={() => toast('Thanks. Your feedback helps improve QIR Help.', 'success')}>
              Yes
            </button>
            <button type="button" className="qir-secondary-button" onClick={onNotQuite}>
              Not quite
            </button>
          </div>
        </div>
      )}
    </li>
  );
}

export default function HelpView() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const topic = params.get('topic');
  const arrival = useMemo(() => arrivalPlace(ARTICLES, topic), [topic]);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState<string | null>(arrival.category);
  const [openArticle, setOpenArticle] = useState<string | null>(arrival.openArticle);
  const [browseOpen, setBrowseOpen] = useState(arrival.browseOpen);

  // A new topic in the address (F1 again, a link from another page) lands where it names.
  useEffect(() => {
    setSearch('');
    setCategory(arrival.category);
    setOpenArticle(arrival.openArticle);
    setBrowseOpen(arrival.browseOpen);
  }, [arrival]);

  const found = findArticles(ARTICLES, search, category);
  const searching = search.trim() !== '';

  const goHome = () => {
    setSearch('');
    setCategory(null);
    setOpenArticle(null);
  };
  const pressMain = (name: string) => {
    setCategory(category === name ? null : name);
    setOpenArticle(null);
  };
  const pressOther = (name: string) => {
    setSearch('');
    setCategory(name);
    setOpenArticle(null);
  };
  const openTask = (id: string) => {
    const article = ARTICLES.find((entry) => entry.id === id);
    if (!article) return;
    setSearch('');
    setCategory(article.category);
    setOpenArticle(article.id);
    if (!isMainCategory(article.category)) setBrowseOpen(true);
    requestAnimationFrame(() => document.getElementById(articleElementId(article.id))?.scrollIntoView({ block: 'start' }));
  };
  const notQuite = () => document.getElementById('help-feedback')?.scrollIntoView({ block: 'center', behavior: 'smooth' });

  return (
    <div className="flex h-full min-h-0" data-testid="help-view">
      <aside className="flex w-[220px] shrink-0 flex-col gap-4 overflow-y-auto border-r border-qir-border max-[760px]:hidden" style={{ padding: '32px 16px 32px 24px' }} aria-label="Help topics">
        <div>
          <p className="text-base font-semibold text-qir-text">Help</p>
          <p className="text-xs text-qir-text-muted">Guides &amp; documentation</p>
        </div>
        <label className="qir-input-shell flex items-center gap-2 rounded-lg border border-qir-border bg-qir-surface px-2 py-1.5">
          <Search size={14} aria-hidden="true" className="text-qir-text-muted" />
          <input
            type="search"
            className="qir-input-shell__control min-w-0 flex-1 bg-transparent text-sm text-qir-text"
            placeholder="Search help..."
            aria-label="Search help"
            value={search}
            onChange={(event) => {
              setSearch(event.target.value);
              setCategory(null);
              setOpenArticle(null);
            }}
          />
        </label>
        <button type="button" className="flex items-center gap-2 rounded-lg px-2 py-1.5 text-left text-sm text-qir-text hover:bg-qir-canvas" onClick={goHome}>
          <Home size={15} aria-hidden="true" />
          Help home
        </button>
        <nav aria-label="Main help topics" className="flex flex-col gap-0.5">
          {MAIN_CATEGORIES.map((name) => (
            <CategoryButton key={name} category={name} selected={category === name} onPress={() => pressMain(name)} />
          ))}
        </nav>
        <div className="flex flex-col gap-0.5">
          <button type="button" aria-expanded={browseOpen} aria-controls="help-all-topics" className="flex items-center gap-2 px-2 py-1.5 text-left text-sm font-semibold text-qir-text" onClick={() => setBrowseOpen(!browseOpen)}>
            {browseOpen ? <ChevronDown size={15} aria-hidden="true" /> : <ChevronRight size={15} aria-hidden="true" />}
            <span className="flex-1">Browse all topics</span>
            <span className="text-xs font-normal text-qir-text-muted">{OTHER_CATEGORIES.length}</span>
          </button>
          {browseOpen && (
            <div id="help-all-topics" className="flex flex-col gap-0.5">
              {OTHER_CATEGORIES.map((name) => (
                <CategoryButton key={name} category={name} selected={category === name} onPress={() => pressOther(name)} />
              ))}
            </div>
          )}
        </div>
      </aside>

      <div className="qir-page-scroll min-w-0 flex-1 overflow-y-auto">
        <div className="qir-page-content mx-auto flex flex-col gap-6" style={{ maxWidth: 920 }}>
          {found === null ? (
            <section className="flex flex-col gap-4" data-testid="help-home">
              <div>
                <h2 className="qir-page-title text-qir-text">How can we help?</h2>
                <p className="text-sm text-qir-text-muted">Start with a common task, search every guide, or browse the full topic index.</p>
              </div>
              <p className="text-xs font-semibold uppercase tracking-wide text-qir-text-muted">Common tasks</p>
              <div className="grid grid-cols-3 gap-3 max-[760px]:grid-cols-1">
                {COMMON_TASKS.map((task) => (
                  <button key={task.id} type="button" className="flex flex-col gap-1 rounded-xl border border-qir-border bg-qir-surface p-4 text-left hover:border-qir-gold" onClick={() => openTask(task.id)}>
                    <span className="text-sm font-semibold text-qir-text">{task.title}</span>
                    <span className="text-xs text-qir-text-muted">{task.text}</span>
                  </button>
                ))}
              </div>
            </section>
          ) : (
            <section className="flex flex-col gap-4" data-testid="help-results">
              {searching ? (
                <h2 className="text-base font-semibold text-qir-text" data-testid="help-results-title">
                  {resultCount(found.length)} for "{search.trim()}"
                </h2>
              ) : (
                <div className="flex items-center gap-3">
                  <button type="button" className="qir-icon-button" aria-label="Back to help home" onClick={() => { setCategory(null); setOpenArticle(null); }}>
                    <ArrowLeft size={16} aria-hidden="true" />
                  </button>
                  <h2 className="text-base font-semibold text-qir-text">{category}</h2>
                  <span className="text-sm text-qir-text-muted" data-testid="help-category-count">
                    {articleCount(found.length)}
                  </span>
                </div>
              )}
              {found.length === 0 ? (
                <div className="rounded-xl border border-dashed border-qir-border p-6 text-center" data-testid="help-empty">
                  <p className="text-sm font-semibold text-qir-text">No articles found</p>
                  <p className="text-sm text-qir-text-muted">Try a different search term or browse by category</p>
                </div>
              ) : (
                groupByCategory(found).map((group) => (
                  <div key={group.category} className="flex flex-col gap-2">
                    {category === null && <h3 className="text-sm font-semibold text-qir-text-muted">{group.category}</h3>}
                    <ul className="flex flex-col gap-2" aria-label={`${group.category} guides`}>
                      {group.found.map((entry) => (
                        <ArticleItem
                          key={entry.article.id}
                          found={entry}
                          searching={searching}
                          open={openArticle === entry.article.id}
                          onToggle={() => setOpenArticle(openArticle === entry.article.id ? null : entry.article.id)}
                          onNotQuite={notQuite}
                          level={category === null ? 4 : 3}
                        />
                      ))}
                    </ul>
                  </div>
                ))
              )}
            </section>
          )}

          <FeedbackForm />

          <section aria-labelledby="technical-support-title" className="flex flex-col gap-3 rounded-xl border border-qir-border bg-qir-surface p-5">
            <h2 id="technical-support-title" className="text-base font-semibold text-qir-text">
              Need technical support?
            </h2>
            <p className="text-sm text-qir-text-muted">
              Run Diagnostics to create a redacted support bundle, or review Connections when an integration is unavailable. Press F1 anywhere to return here.
            </p>
            <div className="flex flex-wrap gap-2">
              <button type="button" className="qir-secondary-button" onClick={() => navigate('/connections')}>
                Review connections
              </button>
              <button type="button" className="qir-secondary-button" onClick={() => navigate('/settings?tab=diagnostics')}>
                Open diagnostics
              </button>
            </div>
          </section>
        </div>
      </div>
    </div>
  );
}
