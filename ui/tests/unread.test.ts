import { describe, expect, it } from 'vitest';
import { DurableStore, MOVED_MARK } from '../src/state/durable';
import type { DurableWorkspaceSnapshot } from '../src/generated/commands';
import { setUnread, UNREAD_KEY, unreadThreads } from '../src/state/unread';

// One core snapshot shared by two windows, each with its own store; a save below the stored revision is refused.
function sharedCore() {
  let stored: DurableWorkspaceSnapshot = { version: 1, revision: 0, values: { 'orvendale-workspaces': '["/p"]' } };
  const invoke = async (name: string, args?: Record<string, unknown>) => {
    if (name === 'durable_workspace_state_load') return JSON.parse(JSON.stringify(stored));
    const snapshot = args!.snapshot as DurableWorkspaceSnapshot;
    if (snapshot.revision < stored.revision) return false;
    stored = JSON.parse(JSON.stringify(snapshot));
    return true;
  };
  let clock = 1000;
  const window = () =>
    new DurableStore({
      invoke,
      storage: { getItem: (k) => (k === MOVED_MARK ? '1' : null), setItem: () => undefined, removeItem: () => undefined },
      now: () => (clock += 1),
      setTimer: () => null,
      clearTimer: () => undefined,
    });
  return { window, stored: () => stored };
}

describe('unread tasks across windows', () => {
  it('a mark made in the main window is read and cleared by the task window, and the main window sees it cleared', async () => {
    const core = sharedCore();
    const main = core.window();
    const taskWindow = core.window();
    await main.load();
    setUnread(main, 'task-1', true);
    setUnread(main, 'task-2', true);
    setUnread(main, 'task-1', true);
    await main.flush();
    expect(core.stored().values[UNREAD_KEY]).toBe('["task-1","task-2"]');

    await taskWindow.load();
    expect(unreadThreads(taskWindow)).toEqual(['task-1', 'task-2']);
    setUnread(taskWindow, 'task-1', false);
    await taskWindow.flush();

    await main.refresh();
    expect(unreadThreads(main)).toEqual(['task-2']);
    // The other entries went through both windows untouched.
    expect(core.stored().values['orvendale-workspaces']).toBe('["/p"]');
  });
});
