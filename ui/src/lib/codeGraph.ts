// The code graph as the view summarises it: counts, breakdowns and the most connected entities.

export interface GraphNode {
  id: string;
  label?: string;
  file_type?: string;
  [key: string]: unknown;
}

export interface GraphEdge {
  source: string;
  target: string;
  relation?: string;
  [key: string]: unknown;
}

export interface CodeGraph {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

export interface CountRow {
  name: string;
  count: number;
}

export interface ConnectedEntity {
  id: string;
  label: string;
  /** function, class, or other. */
  tag: string;
  count: number;
  /** The bar's length against the largest count, 0 to 1. */
  share: number;
}

export interface GraphSummary {
  types: number;
  breakdown: CountRow[];
  relationships: CountRow[];
  mostConnected: ConnectedEntity[];
}

export const MOST_CONNECTED_KEPT = 15;

// Largest count first; equal counts keep the order in which they were first seen.
function ranked(counts: Map<string, number>): CountRow[] {
  return [...counts].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count);
}

function tally(values: Iterable<string>): Map<string, number> {
  const counts = new Map<string, number>();
  for (const value of values) counts.set(value, (counts.get(value) ?? 0) + 1);
  return counts;
}

/** Computed once per loaded graph. */
export function summariseGraph(graph: CodeGraph): GraphSummary {
  const types = tally(graph.nodes.map((n) => n.file_type ?? 'unknown'));
  const relations = tally(graph.edges.map((e) => e.relation ?? 'unknown'));
  // Each edge counts once for each of its ends.
  const degree = tally(graph.edges.flatMap((e) => [e.source, e.target]));
  const byId = new Map(graph.nodes.map((n) => [n.id, n]));
  const top = ranked(degree).slice(0, MOST_CONNECTED_KEPT);
  const largest = top[0]?.count ?? 0;
  return {
    types: new Set(graph.nodes.map((n) => n.file_type).filter((t) => t !== undefined)).size,
    breakdown: ranked(types),
    relationships: ranked(relations),
    mostConnected: top.map(({ name, count }) => {
      const node = byId.get(name);
      const type = node?.file_type;
      return {
        id: name,
        label: node?.label || name,
        tag: type === 'function' || type === 'class' ? type : 'other',
        count,
        share: largest === 0 ? 0 : count / largest,
      };
    }),
  };
}

/** The graph from `nodrix_load_graph`'s answer, or null when it is not one. */
export function graphOf(answer: unknown): CodeGraph | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const record = answer as Record<string, unknown>;
  if (!Array.isArray(record.nodes) || !Array.isArray(record.edges)) return null;
  const nodes = record.nodes.filter((n): n is GraphNode => typeof n === 'object' && n !== null && typeof (n as GraphNode).id === 'string');
  const edges = record.edges.filter(
    (e): e is GraphEdge => typeof e === 'object' && e !== null && typeof (e as GraphEdge).source === 'string' && typeof (e as GraphEdge).target === 'string',
  );
  return { nodes, edges };
}

/** The query the box sends: the trimmed text, or null when only spaces are left. */
export function queryToSend(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}
