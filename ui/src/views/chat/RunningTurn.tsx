// The turn that is streaming now: its tool activity, the council at work, thinking, and the
// reply so far, rendered as Markdown as it comes (so nothing re-flows when it ends). This is
// the only part of the thread that follows each streamed piece.
import type { ToolCall } from '../../lib/chatModel';
import { useApprovals, useChat } from '../../stores/live';
import { CouncilPanel } from './CouncilPanel';
import { Markdown } from './Markdown';
import { DENIED } from './MessageCard';

function toolState(call: ToolCall, waiting: boolean): string {
  if (call.status === 'calling') return waiting ? 'waiting for your approval' : 'running...';
  const result = (call.result ?? '').trimStart();
  if (result.startsWith(DENIED)) return /was NOT run/.test(result) ? 'not run' : 'refused';
  return call.isError ? 'error' : 'done';
}

function ToolActivity() {
  const calls = useChat((s) => s.pendingToolCalls);
  const activeId = useChat((s) => s.activeConversationId);
  const pending = useApprovals((s) => s.pending);
  if (calls.length === 0) return null;
  const refused = calls.filter((c) => c.status === 'done' && (c.result ?? '').trimStart().startsWith(DENIED) && !/was NOT run/.test(c.result ?? '')).length;
  return (
    <ul className="mb-2 space-y-1 text-xs" aria-label="Tool activity">
      {calls.map((call, index) => {
        const waiting = pending.some((r) => r.toolName === call.toolName && r.conversationId === activeId && r.status === 'pending' && !r.approveOnPhone);
        return (
          <li key={index} className="text-qir-text">
            <span className="font-mono">{call.toolName}</span> <span className="text-qir-text-muted">{toolState(call, waiting)}</span>
          </li>
        );
      })}
      {refused > 0 && (
        <li className="text-qir-text-muted">
          {refused} {refused === 1 ? 'tool' : 'tools'} refused
        </li>
      )}
    </ul>
  );
}

function LiveCouncil() {
  const activeId = useChat((s) => s.activeConversationId);
  const councilId = useChat((s) => s.councilConvId);
  const phase = useChat((s) => s.councilPhase);
  const roster = useChat((s) => s.councilRoster);
  const contributions = useChat((s) => s.pendingCouncil);
  if (councilId === null || councilId !== activeId) return null;
  return <CouncilPanel contributions={contributions} running phase={phase} roster={roster} />;
}

function Reply() {
  const content = useChat((s) => s.streamingContent);
  const thinking = useChat((s) => s.streamingThinking);
  const calls = useChat((s) => s.pendingToolCalls.length);
  if (content === '') {
    return thinking !== '' && calls === 0 ? (
      <div>
        <p className="text-sm font-medium text-qir-text">QIR is thinking</p>
        <p className="text-xs text-qir-text-muted">Working through the request before responding</p>
        <p className="mt-1 text-xs text-qir-text-muted">{thinking.slice(-280)}</p>
      </div>
    ) : (
      <div>
        <p className="text-sm font-medium text-qir-text">QIR is preparing your response</p>
        <p className="text-xs text-qir-text-muted">Connecting to the selected AI engine</p>
      </div>
    );
  }
  return (
    <div>
      <Markdown text={content} testId="streaming-text" />
      <p className="mt-1 text-xs text-qir-text-muted">Generating response</p>
    </div>
  );
}

export function RunningTurn() {
  const tier = useChat((s) => s.streamTier);
  return (
    <article className="rounded-2xl border border-qir-border bg-qir-surface p-4" data-testid="running-turn" aria-label="QIR working">
      <header className="mb-1 flex items-center gap-2 text-xs text-qir-text-muted">
        <span className="font-semibold text-qir-text">QIR</span>
        <span>Working</span>
        {tier && <span className="rounded-full border border-qir-border px-1.5">{tier}</span>}
      </header>
      <LiveCouncil />
      <ToolActivity />
      <Reply />
    </article>
  );
}
