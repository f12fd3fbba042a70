// A scrolling list that follows its end while new content arrives, but only while the reader is at the end:
// scrolling up to read stops the following, and scrolling back down (or `toEnd`) starts it again. The chat
// and the task timeline share it.
import { useCallback, useLayoutEffect, useRef, useState, type UIEvent } from 'react';

/** Closer to the end than this (in pixels) counts as at the end: a line's rounding never stops the following. */
export const FOLLOW_SLACK_PX = 48;

export interface ScrollMetrics {
  scrollHeight: number;
  scrollTop: number;
  clientHeight: number;
}

export function isAtEnd(metrics: ScrollMetrics, slack = FOLLOW_SLACK_PX): boolean {
  return metrics.scrollHeight - metrics.scrollTop - metrics.clientHeight < slack;
}

/** The rule itself: whether new content scrolls the list, and whether the way back is offered. */
export class EndFollower {
  following = true;

  /** The reader scrolled (or the list was scrolled): follow from now on only when it ended at the end. */
  scrolled(metrics: ScrollMetrics) {
    this.following = isAtEnd(metrics);
  }

  /** Content changed: the scroll position to take, or null to leave the reader where they are. */
  grown(metrics: ScrollMetrics): number | null {
    return this.following ? metrics.scrollHeight : null;
  }

  /** The "back to the end" action. */
  toEnd(metrics: ScrollMetrics): number {
    this.following = true;
    return metrics.scrollHeight;
  }
}

/**
 * Follows the end of the element given `ref` whenever one of `content` changes (a fixed-length list, as
 * an effect's dependencies). `atEnd` is false while the reader
 * has scrolled away, for a "回到底部" button that calls `toEnd`.
 */
export function useFollowEnd<T extends HTMLElement>(content: unknown[]) {
  const ref = useRef<T>(null);
  const follower = useRef(new EndFollower());
  const [atEnd, setAtEnd] = useState(true);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const top = follower.current.grown(el);
    if (top !== null) el.scrollTop = top;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, content);
  const onScroll = useCallback((event: UIEvent<T>) => {
    follower.current.scrolled(event.currentTarget);
    setAtEnd(follower.current.following);
  }, []);
  const toEnd = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    el.scrollTop = follower.current.toEnd(el);
    setAtEnd(true);
  }, []);
  return { ref, onScroll, atEnd, toEnd };
}
