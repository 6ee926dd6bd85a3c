// The thread: only the messages near the viewport are in the page (a long conversation costs
// what its visible part costs), the running turn below them, and the rules for following:
// the view sticks to the bottom while the user is there, a send brings it back, and new
// content below the fold shows "Jump to latest" instead of pulling the user down.
import { useVirtualizer, type VirtualItem, type Virtualizer } from '@tanstack/react-virtual';
import { ArrowDown } from 'lucide-react';
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useReducer, useRef, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import type { Message } from '../../lib/chatModel';
import { chatStore, useChat } from '../../stores/live';
import { cardTextWidth, estimateCardHeight, guessedListWidth, rememberedHeights } from './cardHeights';
import { MessageCard } from './MessageCard';
import { RunningTurn } from './RunningTurn';

/** Within this many pixels of the bottom the view follows new content. */
const FOLLOW_SLACK = 96;
/** The running turn's first height, before the page has measured it. */
const RUNNING_HEIGHT = 140;
const GAP = 12;
const RUNNING_KEY = 'running-turn';

export interface MessageListHandle {
  /** Brings a message to the middle of the view. */
  jumpTo: (index: number) => void;
}

interface Props {
  conversationId: string | null;
  messages: Message[];
  /** Shown instead of the list while the conversation is empty. */
  empty: ReactNode;
  /** The index of the message nearest the top of the view, as it changes. */
  onCurrent: (index: number) => void;
}

/** Measured against the list's own size: when cards above the view are measured, the list
 * moves the view by their change at once, before the page's height follows, so the page's
 * height would show a gap that is not there. */
function nearBottom(el: HTMLElement, height: number): boolean {
  return height - el.scrollTop - el.clientHeight <= FOLLOW_SLACK;
}

export const MessageList = forwardRef<MessageListHandle, Props>(function MessageList({ conversationId, messages, empty, onCurrent }, ref) {
  const streaming = useChat((s) => s.isStreaming);
  if (messages.length === 0 && !streaming) {
    return <div className="min-h-0 flex-1 overflow-y-auto">{empty}</div>;
  }
  // Its own list per conversation: a conversation opens at its end, laid out from there.
  return <Thread key={conversationId ?? ''} ref={ref} conversationId={conversationId ?? ''} messages={messages} streaming={streaming} onCurrent={onCurrent} />;
});

type Key = VirtualItem['key'];

/** The default rule for a card whose size changed after the page had sized it once: only a
 * card wholly above the view moves the view, and not while the reader scrolls up. A card's
 * first size from the page replaces an estimate, which was all the layout had above the view. */
function adjustsView(item: { key: Key; start: number; end: number }, firstSized: Key | null, list: Virtualizer<HTMLDivElement, Element>): boolean {
  const offset = list.scrollOffset ?? 0;
  if (item.key === firstSized) return item.start < offset;
  return item.end <= offset && list.scrollDirection !== 'backward';
}

interface ThreadProps {
  conversationId: string;
  messages: Message[];
  streaming: boolean;
  onCurrent: (index: number) => void;
}

