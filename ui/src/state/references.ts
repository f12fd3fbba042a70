// What goes from elsewhere into the chat or task composer: a file's text goes into the draft with its path, a
// plain text (a transcript, say) as it is, a picture (an image reference) into the composer's attached pictures.
import { useEffect } from 'react';
import type { ExtractedReference } from './referenceFiles';

export type ReferenceTarget = 'chat' | 'task';

export interface FileReference {
  path: string;
  text: string;
}

// Texts waiting for a composer, already in the form they take in its draft.
const pending: Record<ReferenceTarget, string[]> = { chat: [], task: [] };
const pendingPictures: Record<ReferenceTarget, string[]> = { chat: [], task: [] };
const listeners = new Set<() => void>();

export function referenceText(reference: FileReference): string {
  const fence = reference.text.includes('```') ? '````' : '```';
  return `引用文件 ${reference.path}：\n${fence}\n${reference.text.replace(/\n$/, '')}\n${fence}\n\n`;
}

function notify() {
  for (const listener of [...listeners]) listener();
}

export function queueReference(target: ReferenceTarget, reference: FileReference) {
  queueText(target, referenceText(reference));
}

/** Plain text for a composer's draft (a transcript, say), put before what the draft holds. */
export function queueText(target: ReferenceTarget, text: string) {
  pending[target].push(text.endsWith('\n') ? text : `${text}\n`);
  notify();
}

export function queuePicture(target: ReferenceTarget, dataUrl: string) {
  pendingPictures[target].push(dataUrl);
  notify();
}

/** An extracted reference for a composer: an image as a picture, anything else as its text. */
export function attachExtracted(target: ReferenceTarget, extracted: ExtractedReference) {
  if (extracted.imageDataUrl) queuePicture(target, extracted.imageDataUrl);
  else queueReference(target, { path: extracted.path, text: extracted.text });
}

/** Empties the queue of texts for `target`: what a composer takes into its draft. */
export function takeReferences(target: ReferenceTarget): string[] {
  return pending[target].splice(0);
}

/** Empties the queue of pictures for `target`: what a composer takes into its attached pictures. */
export function takePictures(target: ReferenceTarget): string[] {
  return pendingPictures[target].splice(0);
}

/** Calls `listener` whenever something is queued; answers the function that stops it. */
export function onQueued(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Takes the references queued for `target` into a composer's draft (now and whenever one is queued). */
export function useTakeReferences(target: ReferenceTarget, setDraft: (change: (draft: string) => string) => void) {
  useEffect(() => {
    const take = () => {
      const taken = takeReferences(target);
      if (taken.length > 0) setDraft((draft) => taken.join('') + draft);
    };
    take();
    return onQueued(take);
  }, [target, setDraft]);
}

/** Takes the pictures queued for `target` into a composer (now and whenever one is queued). */
export function useTakePictures(target: ReferenceTarget | undefined, add: (pictures: string[]) => void) {
  useEffect(() => {
    if (!target) return;
    const take = () => {
      const taken = takePictures(target);
      if (taken.length > 0) add(taken);
    };
    take();
    return onQueued(take);
  }, [target, add]);
}
