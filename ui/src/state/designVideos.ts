// The video task cards of the design studio. The tasks live on the Ark service; this store follows each
// unfinished one with `design_video_query` on a backing-off schedule until it succeeds, fails, is cancelled
// or a query fails. The cards outlive the view, and the ids of unfinished tasks are kept in the page's
// storage so that polling resumes after a restart.
import type { Invoke } from '../generated/commands';
import { isFinished, pollDelay, readVideoTask, type DesignVideoTask } from './design';

export const PENDING_VIDEO_TASKS_KEY = 'orv.designVideoTasks';
/** At most this many unfinished tasks are remembered; the oldest are forgotten first. */
export const MAX_PENDING_VIDEO_TASKS = 20;
const PROMPT_PREVIEW_CHARS = 120;
const TASK_ID_PATTERN = /^[A-Za-z0-9_-]{1,200}$/;

export interface VideoCard {
  taskId: string;
  model: string;
  prompt: string;
  status: string;
  videoUrl: string | null;
  createdAt: number;
  /** The last query's failure; polling has stopped. */
  error: string | null;
  queries: number;
  cancelling: boolean;
  /** What the last cancel request came to when it did not cancel. */
  cancelNote: string | null;
}

interface PendingTask {
  taskId: string;
  model: string;
  prompt: string;
  createdAt: number;
}

export interface VideoStoreOptions {
  invoke: Invoke;
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  now?: () => number;
  errorText: (error: unknown) => string;
}

/** The remembered unfinished tasks, whatever the storage holds: malformed entries are dropped. */
export function readPendingTasks(text: string | null): PendingTask[] {
  if (!text || text.length > 200_000) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const tasks: PendingTask[] = [];
  for (const item of value.slice(-MAX_PENDING_VIDEO_TASKS)) {
    const record = (item && typeof item === 'object' ? item : {}) as Record<string, unknown>;
    if (typeof record.taskId !== 'string' || !TASK_ID_PATTERN.test(record.taskId)) continue;
    if (tasks.some((task) => task.taskId === record.taskId)) continue;
    tasks.push({
      taskId: record.taskId,
      model: typeof record.model === 'string' ? record.model : '',
      prompt: typeof record.prompt === 'string' ? record.prompt.slice(0, PROMPT_PREVIEW_CHARS) : '',
      createdAt: typeof record.createdAt === 'number' ? record.createdAt : 0,
    });
  }
  return tasks;
}

