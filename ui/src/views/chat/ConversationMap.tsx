import { useEffect, useRef, useState } from 'react';
import { usePopover } from '../../controls/usePopover';
import type { Conversation, Message } from '../../lib/chatModel';
import { markdownPlainText } from '../../lib/markdown';

const SUMMARY_KEY = 'qir-chat-summary-visible';

// Previews read as text: the Markdown of a reply would only show as stray signs here.
function cut(text: string, max: number): string {
  const flat = markdownPlainText(text).replace(/\s+/g, ' ').trim();
  return flat.length > max ? `${flat.slice(0, max)}…` : flat;
}

function time(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/** "Jump to": one entry per message; choosing one scrolls it to the middle of the view. */
export function JumpTo({ messages, current, onJump }: { messages: Message[]; current: number; onJump: (index: number) => void }) {
  const [open, setOpen, box] = usePopover();
  const [focus, setFocus] = useState(0);
  const items = useRef<(HTMLButtonElement | null)[]>([]);

  useEffect(() => {
    if (!open) return;
    items.current[focus]?.focus();
  }, [open, focus]);

  const few = messages.length < 2;
  return (
    <div ref={box} className="relative">
      <button
        type="button"
        className="qir-secondary-button text-xs"
        disabled={few}
        aria-label={few ? 'Jump to is available after two messages' : 'Jump to'}
        aria-expanded={open}
        onClick={() => {
          setFocus(Math.max(0, current));
          setOpen(!open);
        }}
      >
        Jump to
      </button>
      {open && (
        <div role="dialog" aria-label="Conversation map" className="absolute right-0 z-30 mt-1 max-h-96 w-96 overflow-y-auto rounded-xl border border-qir-border bg-qir-surface p-2 shadow-lg">
          <p className="px-2 pb-1 text-xs text-qir-text-muted">Arrow keys navigate · {messages.length} messages</p>
          <ul
            onKeyDown={(e) => {
              const n = messages.length;
              if (e.key === 'ArrowDown') setFocus((f) => (f + 1) % n);
              else if (e.key === 'ArrowUp') setFocus((f) => (f - 1 + n) % n);
              else if (e.key === 'Home') setFocus(0);
              else if (e.key === 'End') setFocus(n - 1);
              else return;
              e.preventDefault();
            }}
          >
            {messages.map((m, index) => (
              <li key={m.id}>
                <button
                  ref={(el) => {
                    items.current[index] = el;
                  }}
                  type="button"
                  aria-current={index === current ? 'true' : undefined}
                  className={`block w-full rounded-lg px-2 py-1 text-left text-xs hover:bg-qir-canvas ${index === current ? 'font-semibold' : ''}`}
                  onClick={() => {
                    setOpen(false);
                    onJump(index);
                  }}
                >
                  <span className="text-qir-text-muted">{m.role === 'user' ? 'You' : 'QIR'} · {time(m.createdAt)}</span>
                  <span className="block text-qir-text">{cut(m.content, 92)}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function useSnapshotToggle(): [boolean, (shown: boolean) => void] {
  const [shown, setShown] = useState(() => window.localStorage.getItem(SUMMARY_KEY) === 'true');
  return [
    shown,
    (next) => {
      setShown(next);
      window.localStorage.setItem(SUMMARY_KEY, String(next));
    },
  ];
}

/** The pinned summary: how the thread started and QIR's latest answer. */
export function ThreadSnapshot({ conversation, onClose }: { conversation: Conversation; onClose: () => void }) {
  const first = conversation.messages.find((m) => m.role === 'user');
  const last = [...conversation.messages].reverse().find((m) => m.role === 'assistant');
  return (
    <section aria-label="Thread snapshot" className="mx-auto mt-2 w-full max-w-3xl rounded-xl border border-qir-border bg-qir-surface p-3 text-xs">
      <div className="flex items-center">
        <h3 className="font-semibold text-qir-text">{conversation.title ? `Thread snapshot · ${conversation.title}` : 'Conversation overview'}</h3>
        <span className="ml-2 text-qir-text-muted">{conversation.messages.length} messages</span>
        <button type="button" className="qir-text-button ml-auto" aria-label="Hide pinned summary" onClick={onClose}>
          ×
        </button>
      </div>
      {first && (
        <p className="mt-1 text-qir-text">
          <span className="text-qir-text-muted">Started with </span>
          {cut(first.content, 150)}
        </p>
      )}
      {last && (
        <p className="mt-1 text-qir-text">
          <span className="text-qir-text-muted">Latest from QIR </span>
          {cut(last.content, 150)}
        </p>
      )}
    </section>
  );
}