const Thread = forwardRef<MessageListHandle, ThreadProps>(function Thread({ conversationId, messages, streaming, onCurrent }, ref) {
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastTop = useRef(0);
  const [behind, setBehind] = useState(false);
  const count = messages.length + (streaming ? 1 : 0);

  // Cards are sized from their text and the thread's width (or as last measured at that width)
  // and then from the page's own layout, reported for all of them at once: no card reads its
  // size while the page is drawn, which made the browser lay the page out again for each one.
  const textWidth = useRef(cardTextWidth(guessedListWidth(window.innerWidth)));
  const heights = useRef(rememberedHeights(conversationId, textWidth.current));
  const firstSized = useRef<Key | null>(null);
  // A size the page reports that differs from the estimate is drawn in the frame that measured
  // it: the thread renders again at once, inside that report, before the frame is painted.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const fromPage = useRef(false);
  const sizedOnce = useRef(new Set<Key>());
  const getItemKey = useCallback((index: number): Key => (index < messages.length ? (messages[index]?.id ?? index) : RUNNING_KEY), [messages]);
  const estimateSize = useCallback(
    (index: number) => {
      const message = messages[index];
      if (!message) return RUNNING_HEIGHT;
      return heights.current.get(message.id) ?? estimateCardHeight(message, textWidth.current);
    },
    [messages],
  );

  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize,
    measureElement: (element, entry, list) => {
      const key = getItemKey(list.indexFromElement(element));
      const box = entry?.borderBoxSize[0];
      // Asked while the card is put in the page: what the layout already holds for it.
      if (!box) return list.itemSizeCache.get(key) ?? estimateSize(list.indexFromElement(element));
      const size = Math.round(box.blockSize);
      if (!fromPage.current) {
        fromPage.current = true;
        queueMicrotask(() => (fromPage.current = false));
      }
      firstSized.current = sizedOnce.current.has(key) ? null : key;
      sizedOnce.current.add(key);
      if (typeof key === 'string' && key !== RUNNING_KEY) heights.current.set(key, size);
      return size;
    },
    overscan: 4,
    gap: GAP,
    paddingStart: 16,
    paddingEnd: 16,
    getItemKey,
    // The first render already holds the cards at the end, where the thread opens, instead of
    // the first ones, which the jump to the end would throw away at once.
    initialRect: { width: 0, height: window.innerHeight },
    initialOffset: (list) => Math.max(0, list.getTotalSize() - window.innerHeight),
    // React 19 warns about flushSync inside effects; the list keeps up without it.
    useFlushSync: false,
    onChange: () => {
      if (!fromPage.current) return;
      fromPage.current = false;
      flushSync(redraw);
    },
  });
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, list) => adjustsView(item, firstSized.current, list);
  // Once the page has laid the list out, estimates and remembered heights are for its real width.
  const listWidth = virtualizer.scrollRect?.width ?? 0;
  if (listWidth > 0 && cardTextWidth(listWidth) !== textWidth.current) {
    textWidth.current = cardTextWidth(listWidth);
    heights.current = rememberedHeights(conversationId, textWidth.current);
  }

  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    // Where the view was put, not where the last scroll event saw it: a move up made before
    // that event comes must still let go of the bottom.
    lastTop.current = el.scrollTop;
    following.current = true;
    setBehind(false);
  }, []);

  useImperativeHandle(ref, () => ({
    jumpTo: (index) => {
      following.current = false;
      virtualizer.scrollToIndex(index, { align: 'center' });
    },
  }));

  // The thread opens at its end.
  useLayoutEffect(toBottom, [toBottom]);

  // Sending brings the view back to the bottom, wherever the user had scrolled.
  useEffect(
    () =>
      chatStore.subscribe((state, previous) => {
        const now = state.conversations.find((c) => c.id === state.activeConversationId)?.messages;
        const before = previous.conversations.find((c) => c.id === previous.activeConversationId)?.messages;
        if (now && before && now.length > before.length && now.at(-1)?.role === 'user') {
          following.current = true;
          requestAnimationFrame(toBottom);
        }
      }),
    [toBottom],
  );

  // Content grew: follow it, or say that there is more below.
  const total = virtualizer.getTotalSize();
  const streamed = useChat((s) => s.streamingContent.length + s.pendingToolCalls.length);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (following.current) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    } else if (!nearBottom(el, el.scrollHeight)) setBehind(true);
  }, [total, streamed, count]);

  // The current message: the visible one nearest the top, seen by an IntersectionObserver
  // (at 20% and 60% of a card), never by measuring every card on each scroll.
  const visible = useRef(new Map<number, number>());
  const observer = useRef<IntersectionObserver | null>(null);
  useEffect(() => {
    const root = scroller.current;
    if (!root) return;
    const seen = visible.current;
    observer.current = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          const index = Number((entry.target as HTMLElement).dataset.index);
          if (entry.isIntersecting) seen.set(index, entry.boundingClientRect.top);
          else seen.delete(index);
        }
        let top = Number.POSITIVE_INFINITY;
        let current = -1;
        for (const [index, y] of seen) {
          if (index < messages.length && (y < top || (y === top && index < current))) {
            top = y;
            current = index;
          }
        }
        if (current >= 0) onCurrent(current);
      },
      { root, threshold: [0.2, 0.6] },
    );
    return () => {
      observer.current?.disconnect();
      observer.current = null;
      seen.clear();
    };
  }, [messages.length, onCurrent]);

  const measure = virtualizer.measureElement;
  const itemRef = useCallback(
    (node: HTMLDivElement | null) => {
      if (!node) return;
      measure(node);
      observer.current?.observe(node);
    },
    [measure],
  );

  return (
    <div className="relative min-h-0 flex-1">
      <div
        ref={scroller}
        className="h-full overflow-y-auto"
        data-testid="message-list"
        onScroll={(e) => {
          // Only where the user is relative to the bottom: cheap, and state changes only when it
          // flips. Only a move up lets go of the bottom: after a jump there, cards measured
          // taller than estimated grow the list before this event comes, and that is no reason
          // to stop following.
          const el = e.currentTarget;
          const at = nearBottom(el, virtualizer.getTotalSize());
          if (at) {
            following.current = true;
            setBehind(false);
          } else if (el.scrollTop < lastTop.current) following.current = false;
          lastTop.current = el.scrollTop;
        }}
      >
        <div className="relative mx-auto w-full max-w-3xl px-4" style={{ height: total }}>
          {virtualizer.getVirtualItems().map((item) => {
            const message = item.index < messages.length ? messages[item.index] : undefined;
            return (
              <div
                key={item.key}
                ref={itemRef}
                data-index={item.index}
                id={message ? `message-${message.id}` : undefined}
                className="absolute top-0 right-4 left-4"
                style={{ transform: `translateY(${item.start}px)` }}
              >
                {message ? <MessageCard message={message} /> : <RunningTurn />}
              </div>
            );
          })}
        </div>
      </div>
      {behind && (
        <button
          type="button"
          className="qir-secondary-button absolute bottom-3 left-1/2 -translate-x-1/2 shadow-md"
          onClick={() => {
            virtualizer.scrollToIndex(count - 1, { align: 'end' });
            requestAnimationFrame(toBottom);
          }}
        >
          <ArrowDown size={14} aria-hidden="true" />
          Jump to latest
        </button>
      )}
    </div>
  );
});
