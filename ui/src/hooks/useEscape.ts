// Escape closes what is on top: a dialog before anything under it, and only then the page's own action
// (stopping a streaming answer). Handlers register while they apply; the newest of the highest layer wins.
import { useEffect, useRef } from 'react';

export const ESCAPE_DIALOG = 1;
export const ESCAPE_PAGE = 0;

interface Entry {
  layer: number;
  order: number;
  run: () => void;
}

const entries = new Set<Entry>();
let counter = 0;

/** The handler that takes an Escape now, or null. */
export function topEscape(list: Iterable<{ layer: number; order: number }>): { layer: number; order: number } | null {
  let top: { layer: number; order: number } | null = null;
  for (const entry of list) {
    if (!top || entry.layer > top.layer || (entry.layer === top.layer && entry.order > top.order)) top = entry;
  }
  return top;
}

function onKey(event: KeyboardEvent) {
  if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
  const top = topEscape(entries) as Entry | null;
  if (!top) return;
  event.preventDefault();
  top.run();
}

export function useEscape(handler: () => void, { active = true, layer = ESCAPE_DIALOG }: { active?: boolean; layer?: number } = {}) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!active) return;
    const entry: Entry = { layer, order: ++counter, run: () => latest.current() };
    if (entries.size === 0) window.addEventListener('keydown', onKey);
    entries.add(entry);
    return () => {
      entries.delete(entry);
      if (entries.size === 0) window.removeEventListener('keydown', onKey);
    };
  }, [active, layer]);
}