export class DesignVideoStore {
  private cards: VideoCard[] = [];
  private timers = new Map<string, unknown>();
  private listeners = new Set<() => void>();
  private started = false;
  private readonly setTimer: (callback: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;
  private readonly now: () => number;

  constructor(private options: VideoStoreOptions) {
    this.setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.now = options.now ?? (() => Date.now());
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getSnapshot = (): VideoCard[] => this.cards;

  /** Brings back the remembered unfinished tasks and queries each at once. Runs once. */
  start() {
    if (this.started) return;
    this.started = true;
    let text: string | null = null;
    try {
      text = this.options.storage?.getItem(PENDING_VIDEO_TASKS_KEY) ?? null;
    } catch {
      text = null;
    }
    const pending = readPendingTasks(text);
    for (const task of pending) {
      if (this.find(task.taskId)) continue;
      this.cards = [this.freshCard(task, { taskId: task.taskId, status: 'queued', videoUrl: null }), ...this.cards];
      this.schedule(task.taskId, 0);
    }
    if (pending.length > 0) this.changed();
  }

  /** A task the core has just created: shown first and followed. */
  add(task: DesignVideoTask, request: { model: string; prompt: string }) {
    if (!this.find(task.taskId)) {
      const card = this.freshCard({ model: request.model, prompt: request.prompt, createdAt: this.now() }, task);
      this.cards = [card, ...this.cards];
    }
    this.changed();
    if (!isFinished(task.status)) this.schedule(task.taskId, pollDelay(0));
  }

  /** Queries again a task whose last query failed. */
  retry(taskId: string) {
    const card = this.find(taskId);
    if (!card || isFinished(card.status) || this.timers.has(taskId)) return;
    this.update(taskId, { error: null });
    this.schedule(taskId, 0);
  }

  async cancel(taskId: string) {
    const card = this.find(taskId);
    if (!card || card.cancelling) return;
    this.update(taskId, { cancelling: true, cancelNote: null });
    try {
      const confirmed = await this.options.invoke('design_video_cancel', { taskId });
      if (confirmed === true) {
        this.stopTimer(taskId);
        this.update(taskId, { cancelling: false, status: 'cancelled', error: null });
      } else {
        this.update(taskId, { cancelling: false, cancelNote: '未能确认取消' });
      }
    } catch (failure) {
      this.update(taskId, { cancelling: false, cancelNote: this.options.errorText(failure) });
    }
  }

  /** Takes a card away; an unfinished task is no longer followed (it goes on at the service). */
  dismiss(taskId: string) {
    this.stopTimer(taskId);
    this.cards = this.cards.filter((card) => card.taskId !== taskId);
    this.changed();
  }

  /** Ends every timer (the tests' and a closing window's). */
  stop() {
    for (const taskId of [...this.timers.keys()]) this.stopTimer(taskId);
  }

  private freshCard(meta: { model: string; prompt: string; createdAt: number }, task: DesignVideoTask): VideoCard {
    return {
      taskId: task.taskId,
      model: meta.model,
      prompt: meta.prompt,
      status: task.status,
      videoUrl: task.videoUrl,
      createdAt: meta.createdAt,
      error: null,
      queries: 0,
      cancelling: false,
      cancelNote: null,
    };
  }

  private find(taskId: string) {
    return this.cards.find((card) => card.taskId === taskId);
  }

  private schedule(taskId: string, ms: number) {
    this.stopTimer(taskId);
    this.timers.set(taskId, this.setTimer(() => void this.query(taskId), ms));
  }

  private stopTimer(taskId: string) {
    const timer = this.timers.get(taskId);
    if (timer !== undefined) this.clearTimer(timer);
    this.timers.delete(taskId);
  }

  private async query(taskId: string) {
    this.timers.delete(taskId);
    if (!this.find(taskId)) return;
    let task: DesignVideoTask;
    try {
      task = readVideoTask(await this.options.invoke('design_video_query', { taskId }));
    } catch (failure) {
      const card = this.find(taskId);
      if (card) this.update(taskId, { error: this.options.errorText(failure), queries: card.queries + 1 });
      return;
    }
    const card = this.find(taskId);
    // Dismissed, or cancelled, while the query was on its way.
    if (!card || isFinished(card.status)) return;
    const queries = card.queries + 1;
    this.update(taskId, { status: task.status, videoUrl: task.videoUrl, error: null, queries });
    if (!isFinished(task.status)) this.schedule(taskId, pollDelay(queries));
  }

  private update(taskId: string, change: Partial<VideoCard>) {
    this.cards = this.cards.map((card) => (card.taskId === taskId ? { ...card, ...change } : card));
    this.changed();
  }

  private changed() {
    this.save();
    for (const listener of [...this.listeners]) listener();
  }

  private save() {
    const pending: PendingTask[] = this.cards
      .filter((card) => !isFinished(card.status))
      .map(({ taskId, model, prompt, createdAt }) => ({ taskId, model, prompt: prompt.slice(0, PROMPT_PREVIEW_CHARS), createdAt }))
      .reverse()
      .slice(-MAX_PENDING_VIDEO_TASKS);
    try {
      if (pending.length === 0) this.options.storage?.removeItem(PENDING_VIDEO_TASKS_KEY);
      else this.options.storage?.setItem(PENDING_VIDEO_TASKS_KEY, JSON.stringify(pending));
    } catch {
      // A full or refused storage only costs the resumption after a restart.
    }
  }
}
