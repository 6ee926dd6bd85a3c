import { describe, expect, it } from 'vitest';
import { approvalPreview, approvalTarget } from './approvalText';

describe('what an approval card shows without expanding', () => {
  it.each([
    { tool: 'qir_write_file', input: { path: '/home/me/notes/plan.md', content: '# Plan' }, server: '', target: { label: 'File', value: '/home/me/notes/plan.md' } },
    { tool: 'fetch_page', input: { url: 'https://example.com/a' }, server: 'web', target: { label: 'Address', value: 'https://example.com/a' } },
    { tool: 'send_email', input: { to: ['a@x.example', 'b@x.example'], subject: 'Hi' }, server: '', target: { label: 'To', value: 'a@x.example, b@x.example' } },
    { tool: 'list_events', input: { days: 3 }, server: 'Calendar', target: { label: 'Server and tool', value: 'Calendar · list_events' } },
    { tool: 'qir_screenshot', input: {}, server: '', target: { label: 'Tool', value: 'qir_screenshot' } },
  ])('$tool names its target', ({ tool, input, server, target }) => {
    expect(approvalTarget(tool, input, server)).toEqual(target);
  });

  it('previews the content it would write or run, cut after a few lines', () => {
    expect(approvalPreview({ path: '/p', content: '# Plan\n- one' })).toBe('# Plan\n- one');
    const long = Array.from({ length: 20 }, (_, i) => `line ${i}`).join('\n');
    const cut = approvalPreview({ path: '/p', content: long });
    expect(cut.split('\n')).toHaveLength(8);
    expect(cut.endsWith('…')).toBe(true);
    expect(approvalPreview({ command: 'x'.repeat(2000) })).toHaveLength(601);
  });

  it('shows the other arguments as JSON when there is no content, and nothing when there are none', () => {
    expect(approvalPreview({ path: '/p', mode: 'append' })).toBe('{\n  "mode": "append"\n}');
    expect(approvalPreview({ path: '/p' })).toBe('');
  });
});
