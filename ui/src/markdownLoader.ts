// The Markdown renderer (marked, highlight.js, DOMPurify: most of the interface's script) is loaded on its
// own, once something may need it: an answer to show, or a message being written (its answer comes a model's
// round trip later, long after the renderer). A start that shows no answer never loads it.
import { useEffect, useMemo, useState } from 'react';

type Render = (source: string) => string;

let loadedRender: Render | null = null;
let loading: Promise<Render> | null = null;

export function loadMarkdown(): Promise<Render> {
  loading ??= import('./markdown').then((module) => {
    loadedRender = module.renderMarkdown;
    return module.renderMarkdown;
  });
  return loading;
}

/** Sanitized HTML of `source`; null until the renderer has loaded (then the caller shows the plain text). */
export function useMarkdown(source: string): string | null {
  const [render, setRender] = useState<Render | null>(() => loadedRender);
  useEffect(() => {
    if (render) return;
    let gone = false;
    loadMarkdown().then(
      (loaded) => {
        if (!gone) setRender(() => loaded);
      },
      (error) => console.warn('markdown:', error),
    );
    return () => {
      gone = true;
    };
  }, [render]);
  return useMemo(() => (render ? render(source) : null), [render, source]);
}
