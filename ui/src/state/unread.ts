// Unread tasks: a task whose work ended while no window showed it is marked unread in the durable store
// ("quorl-unread-threads", a JSON list of task ids), which every window reads; showing the task in any
// window (the main one or a task window of its own) clears the mark.
import { useEffect, useSyncExternalStore } from 'react';
import type { DurableStore } from './durable';
import { onTaskSettled } from './taskSettled';

export const UNREAD_KEY = 'quorl-unread-threads';

type Store = Pick<DurableStore, 'getJson' | 'updateJson' | 'subscribe' | 'loaded'>;

const unreadList = (kept: unknown): string[] => (Array.isArray(kept) ? kept.filter((id): id is string => typeof id === 'string' && id !== '') : []);

export function unreadThreads(store: Pick<DurableStore, 'getJson'>): string[] {
  return unreadList(store.getJson<unknown>(UNREAD_KEY, []));
}

/** Marks a task unread or read; the store saves the change for the other windows. */
export function setUnread(store: Pick<DurableStore, 'updateJson'>, taskId: string, unread: boolean) {
  store.updateJson<unknown>(UNREAD_KEY, [], (kept) => {
    const list = unreadList(kept);
    if (list.includes(taskId) === unread) return kept;
    return unread ? [...list, taskId] : list.filter((id) => id !== taskId);
  });
}

// The tasks a panel of this window shows now.
const shown = new Map<string, number>();

export function isTaskShown(taskId: string): boolean {
  return (shown.get(taskId) ?? 0) > 0 && (typeof document === 'undefined' || document.visibilityState === 'visible');
}

/** Marks tasks that settle out of sight as unread (once per window). */
export function useUnreadMarks(store: Store) {
  useEffect(
    () =>
      onTaskSettled((task) => {
        if (store.loaded && !isTaskShown(task.id)) setUnread(store, task.id, true);
      }),
    [store],
  );
}

/** A panel that shows a task: the task counts as read while it is shown (and once the store has loaded). */
export function useTaskSeen(store: Store & Pick<DurableStore, 'refresh'>, taskId: string) {
  useEffect(() => {
    shown.set(taskId, (shown.get(taskId) ?? 0) + 1);
    const clear = () => {
      if (store.loaded && isTaskShown(taskId)) setUnread(store, taskId, false);
    };
    clear();
    const stop = store.subscribe(clear);
    // Another window may have marked it since: read the store again when this one comes back.
    const focus = () => void store.refresh();
    window.addEventListener('focus', focus);
    document.addEventListener('visibilitychange', clear);
    return () => {
      shown.set(taskId, (shown.get(taskId) ?? 1) - 1);
      stop();
      window.removeEventListener('focus', focus);
      document.removeEventListener('visibilitychange', clear);
    };
  }, [store, taskId]);
}

/** The unread task ids, following the store. */
export function useUnreadThreads(store: Store): string[] {
  const text = useSyncExternalStore(store.subscribe, () => JSON.stringify(unreadThreads(store)));
  return JSON.parse(text) as string[];
}
