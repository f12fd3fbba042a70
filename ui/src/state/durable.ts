// The interface's durable entries, kept by the core in one snapshot (`durable_workspace_state_load` /
// `durable_workspace_state_save`) so that every window and the next start see the same values. Values are
// JSON texts; the core never reads them, except the generated-image history.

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

export interface DurableSnapshot {
  version: number;
  revision: number;
  values: Record<string, string>;
}

export interface DurableOptions {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  now?: () => number;
  errorText?: (error: unknown) => string;
}

function readSnapshot(value: unknown): DurableSnapshot {
  const record = (value && typeof value === 'object' ? value : {}) as Partial<DurableSnapshot>;
  const values: Record<string, string> = {};
  for (const [key, text] of Object.entries(record.values ?? {})) {
    if (isDurableKey(key) && typeof text === 'string') values[key] = text;
  }
  return { version: 1, revision: typeof record.revision === 'number' ? record.revision : 0, values };
}

export class DurableStore {
  private values: Record<string, string> = {};
  private revision = 0;
  private changed = new Set<DurableKey>();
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

  /** Loads the snapshot once; later calls wait for the same load. */
  load(): Promise<void> {
    this.loading ??= this.reload().then(() => this.moveFromPageStorage());
    return this.loading;
  }

  /** Reads the snapshot again (another window may have saved since); this window's unsaved changes stay. */
  refresh(): Promise<void> {
    return this.load().then(() => this.reload());
  }

  get(key: DurableKey): string | null {
    return this.values[key] ?? null;
  }

  /** The entry's JSON value, or `fallback` when it is missing or not JSON. */
  getJson<T>(key: DurableKey, fallback: T): T {
    const text = this.get(key);
    if (text === null) return fallback;
    try {
      return JSON.parse(text) as T;
    } catch {
      return fallback;
    }
  }

  /** Changes an entry (null removes it); saved about half a second after the last change. */
  set(key: DurableKey, value: string | null) {
    if (!isDurableKey(key)) throw new Error(`unknown durable key: ${key}`);
    if ((this.values[key] ?? null) === value) return;
    if (value === null) delete this.values[key];
    else this.values[key] = value;
    this.changed.add(key);
    this.schedule();
    this.notify();
  }

  setJson(key: DurableKey, value: unknown) {
    this.set(key, JSON.stringify(value));
  }

  /** Saves what is pending now (the debounce skipped). */
  async flush(): Promise<void> {
    if (this.timer !== null) {
      (this.options.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>)))(this.timer);
      this.timer = null;
    }
    while (this.saving) await this.saving;
    if (this.changed.size > 0) {
      this.saving = this.save().finally(() => (this.saving = null));
      await this.saving;
    }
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

  private async reload() {
    try {
      const snapshot = readSnapshot(await this.options.invoke('durable_workspace_state_load'));
      this.revision = Math.max(this.revision, snapshot.revision);
      // Entries changed here and not yet saved stay as they are: they go out with the next save.
      const mine = Object.fromEntries([...this.changed].map((key) => [key, this.values[key]]));
      this.values = snapshot.values;
      for (const [key, value] of Object.entries(mine)) {
        if (value === undefined) delete this.values[key];
        else this.values[key] = value;
      }
      this.loaded = true;
      this.error = null;
    } catch (error) {
      this.error = this.text(error);
    }
    this.notify();
  }

  private async save() {
    const pending = new Set(this.changed);
    this.changed.clear();
    // A false reply: another window saved a newer snapshot. Read it, put this window's changes over it, and
    // save once more with a revision above the stored one.
    for (let attempt = 0; attempt < 2; attempt += 1) {
      const revision = this.nextRevision();
      const values = Object.fromEntries(Object.entries(this.values).filter(([key]) => isDurableKey(key)));
      try {
        const written = await this.options.invoke('durable_workspace_state_save', { snapshot: { version: 1, revision, values } });
        if (written === true) {
          this.revision = revision;
          this.error = null;
          this.notify();
          return;
        }
      } catch (error) {
        for (const key of pending) this.changed.add(key);
        this.error = this.text(error);
        this.notify();
        return;
      }
      for (const key of pending) this.changed.add(key);
      await this.reload();
      this.changed.clear();
    }
    for (const key of pending) this.changed.add(key);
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
