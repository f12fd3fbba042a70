// A project file handed to the chat or task composer: the text goes into the composer's draft with its path.
import { useEffect } from 'react';

export type ReferenceTarget = 'chat' | 'task';

export interface FileReference {
  path: string;
  text: string;
}

const pending: Record<ReferenceTarget, FileReference[]> = { chat: [], task: [] };
const listeners = new Set<() => void>();

export function referenceText(reference: FileReference): string {
  const fence = reference.text.includes('```') ? '````' : '```';
  return `引用文件 ${reference.path}：\n${fence}\n${reference.text.replace(/\n$/, '')}\n${fence}\n\n`;
}

export function queueReference(target: ReferenceTarget, reference: FileReference) {
  pending[target].push(reference);
  for (const listener of [...listeners]) listener();
}

/** Takes the references queued for `target` into a composer's draft (now and whenever one is queued). */
export function useTakeReferences(target: ReferenceTarget, setDraft: (change: (draft: string) => string) => void) {
  useEffect(() => {
    const take = () => {
      const taken = pending[target].splice(0);
      if (taken.length > 0) setDraft((draft) => taken.map(referenceText).join('') + draft);
    };
    take();
    listeners.add(take);
    return () => void listeners.delete(take);
  }, [target, setDraft]);
}
