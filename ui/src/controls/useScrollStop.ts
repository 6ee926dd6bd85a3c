// A region that scrolls must be reachable by keyboard. While it scrolls and holds nothing the Tab
// key stops at (a view showing only its empty states in a small window), the region itself
// takes a stop, so the arrow keys can scroll it; once it holds a control, the control is the way in.
import { useEffect, useState } from 'react';

const TAB_STOPS = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, iframe, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

/** True when `region` scrolls and nothing inside it is a Tab stop. */
export function needsOwnStop(region: HTMLElement): boolean {
  const scrolls = region.scrollHeight > region.clientHeight || region.scrollWidth > region.clientWidth;
  return scrolls && region.querySelector(TAB_STOPS) === null;
}

/**
 * Whether `region` (null while it is not drawn) should take a Tab stop of its own, checked again when it or
 * one of its children changes size, and when its children change (a route's view replacing
 * another's), at most once a frame.
 */
export function useScrollStop(region: HTMLElement | null): boolean {
  const [stop, setStop] = useState(false);
  useEffect(() => {
    if (!region) return;
    let frame = 0;
    const check = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => setStop(needsOwnStop(region)));
    };
    const sizes = new ResizeObserver(check);
    const observeChildren = () => {
      sizes.disconnect();
      sizes.observe(region);
      for (const child of region.children) sizes.observe(child);
    };
    const children = new MutationObserver(() => {
      observeChildren();
      check();
    });
    observeChildren();
    children.observe(region, { childList: true });
    check();
    return () => {
      cancelAnimationFrame(frame);
      sizes.disconnect();
      children.disconnect();
    };
  }, [region]);
  return stop;
}
