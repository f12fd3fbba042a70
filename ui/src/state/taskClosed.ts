// A task closed in one window is shown closed in the others. The windows share the page storage: a write
// there reaches every other window as a `storage` event (never the writer itself), with no core command.

export const TASK_CLOSED_KEY = 'orv.taskClosed';

export function announceTaskClosed(taskId: string, storage: Storage | null = pageStorage()) {
  try {
    // The time makes each write a change, so closing the same task twice is announced twice.
    storage?.setItem(TASK_CLOSED_KEY, JSON.stringify({ taskId, at: Date.now() }));
  } catch {
    // Without storage the other windows learn it when they next send to the task.
  }
}

/** The task id of a `storage` event that announces a closed task, else null. */
export function closedTaskOf(event: Pick<StorageEvent, 'key' | 'newValue'>): string | null {
  if (event.key !== TASK_CLOSED_KEY || event.newValue === null || event.newValue.length > 4096) return null;
  try {
    const value: unknown = JSON.parse(event.newValue);
    const taskId = value && typeof value === 'object' ? (value as { taskId?: unknown }).taskId : null;
    return typeof taskId === 'string' && taskId !== '' ? taskId : null;
  } catch {
    return null;
  }
}

export function onTaskClosedElsewhere(handler: (taskId: string) => void, target: Window = window): () => void {
  const listener = (event: StorageEvent) => {
    const taskId = closedTaskOf(event);
    if (taskId !== null) handler(taskId);
  };
  target.addEventListener('storage', listener);
  return () => target.removeEventListener('storage', listener);
}

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
