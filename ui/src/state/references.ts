// A project file or a text handed to the chat or task composer: it goes into the composer's draft (a file with its
// path).
import { useEffect } from 'react';

export type ReferenceTarget = 'chat' | 'task';

export interface FileReference {
  path: string;
  text: string;
}

// Texts waiting for a composer, already in the form they take in its draft.
const pending: Record<ReferenceTarget, string[]> = { chat: [], task: [] };
const listeners = new Set<() => void>();

export function referenceText(reference: FileReference): string {
  const fence = reference.text.includes('```') ? '````' : '```';
  return `引用文件 ${reference.path}：\n${fence}\n${reference.text.replace(/\n$/, '')}\n${fence}\n\n`;
}

export function queueReference(target: ReferenceTarget, reference: FileReference) {
  queueText(target, referenceText(reference));
}

/** Plain text for a composer's draft (a transcript, say), put before what the draft holds. */
export function queueText(target: ReferenceTarget, text: string) {
  pending[target].push(text.endsWith('\n') ? text : `${text}\n`);
  for (const listener of [...listeners]) listener();
}

/** Takes the references queued for `target` into a composer's draft (now and whenever one is queued). */
export function useTakeReferences(target: ReferenceTarget, setDraft: (change: (draft: string) => string) => void) {
  useEffect(() => {
    const take = () => {
      const taken = pending[target].splice(0);
      if (taken.length > 0) setDraft((draft) => taken.join('') + draft);
    };
    take();
    listeners.add(take);
    return () => void listeners.delete(take);
  }, [target, setDraft]);
}
