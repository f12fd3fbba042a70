// Tasks whose work has just ended, announced to whatever depends on their folder (the git chip of the
// project, the unread marks).
import type { TaskState } from './tasks';

type Listener = (task: TaskState) => void;
const listeners = new Set<Listener>();

export function announceTaskSettled(task: TaskState) {
  for (const listener of [...listeners]) listener(task);
}

export function onTaskSettled(listener: Listener): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
