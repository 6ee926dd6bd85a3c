// How a chat turn's answers and events read: the skill the back end proposes after a turn,
// what a background dispatch started, the demo scripts' list, a stopped turn's last message,
// the tool calls and council drafts that stream in. The chat store applies them
// (stores/chatTurns.ts).
import { record, text } from './answers';
import { STOPPED_MARK, type CouncilContribution, type ToolCall } from './chatModel';
import type { LearnedProposal } from './chatRequests';

/** The proposal of `propose_learned_skill`; null when it proposes nothing (no name). */
export function learnedProposalOf(answer: unknown, conversationId: string): LearnedProposal | null {
  const a = record(answer);
  if (typeof a.suggested_name !== 'string' || a.suggested_name === '') return null;
  return {
    conversationId,
    suggested_name: a.suggested_name,
    suggested_trigger: text(a.suggested_trigger),
    step_count: typeof a.step_count === 'number' ? a.step_count : 0,
    procedure_json: text(a.procedure_json),
  };
}

/** The assistant's line for the tasks a background dispatch queued: one task, or the parallel parts it was split into. */
export function dispatchedText(answer: unknown): string {
  const tasks = (Array.isArray(answer) ? answer : []).map(record);
  if (tasks.length === 1) {
    const task = tasks[0] ?? {};
    return `⚡ Dispatched background task: **${text(task.title)}**${task.started === false ? ' (queued — starts when a slot frees)' : ''}. I'll post the result here when it's done.`;
  }
  const started = tasks.filter((t) => t.started !== false).length;
  const queued = tasks.length - started;
  const lines = tasks.map((t) => `- **${text(t.title)}**${t.started === false && t.task_id ? ' _(queued)_' : ''}`);
  return `⚡ Split into ${tasks.length} parallel background tasks (${started} started${queued > 0 ? `, ${queued} queued` : ''}):\n${lines.join('\n')}\n\nResults will post here as each finishes.`;
}

/** The answer to "/demo" or "/demo list": the scripts with the folder they are edited in. */
export function demoListText(scripts: unknown, folder: unknown): string {
  const list = (Array.isArray(scripts) ? scripts : []).map(record);
  const dir = typeof folder === 'string' ? folder : '';
  if (list.length === 0) return `No demo scripts found${dir ? ` in ${dir}` : ''}.`;
  const lines = list.map((s) => `- \`/demo ${text(s.id)}\` — ${text(s.title)}`);
  return [
    `**Demo scripts**\n${lines.join('\n')}`,
    `Edit them in \`${dir}\` — changes apply on the next run, no rebuild.`,
    'While a demo runs: **→** next · **space** pause · **esc** stop · **h** hide the control bar before recording.',
  ].join('\n\n');
}

/** The answer to "/demo <id>" once the demo runs. */
export function demoRunningText(id: string): string {
  return `Running the demo \`${id}\`: **→** next · **space** pause · **esc** stop · **h** hide the control bar.`;
}

/** A stopped turn's message: what streamed, the mark that says where it was cut off, and the stop's notes. */
export function stoppedText(streamed: string, notes: string): string {
  return [streamed, STOPPED_MARK, notes].filter((part) => part !== '').join('\n\n');
}

/** A "chat-tool-call" event's call, still running. */
export function toolCallOf(p: Record<string, unknown>): ToolCall {
  const input = typeof p.input === 'string' ? p.input : JSON.stringify(p.input ?? {});
  return { toolName: text(p.tool_name), serverId: text(p.server_id), input, status: 'calling' };
}

/** A "chat-tool-result" event: the tool, its result as text, and whether it failed. */
export function toolResultOf(p: Record<string, unknown>): { tool: string; result: string; isError: boolean } {
  return { tool: text(p.tool_name), result: typeof p.result === 'string' ? p.result : JSON.stringify(p.result ?? ''), isError: p.is_error === true };
}

/** Ends the running call of `tool` with its result; calls of other tools, and finished ones, stay. */
export function withToolResult(calls: readonly ToolCall[], answer: { tool: string; result: string; isError: boolean }): ToolCall[] {
  return calls.map((c) => (c.toolName === answer.tool && c.status === 'calling' ? { ...c, status: 'done', result: answer.result, isError: answer.isError } : c));
}

/** Whether a finished tool call changed the skill packs, so they are read again. */
export function changedSkills(answer: { tool: string; isError: boolean }): boolean {
  return !answer.isError && answer.tool.startsWith('qir_') && answer.tool.includes('skill');
}

/** The council's roster of a "drafting" phase: a list of {engine, label} records, a bare id taken as it is. */
export function councilRosterOf(engines: unknown): string[] {
  if (!Array.isArray(engines)) return [];
  return engines.map((e: unknown) => (typeof e === 'string' ? e : typeof e === 'object' && e !== null ? text((e as Record<string, unknown>).engine) : '')).filter((e) => e !== '');
}

/** A "council-contribution" event's draft. */
export function councilContributionOf(p: Record<string, unknown>): CouncilContribution {
  return { engine: text(p.engine), label: text(p.label), round: typeof p.round === 'number' ? p.round : 1, content: text(p.content), failed: p.failed === true };
}
