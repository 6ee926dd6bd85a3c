import { describe, expect, it } from 'vitest';
import { acceptAttachments, classifyFile } from './attachments';

describe('composer attachments', () => {
  it('takes five of six files and says the rest were dropped; refuses a 25 MB PDF', async () => {
    const files = Array.from({ length: 6 }, (_, i) => new File([`note ${i}`], `n${i}.md`, { type: '' }));
    const big = new File([new Uint8Array(25 * 1024 * 1024)], 'big.pdf', { type: 'application/pdf' });
    const result = await acceptAttachments([...files, big], 0);
    expect(result.added.map((a) => [a.name, a.mediaType])).toHaveLength(5);
    expect(result.added[0]).toEqual({ type: 'document', name: 'n0.md', mediaType: 'text/markdown', data: btoa('note 0') });
    expect(result.dropped).toBe(true);
    expect(result.problems).toEqual(['big.pdf — over 20 MB']);
  });

  it.each([
    ['a.png', 'image/png', 'image'],
    ['report.pdf', '', 'document'],
    ['main.rs', '', 'document'],
    ['movie.mov', 'video/quicktime', null],
  ])('%s is %s', (name, type, kind) => {
    expect(classifyFile(name, type)?.kind ?? null).toBe(kind);
  });
});
