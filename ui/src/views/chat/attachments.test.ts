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

  it('images wait for the crop dialog, as many as fit beside what is attached and waiting', async () => {
    const images = Array.from({ length: 4 }, (_, i) => new File(['png'], `p${i}.png`, { type: 'image/png' }));
    const result = await acceptAttachments([new File(['x'], 'a.md', { type: '' }), ...images], 1, 1);
    expect(result.added.map((a) => a.name)).toEqual(['a.md']);
    expect(result.images.map((a) => a.name)).toEqual(['p0.png', 'p1.png']);
    expect(result.skippedImages).toBe(2);
    expect(result.dropped).toBe(false);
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
