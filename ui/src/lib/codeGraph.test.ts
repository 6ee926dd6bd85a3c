import { describe, expect, it } from 'vitest';
import { graphOf, queryToSend, summariseGraph, type GraphEdge, type GraphNode } from './codeGraph';

describe('graph summaries', () => {
  const nodes: GraphNode[] = [
    { id: 'a', label: 'auth', file_type: 'function' },
    { id: 'b', label: 'Db', file_type: 'class' },
    { id: 'c', label: '', file_type: 'module' },
    { id: 'd', file_type: 'function' },
  ];
  const edges: GraphEdge[] = [
    { source: 'a', target: 'b', relation: 'calls' },
    { source: 'c', target: 'a', relation: 'imports' },
    { source: 'a', target: 'd', relation: 'calls' },
    { source: 'b', target: 'b', relation: 'calls' },
  ];

  it('counts both ends of every edge, largest first, with tags and bars against the largest', () => {
    const summary = summariseGraph({ nodes, edges });
    expect(summary.mostConnected).toEqual([
      { id: 'a', label: 'auth', tag: 'function', count: 3, share: 1 },
      { id: 'b', label: 'Db', tag: 'class', count: 3, share: 1 },
      { id: 'c', label: 'c', tag: 'other', count: 1, share: 1 / 3 },
      { id: 'd', label: 'd', tag: 'function', count: 1, share: 1 / 3 },
    ]);
  });

  it('breaks nodes down by type and edges by relation, largest count first, and counts distinct types', () => {
    const summary = summariseGraph({ nodes, edges });
    expect(summary.types).toBe(3);
    expect(summary.breakdown).toEqual([
      { name: 'function', count: 2 },
      { name: 'class', count: 1 },
      { name: 'module', count: 1 },
    ]);
    expect(summary.relationships).toEqual([
      { name: 'calls', count: 3 },
      { name: 'imports', count: 1 },
    ]);
  });

  it('keeps the 15 most connected of many', () => {
    const many: GraphNode[] = Array.from({ length: 20 }, (_, i) => ({ id: `n${i}`, file_type: 'function' }));
    // Node i has i + 1 edges to a hub that is not a node of the list's interest.
    const links: GraphEdge[] = many.flatMap((n, i) => Array.from({ length: i + 1 }, () => ({ source: n.id, target: 'hub', relation: 'calls' })));
    const top = summariseGraph({ nodes: many, edges: links }).mostConnected;
    expect(top).toHaveLength(15);
    expect(top.slice(0, 3).map((e) => e.id)).toEqual(['hub', 'n19', 'n18']);
    expect(top.at(-1)?.id).toBe('n6');
  });

  it('an answer without node and edge lists is no graph; malformed entries are dropped', () => {
    expect(graphOf({ nodes: [] })).toBeNull();
    expect(graphOf('graph')).toBeNull();
    expect(graphOf({ nodes: [{ id: 'x' }, { label: 'no id' }], edges: [{ source: 'x' }, { source: 'x', target: 'x' }] })).toEqual({
      nodes: [{ id: 'x' }],
      edges: [{ source: 'x', target: 'x' }],
    });
  });
});

describe('the query box', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['\t \n', null],
    ['  what calls auth?  ', 'what calls auth?'],
  ])('%j sends %j', (text, sent) => {
    expect(queryToSend(text)).toBe(sent);
  });
});
