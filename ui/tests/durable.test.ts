import { looseInvoke } from './fakeCore';
import { beforeEach, describe, expect, it } from 'vitest';
import { DurableStore, MOVED_MARK, SAVE_DELAY_MS } from '../src/state/durable';
import type { DurableWorkspaceSnapshot } from '../src/generated/commands';
import { IMAGE_HISTORY_KEY, readImageHistory, recordImageRequest, type ImageHistory } from '../src/state/images';

// The core's side: one stored snapshot; a save below the stored revision, or made from another one than the
// stored, changes nothing.
let stored: DurableWorkspaceSnapshot;
let saves: DurableWorkspaceSnapshot[];
let timers: { at: number; run: () => void }[];
let clock: number;

const invoke = async (name: string, args?: Record<string, unknown>) => {
  if (name === 'durable_workspace_state_load') return JSON.parse(JSON.stringify(stored));
  if (name === 'durable_workspace_state_save') {
    const snapshot = args!.snapshot as DurableWorkspaceSnapshot;
    saves.push(snapshot);
    if (snapshot.revision < stored.revision) return false;
    if (typeof args!.baseRevision === 'number' && args!.baseRevision !== stored.revision) return false;
    stored = JSON.parse(JSON.stringify(snapshot));
    return true;
  }
  throw `Command ${name} not found`;
};
const memoryStorage = (entries: Record<string, string> = {}) => {
  const map = new Map(Object.entries(entries));
  return { map, getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: (k: string) => void map.delete(k) };
};
const makeStore = (storage = memoryStorage({ [MOVED_MARK]: '1' })) =>
  new DurableStore({
    invoke,
    storage,
    now: () => clock,
    setTimer: (run, ms) => {
      const timer = { at: clock + ms, run };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => (timers = timers.filter((t) => t !== timer)),
  });
/** Moves the clock and runs the timers that are due, then lets the saves finish. */
const advance = async (ms: number) => {
  clock += ms;
  for (const timer of timers.filter((t) => t.at <= clock)) {
    timers = timers.filter((t) => t !== timer);
    timer.run();
  }
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

beforeEach(() => {
  stored = { version: 1, revision: 0, values: {} };
  saves = [];
  timers = [];
  clock = 1_000_000;
});

describe('durable store', () => {
  it('saves once per burst of changes, after the delay, with JSON texts', async () => {
    const store = makeStore();
    await store.load();
    store.setJson('orvendale-workspaces', ['/a']);
    await advance(SAVE_DELAY_MS - 100);
    store.setJson('orvendale-workspaces', ['/a', '/b']);
    store.setJson('orvendale-workspace', '/b');
    await advance(SAVE_DELAY_MS - 1);
    expect(saves).toEqual([]);
    await advance(1);
    expect(saves).toHaveLength(1);
    expect(saves[0]!.values).toEqual({ 'orvendale-workspaces': '["/a","/b"]', 'orvendale-workspace': '"/b"' });
    expect(store.getJson('orvendale-workspaces', [])).toEqual(['/a', '/b']);
  });

  it('uses the clock as revision, or the stored revision + 1 when that is larger', async () => {
    stored = { version: 1, revision: 5_000_000, values: {} };
    const store = makeStore();
    await store.load();
    store.set('orvendale-workspace', '"/x"');
    await store.flush();
    store.set('orvendale-workspace', '"/y"');
    await store.flush();
    clock = 9_000_000;
    store.set('orvendale-workspace', '"/z"');
    await store.flush();
    expect(saves.map((s) => s.revision)).toEqual([5_000_001, 5_000_002, 9_000_000]);
  });

  it('reloads on a false reply and puts its own changes over the newer snapshot', async () => {
    const store = makeStore();
    await store.load();
    // Another window saves a newer snapshot meanwhile.
    stored = { version: 1, revision: 2_000_000, values: { 'orvendale-pinned-threads': '["t1"]', 'orvendale-workspace': '"/theirs"' } };
    store.set('orvendale-workspace', '"/mine"');
    await store.flush();
    expect(saves.map((s) => s.revision)).toEqual([1_000_000, 2_000_001]);
    expect(stored.values).toEqual({ 'orvendale-pinned-threads': '["t1"]', 'orvendale-workspace': '"/mine"' });
    expect(store.get('orvendale-pinned-threads')).toBe('["t1"]');
    expect(store.error).toBeNull();
  });

  it('does not write its copy of an entry over what another window saved since, whatever the clocks', async () => {
    const mine = makeStore();
    const theirs = makeStore();
    await mine.load();
    await theirs.load();
    theirs.setJson('orvendale-pinned-threads', ['t1']);
    await theirs.flush();
    // This window saves later, with a later revision, from the snapshot before that save.
    clock += 1_000;
    mine.setJson('orvendale-workspace', '/mine');
    await mine.flush();
    expect(saves.map((s) => s.revision)).toEqual([1_000_000, 1_001_000, 1_001_000]);
    expect(stored.values).toEqual({ 'orvendale-pinned-threads': '["t1"]', 'orvendale-workspace': '"/mine"' });
    expect(mine.getJson('orvendale-pinned-threads', [])).toEqual(['t1']);
    expect(mine.error).toBeNull();
  });

  it('never sends a key outside the allowed set', async () => {
    stored = { version: 1, revision: 1, values: { 'orvendale-workspace': '"/a"', 'someone-else': 'x' } };
    const store = makeStore();
    await store.load();
    expect(() => store.set('not-a-key' as never, '1')).toThrow();
    store.set('orvendale-expanded-projects-v1', '[]');
    await store.flush();
    expect(Object.keys(saves[0]!.values).sort()).toEqual(['orvendale-expanded-projects-v1', 'orvendale-workspace']);
  });

  it('moves the entries of the page storage once, keeping what the core already has', async () => {
    stored = { version: 1, revision: 1, values: { 'orvendale-workspace': '"/core"' } };
    const storage = memoryStorage({ 'orvendale-workspaces': '["/old"]', 'orvendale-workspace': '"/page"', 'orv.appearance': 'dark' });
    const store = makeStore(storage);
    await store.load();
    await advance(SAVE_DELAY_MS);
    expect(stored.values).toEqual({ 'orvendale-workspaces': '["/old"]', 'orvendale-workspace': '"/core"' });
    expect([...storage.map.keys()].sort()).toEqual(['orv.appearance', MOVED_MARK]);
    // A later start with something written to the page storage again does not move it.
    storage.setItem('orvendale-workspaces', '["/stale"]');
    const again = makeStore(storage);
    await again.load();
    await advance(SAVE_DELAY_MS);
    expect(again.getJson('orvendale-workspaces', [])).toEqual(['/old']);
    expect(saves).toHaveLength(1);
  });

  it('keeps a refused save pending and shows the core text', async () => {
    const store = new DurableStore({
      invoke: looseInvoke(async (name) => {
        if (name === 'durable_workspace_state_load') return { version: 1, revision: 0, values: {} };
        throw '工作区状态超过安全上限';
      }),
      storage: null,
      now: () => clock,
    });
    await store.load();
    store.set('orvendale-workspace', '"/a"');
    await store.flush();
    expect(store.error).toBe('工作区状态超过安全上限');
  });

  describe('changes made before the snapshot has loaded', () => {
    const request = (callId: string, now: number) => (history: ImageHistory) =>
      recordImageRequest(history, 'task-1', { callId, prompt: `画 ${callId}`, size: 'auto', quality: 'auto', referenceCount: 0, workspace: '/p', now });
    const storedHistory = () => JSON.stringify(request('old', 1)({}));
    const callIds = (text: string | undefined) => readImageHistory(JSON.parse(text ?? '{}'))['task-1']?.messages.map((m) => m.id);

    it('are replayed over the stored entries, and nothing is written before', async () => {
      stored = { version: 1, revision: 7, values: { [IMAGE_HISTORY_KEY]: storedHistory(), 'orvendale-workspace': '"/w"' } };
      const store = makeStore();
      const met: [string[] | undefined, string[] | undefined][] = [];
      store.updateJson<ImageHistory>(IMAGE_HISTORY_KEY, {}, request('new', 2), (before, after) => met.push([callIds(JSON.stringify(before)), callIds(JSON.stringify(after))]));
      // A change that does nothing to what this window has may still change the stored value.
      store.updateJson<unknown>('quorl-unread-threads', [], (kept) => kept);
      store.set('orvendale-pinned-threads', '["t"]');
      await store.flush();
      await advance(SAVE_DELAY_MS);
      expect(saves).toEqual([]);
      expect(met).toEqual([]);

      await store.load();
      expect(met, 'the change meets the stored history once').toEqual([[['user-old'], ['user-old', 'user-new']]]);
      await advance(SAVE_DELAY_MS);
      expect(saves).toHaveLength(1);
      expect(callIds(stored.values[IMAGE_HISTORY_KEY])).toEqual(['user-old', 'user-new']);
      expect(stored.values['orvendale-workspace']).toBe('"/w"');
      expect(stored.values['orvendale-pinned-threads']).toBe('["t"]');
      expect(saves[0]!.revision).toBeGreaterThan(7);
    });

    it('wait through a failed load without a write, and go out after the next load', async () => {
      stored = { version: 1, revision: 7, values: { [IMAGE_HISTORY_KEY]: storedHistory() } };
      let failing = true;
      const store = new DurableStore({
        invoke: looseInvoke(async (name, args) => {
          if (name === 'durable_workspace_state_load' && failing) throw '无法读取工作区状态';
          return invoke(name, args);
        }),
        storage: memoryStorage({ [MOVED_MARK]: '1' }),
        now: () => clock,
        setTimer: (run, ms) => {
          const timer = { at: clock + ms, run };
          timers.push(timer);
          return timer;
        },
        clearTimer: (timer) => (timers = timers.filter((t) => t !== timer)),
      });
      await store.load();
      expect(store.loaded).toBe(false);
      expect(store.error).toBe('无法读取工作区状态');
      store.updateJson<ImageHistory>(IMAGE_HISTORY_KEY, {}, request('new', 2));
      await store.flush();
      await advance(SAVE_DELAY_MS * 4);
      expect(saves).toEqual([]);
      expect(callIds(stored.values[IMAGE_HISTORY_KEY])).toEqual(['user-old']);

      failing = false;
      await store.refresh();
      await advance(SAVE_DELAY_MS);
      expect(callIds(stored.values[IMAGE_HISTORY_KEY])).toEqual(['user-old', 'user-new']);
    });

    it('are replayed, not their values, over a newer snapshot another window saved', async () => {
      const store = makeStore();
      await store.load();
      stored = { version: 1, revision: 2_000_000, values: { 'quorl-unread-threads': '["theirs"]' } };
      store.updateJson<string[]>('quorl-unread-threads', [], (list) => [...list, 'mine']);
      await store.flush();
      expect(stored.values['quorl-unread-threads']).toBe('["theirs","mine"]');
    });
  });
});
