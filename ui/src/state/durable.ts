// The interface's durable entries, kept by the core in one snapshot (`durable_workspace_state_load` /
// `durable_workspace_state_save`) so that every window and the next start see the same values. Values are
// JSON texts; the core never reads them, except the generated-image history.
import type { DurableWorkspaceSnapshot, Invoke } from '../generated/commands';


export const DURABLE_KEYS = [
  'orvendale-workspaces',
  'orvendale-workspace',
  'quorl-unread-threads',
  'orvendale-pinned-threads',
  'orvendale-archived-threads-v1',
  'orvendale-expanded-projects-v1',
  'orvendale-local-conversations-v1',
  'orvendale-project-preferences-v1',
  'orvendale-generated-image-history-v1',
] as const;
export type DurableKey = (typeof DURABLE_KEYS)[number];

export const SAVE_DELAY_MS = 500;
/** Set in the page's storage once its entries have moved into the core's snapshot. */
export const MOVED_MARK = 'orv.durableMoved';

const allowed = new Set<string>(DURABLE_KEYS);
export const isDurableKey = (key: string): key is DurableKey => allowed.has(key);

export interface DurableOptions {
  invoke: Invoke;
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  now?: () => number;
  errorText?: (error: unknown) => string;
}

function readSnapshot(value: unknown): DurableWorkspaceSnapshot {
  const record = (value && typeof value === 'object' ? value : {}) as Partial<DurableWorkspaceSnapshot>;
  const values: Record<string, string> = {};
  for (const [key, text] of Object.entries(record.values ?? {})) {
    if (isDurableKey(key) && typeof text === 'string') values[key] = text;
  }
  return { version: 1, revision: typeof record.revision === 'number' ? record.revision : 0, values };
}

/** A change of one entry: from its current text (null: none) to the new one (null removes it). */
export type DurableChange = (current: string | null) => string | null;

interface PendingChange {
  key: DurableKey;
  change: DurableChange;
  /** Called once, when the change first meets the stored value (at once, or when the snapshot arrives). */
  applied?: (before: string | null, after: string | null) => void;
  seenStored: boolean;
}

