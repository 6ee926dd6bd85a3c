// Finding help articles: the search over title, tags and body ranked title, topic, content;
// the category lists; the counts; where a `topic` in the address lands.

export interface HelpArticle {
  id: string;
  category: string;
  title: string;
  content: string;
  tags: readonly string[];
}

export const MAIN_CATEGORIES: readonly string[] = ['Getting Started', 'Chat & AI', 'Intelligence', 'Automations', 'MCP Servers', 'Privacy & Security', 'Troubleshooting'];

export type MatchKind = 'title' | 'topic' | 'content';

export const MATCH_LABELS: Readonly<Record<MatchKind, string>> = {
  title: 'Title match',
  topic: 'Topic match',
  content: 'Guide content match',
};

const RANK: Readonly<Record<MatchKind, number>> = { title: 0, topic: 1, content: 2 };

export interface FoundArticle {
  article: HelpArticle;
  /** Null while a category is listed without a search. */
  match: MatchKind | null;
}

/** How an article matches the lower-cased query, or null when it does not. */
export function matchKind(article: HelpArticle, query: string): MatchKind | null {
  if (article.title.toLowerCase().includes(query)) return 'title';
  if (article.tags.some((tag) => tag.toLowerCase().includes(query))) return 'topic';
  if (article.content.toLowerCase().includes(query)) return 'content';
  return null;
}

/**
 * The articles to list: with search text, every matching article (the category is ignored)
 * ranked by kind of match and then library order; without, the selected category's articles;
 * null when neither is given (the help home shows instead).
 */
export function findArticles(articles: readonly HelpArticle[], search: string, category: string | null): FoundArticle[] | null {
  const query = search.trim().toLowerCase();
  if (query === '') {
    if (category === null) return null;
    return articles.filter((article) => article.category === category).map((article) => ({ article, match: null }));
  }
  const found: { article: HelpArticle; match: MatchKind; at: number }[] = [];
  articles.forEach((article, at) => {
    const match = matchKind(article, query);
    if (match !== null) found.push({ article, match, at });
  });
  found.sort((a, b) => RANK[a.match] - RANK[b.match] || a.at - b.at);
  return found.map(({ article, match }) => ({ article, match }));
}

/** The categories in the order of their first article. */
export function categoriesOf(articles: readonly HelpArticle[]): string[] {
  return [...new Set(articles.map((article) => article.category))];
}

/** The categories listed under "Browse all topics": every one that is not a main category. */
export function otherCategories(articles: readonly HelpArticle[]): string[] {
  return categoriesOf(articles).filter((category) => !MAIN_CATEGORIES.includes(category));
}

export function isMainCategory(category: string): boolean {
  return MAIN_CATEGORIES.includes(category);
}

export interface ArticleGroup {
  category: string;
  found: FoundArticle[];
}

/** Found articles by category, groups in the order of their first article. */
export function groupByCategory(found: readonly FoundArticle[]): ArticleGroup[] {
  const groups = new Map<string, FoundArticle[]>();
  for (const entry of found) {
    const group = groups.get(entry.article.category) ?? [];
    group.push(entry);
    groups.set(entry.article.category, group);
  }
  return [...groups].map(([category, entries]) => ({ category, found: entries }));
}

export function articleCount(n: number): string {
  return `${n} ${n === 1 ? 'article' : 'articles'}`;
}

export function resultCount(n: number): string {
  return `${n} ${n === 1 ? 'result' : 'results'}`;
}

export interface HelpPlace {
  category: string | null;
  openArticle: string | null;
  browseOpen: boolean;
}

export const HELP_HOME: HelpPlace = { category: null, openArticle: null, browseOpen: false };

/** Where the view opens for the address's `topic`: that article in its category, else the home. */
export function arrivalPlace(articles: readonly HelpArticle[], topic: string | null): HelpPlace {
  const article = topic === null ? undefined : articles.find((entry) => entry.id === topic);
  if (!article) return HELP_HOME;
  return { category: article.category, openArticle: article.id, browseOpen: !isMainCategory(article.category) };
}
