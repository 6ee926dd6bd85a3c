import { describe, expect, it } from 'vitest';
import { STOPPED_MARK, type ToolCall } from './chatModel';
import { councilRosterOf, demoListText, dispatchedText, learnedProposalOf, stoppedText, toolResultOf, withToolResult } from './chatReplies';

describe('the answers of a turn', () => {
  it('takes a proposed skill only when it has a name', () => {
    expect(learnedProposalOf({ suggested_name: '' }, 'c1')).toBeNull();
    expect(learnedProposalOf(null, 'c1')).toBeNull();
    expect(learnedProposalOf({ suggested_name: 'Weekly report', step_count: '3' }, 'c1')).toEqual({
      conversationId: 'c1',
      suggested_name: 'Weekly report',
      suggested_trigger: '',
      step_count: 0,
      procedure_json: '',
    });
  });

  it.each([
    ['one task', [{ title: 'Audit' }], "⚡ Dispatched background task: **Audit**. I'll post the result here when it's done."],
    ['one queued task', [{ title: 'Audit', started: false }], "⚡ Dispatched background task: **Audit** (queued — starts when a slot frees). I'll post the result here when it's done."],
    [
      'a split with one part waiting for a slot',
      [{ title: 'A', task_id: '1' }, { title: 'B', task_id: '2', started: false }, { title: 'C', started: false }],
      '⚡ Split into 3 parallel background tasks (1 started, 2 queued):\n- **A**\n- **B** _(queued)_\n- **C**\n\nResults will post here as each finishes.',
    ],
  ])('says what a dispatch queued: %s', (_name, answer, line) => {
    expect(dispatchedText(answer)).toBe(line);
  });

  it('lists the demo scripts with their folder, or says there are none', () => {
    expect(demoListText([], '/demos')).toBe('No demo scripts found in /demos.');
    expect(demoListText('nothing', 42)).toBe('No demo scripts found.');
    expect(demoListText([{ id: 'tour', title: 'The tour' }], '/demos').split('\n\n').slice(0, 2)).toEqual([
      '**Demo scripts**\n- `/demo tour` — The tour',
      'Edit them in `/demos` — changes apply on the next run, no rebuild.',
    ]);
  });

  it('marks where a stopped turn was cut off, even when nothing had streamed', () => {
    expect(stoppedText('', '')).toBe(STOPPED_MARK);
    expect(stoppedText('Half an answer', 'The command was ended.')).toBe(`Half an answer\n\n${STOPPED_MARK}\n\nThe command was ended.`);
  });
});

describe('the events of a turn', () => {
  it('ends only the running call of the tool that answered', () => {
    const calls: ToolCall[] = [
      { toolName: 'read', serverId: 's', input: '{}', status: 'done', result: 'old' },
      { toolName: 'read', serverId: 's', input: '{}', status: 'calling' },
      { toolName: 'write', serverId: 's', input: '{}', status: 'calling' },
    ];
    const answer = toolResultOf({ tool_name: 'read', result: { rows: 2 }, is_error: true });
    expect(answer).toEqual({ tool: 'read', result: '{"rows":2}', isError: true });
    expect(withToolResult(calls, answer)).toEqual([calls[0], { ...calls[1], status: 'done', result: '{"rows":2}', isError: true }, calls[2]]);
    expect(toolResultOf({ tool_name: 'read' }).result).toBe('""');
  });

  it('reads the council roster from records and bare ids, leaving out anything else', () => {
    expect(councilRosterOf([{ engine: 'claude', label: 'Claude' }, 'gemini', { label: 'no id' }, 7, null])).toEqual(['claude', 'gemini']);
    expect(councilRosterOf('claude')).toEqual([]);
  });
});