function parseJsonText<T>(text: string | null, fallback: T): T {
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

// Every save writes the whole snapshot, so nothing is written before the stored snapshot has been read: a
// change made earlier is kept as a change (not as a value) and replayed over the snapshot when it arrives, and
// a load that fails leaves the changes waiting. The same replay puts this window's unsaved changes over a
// newer snapshot another window saved.
export class DurableStore {
  private values: Record<string, string> = {};
  private revision = 0;
  private pending: PendingChange[] = [];
  private timer: unknown = null;
  private loading: Promise<void> | null = null;
  private saving: Promise<void> | null = null;
  private listeners = new Set<() => void>();
  loaded = false;
  error: string | null = null;

  constructor(private options: DurableOptions) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Loads the snapshot once; later calls wait for the same load, or try again after a failed one. */
  load(): Promise<void> {
    this.loading ??= this.reload().then((read) => {
      if (!read) {
        this.loading = null;
        return;
      }
      this.moveFromPageStorage();
      if (this.pending.length > 0) this.schedule();
    });
    return this.loading;
  }

  /** Reads the snapshot again (another window may have saved since); this window's unsaved changes stay. */
  refresh(): Promise<void> {
    return this.load().then(async () => {
      if (this.loaded) await this.reload();
    });
  }

  /** The entry's text; before the snapshot has loaded, only what this window changed. */
  get(key: DurableKey): string | null {
    return this.values[key] ?? null;
  }

  /** The entry's JSON value, or `fallback` when it is missing or not JSON. */
  getJson<T>(key: DurableKey, fallback: T): T {
    return parseJsonText(this.get(key), fallback);
  }

  /** Changes an entry (null removes it); saved about half a second after the last change. */
  set(key: DurableKey, value: string | null) {
    this.update(key, () => value);
  }

  setJson(key: DurableKey, value: unknown) {
    this.set(key, JSON.stringify(value));
  }

  /**
   * Changes an entry from its current text. Before the snapshot has loaded the change applies to what this
   * window has, and again to the stored text once that arrives; `applied` sees it meet the stored text once.
   * `change` may so run more than once and must do nothing else.
   */
  update(key: DurableKey, change: DurableChange, applied?: PendingChange['applied']) {
    if (!isDurableKey(key)) throw new Error(`unknown durable key: ${key}`);
    const before = this.values[key] ?? null;
    const after = change(before);
    // Before the load the change cannot be judged a no-op: the stored text may differ from what is here.
    if (this.loaded && after === before) return;
    this.put(key, after);
    const pending: PendingChange = { key, change, applied, seenStored: this.loaded };
    this.pending.push(pending);
    if (this.loaded) {
      applied?.(before, after);
      this.schedule();
    }
    this.notify();
  }

  /** `update` on the entry's JSON value (`fallback` when missing or not JSON); returning it unchanged writes nothing. */
  updateJson<T>(key: DurableKey, fallback: T, change: (value: T) => T, applied?: (before: T, after: T) => void) {
    this.update(
      key,
      (text) => {
        const value = parseJsonText(text, fallback);
        const next = change(value);
        return next === value ? text : JSON.stringify(next);
      },
      applied && ((before, after) => applied(parseJsonText(before, fallback), parseJsonText(after, fallback))),
    );
  }

  /** Saves what is pending now (the debounce skipped); nothing before the snapshot has loaded. */
  async flush(): Promise<void> {
    if (this.timer !== null) {
      (this.options.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>)))(this.timer);
      this.timer = null;
    }
    while (this.saving) await this.saving;
    if (this.loaded && this.pending.length > 0) {
      this.saving = this.save().finally(() => (this.saving = null));
      await this.saving;
    }
  }

  private put(key: DurableKey, value: string | null) {
    if (value === null) delete this.values[key];
    else this.values[key] = value;
  }

  private schedule() {
    const setTimer = this.options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    const clearTimer = this.options.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
    if (this.timer !== null) clearTimer(this.timer);
    this.timer = setTimer(() => {
      this.timer = null;
      void this.flush();
    }, SAVE_DELAY_MS);
  }

  private nextRevision() {
    const now = Math.floor((this.options.now ?? Date.now)());
    return Math.max(now, this.revision + 1);
  }

  /** Reads the snapshot and replays the unsaved changes over it; false when it could not be read. */
  private async reload(): Promise<boolean> {
    let read = false;
    try {
      const snapshot = readSnapshot(await this.options.invoke('durable_workspace_state_load'));
      // A snapshot older than one this window has since saved (the read crossed a save) is not taken.
      if (!this.loaded || snapshot.revision >= this.revision) {
        this.revision = Math.max(this.revision, snapshot.revision);
        this.values = snapshot.values;
        for (const pending of this.pending) {
          const before = this.values[pending.key] ?? null;
          const after = pending.change(before);
          this.put(pending.key, after);
          if (!pending.seenStored) {
            pending.seenStored = true;
            pending.applied?.(before, after);
          }
        }
      }
      this.loaded = true;
      this.error = null;
      read = true;
    } catch (error) {
      this.error = this.text(error);
    }
    this.notify();
    return read;
  }

  private async save() {
    // A false reply: another window saved since the snapshot this window's values come from. Read it, replay
    // this window's changes over it, and save once more with a revision above the stored one.
    for (let attempt = 0; attempt < 2; attempt += 1) {
      const sent = [...this.pending];
      const revision = this.nextRevision();
      const values = Object.fromEntries(Object.entries(this.values).filter(([key]) => isDurableKey(key)));
      try {
        // The base is the stored revision these values were made from: a save by another window since then is
        // not overwritten with this window's copy of what it changed.
        const written = await this.options.invoke('durable_workspace_state_save', {
          snapshot: { version: 1, revision, values },
          baseRevision: this.revision,
        });
        if (written === true) {
          this.revision = Math.max(this.revision, revision);
          this.pending = this.pending.filter((pending) => !sent.includes(pending));
          this.error = null;
          this.notify();
          return;
        }
      } catch (error) {
        this.error = this.text(error);
        this.notify();
        return;
      }
      // Without the newer snapshot there is nothing sound to write over it.
      if (!(await this.reload())) return;
    }
    this.error = '工作区状态已被其他窗口更新，本窗口的更改未能保存';
    this.notify();
  }

  // Entries kept in the page's storage before the core kept them move over once, and stay only there.
  private moveFromPageStorage() {
    const storage = this.options.storage;
    if (!storage || !this.loaded || storage.getItem(MOVED_MARK) !== null) return;
    for (const key of DURABLE_KEYS) {
      const kept = storage.getItem(key);
      if (kept === null) continue;
      if (this.values[key] === undefined) this.set(key, kept);
      storage.removeItem(key);
    }
    storage.setItem(MOVED_MARK, '1');
  }

  private text(error: unknown) {
    return (this.options.errorText ?? ((e) => (e instanceof Error ? e.message : String(e))))(error);
  }

  private notify() {
    for (const listener of [...this.listeners]) listener();
  }
}
