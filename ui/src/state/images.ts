// Image generation as the interface keeps it: the options of the composer's image mode, the running
// generations (one per thread), the image turns of each thread, the image history in the durable state (the
// core mirrors it into session files, so image threads show in the task list), and the recovery references
// that keep a task's images across restarts: those of its draft, and those of the messages it has sent.

import type { CommandArgs, GeneratedImage, Invoke } from '../generated/commands';
import { imageProblem } from './chat';
export type { GeneratedImage };

export type { Invoke };

/** The core refuses a tenth reference image. */
export const MAX_REFERENCE_IMAGES = 9;
export const IMAGE_HISTORY_KEY = 'orvendale-generated-image-history-v1';
export const IMAGE_STOPPED_TEXT = '图片生成已停止';
/** The title source of the history is cut to this many characters by the core; the interface keeps it whole. */
export const IMAGE_TASK_TITLE = '图片任务';

export const IMAGE_SIZES: { value: string; label: string }[] = [
  { value: 'auto', label: '自动' },
  { value: '1024x1024', label: '1024×1024' },
  { value: '1536x1024', label: '1536×1024' },
  { value: '1024x1536', label: '1024×1536' },
];
export const IMAGE_QUALITIES: { value: string; label: string }[] = [
  { value: 'auto', label: '自动' },
  { value: 'low', label: '低' },
  { value: 'medium', label: '中' },
  { value: 'high', label: '高' },
];

/** Why one more picture cannot be a reference image, or null. */
export function referenceImageProblem(type: string, size: number, already: number): string | null {
  if (already >= MAX_REFERENCE_IMAGES) return `最多使用 ${MAX_REFERENCE_IMAGES} 张参考图`;
  return imageProblem(type, size, 0);
}

export interface ImageOptions {
  size: string;
  quality: string;
}

/** The reply of `generate_image`. */
const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function readGeneratedImage(value: unknown): GeneratedImage {
  if (!isRecord(value) || typeof value.imageDataUrl !== 'string' || !value.imageDataUrl.startsWith('data:image/') || typeof value.path !== 'string') {
    throw new Error('图片生成结果无效');
  }
  return {
    imageDataUrl: value.imageDataUrl,
    path: value.path,
    size: typeof value.size === 'string' ? value.size : 'auto',
    quality: typeof value.quality === 'string' ? value.quality : 'auto',
  };
}

/** A new id for a thread or a call: a UUID, which the core's session mirror needs for a thread. */
export function newImageId(): string {
  return crypto.randomUUID();
}

// ---- Running generations ------------------------------------------------------------------------------

export interface ImageRequest extends ImageOptions {
  prompt: string;
  referenceImages: string[];
}

interface Running {
  callId: string;
  done: Promise<GeneratedImage>;
}

/**
 * At most one generation per thread from this window: a second request while one runs gets the running one
 * (same thread and call id) instead of starting another.
 */
export class ImageGenerations {
  private running = new Map<string, Running>();
  private listeners = new Set<() => void>();

  constructor(private invoke: Invoke) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  runningCall(threadId: string): string | null {
    return this.running.get(threadId)?.callId ?? null;
  }

  /** Starts a generation for the thread, or answers the one that runs there already. */
  start(threadId: string, request: ImageRequest, callId = newImageId()): { callId: string; started: boolean; done: Promise<GeneratedImage> } {
    const current = this.running.get(threadId);
    if (current) return { callId: current.callId, started: false, done: current.done };
    const args: CommandArgs<'generate_image'> = { callId, threadId, prompt: request.prompt, size: request.size, quality: request.quality };
    if (request.referenceImages.length > 0) args.referenceImages = request.referenceImages;
    const done = this.invoke('generate_image', args)
      .then(readGeneratedImage)
      .finally(() => {
        if (this.running.get(threadId)?.callId === callId) this.running.delete(threadId);
        this.notify();
      });
    this.running.set(threadId, { callId, done });
    this.notify();
    return { callId, started: true, done };
  }

  /** Stops the thread's generation; the running request then ends with the core's stop text. */
  async stop(threadId: string): Promise<void> {
    await this.invoke('cancel_image_generation', { threadId });
  }

  private notify() {
    for (const listener of [...this.listeners]) listener();
  }
}

// ---- Image turns of a thread ---------------------------------------------------------------------------

export type ImageTurnStatus = 'waiting' | 'done' | 'stopped' | 'error';

export interface ImageTurn {
  callId: string;
  threadId: string;
  prompt: string;
  size: string;
  quality: string;
  referenceCount: number;
  /** How many timeline entries came before this turn (where it shows between them). */
  after: number;
  status: ImageTurnStatus;
  image: GeneratedImage | null;
  error: string | null;
}

export function finishTurn(turn: ImageTurn, outcome: { image: GeneratedImage } | { error: string }): ImageTurn {
  if ('image' in outcome) return { ...turn, status: 'done', image: outcome.image, error: null };
  return { ...turn, status: outcome.error === IMAGE_STOPPED_TEXT ? 'stopped' : 'error', image: null, error: outcome.error };
}

// ---- The image history in the durable state ------------------------------------------------------------

export interface ImageHistoryMessage {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  createdAt: number;
  /** On the user's message: what was asked. The core reads `prompt` (and the message's `text` as the title). */
  directImageRequest?: { prompt: string; size: string; quality: string; referenceCount: number };
  /** On the answer: the saved image's path, or the failure. */
  imagePath?: string;
  error?: string;
  /** On a message sent to a task's agent: the recovery references of its pictures, in order. */
  images?: string[];
  /** On an image request: how many timeline entries came before it, so it shows there again. */
  after?: number;
}

export interface ImageHistoryEntry {
  title: string;
  messages: ImageHistoryMessage[];
  /** Where the core creates the thread's session file; set once an image path shows where the data folder is. */
  sessionPath?: string;
  /** The thread's working folder; the core skips an entry whose folder is missing. */
  workspace: string;
  createdAt: number;
  updatedAt: number;
}

export type ImageHistory = Record<string, ImageHistoryEntry>;

/** The history as stored, with anything that does not fit dropped. */
export function readImageHistory(value: unknown): ImageHistory {
  const history: ImageHistory = {};
  if (!isRecord(value)) return history;
  for (const [threadId, entry] of Object.entries(value)) {
    if (!isRecord(entry) || !Array.isArray(entry.messages)) continue;
    const messages = entry.messages
      .filter(
        (m): m is ImageHistoryMessage => isRecord(m) && typeof m.id === 'string' && (m.role === 'user' || m.role === 'assistant') && typeof m.text === 'string',
      )
      .map((m) => {
        if (m.images === undefined || (Array.isArray(m.images) && m.images.every((item) => typeof item === 'string' && isRecoveryReference(item)))) return m;
        const { images: _unfit, ...rest } = m;
        return rest;
      });
    history[threadId] = {
      title: typeof entry.title === 'string' ? entry.title : IMAGE_TASK_TITLE,
      messages,
      ...(typeof entry.sessionPath === 'string' ? { sessionPath: entry.sessionPath } : {}),
      workspace: typeof entry.workspace === 'string' ? entry.workspace : '',
      createdAt: typeof entry.createdAt === 'number' ? entry.createdAt : 0,
      updatedAt: typeof entry.updatedAt === 'number' ? entry.updatedAt : 0,
    };
  }
  return history;
}

function parentOf(path: string): string | null {
  const cut = path.replace(/[\\/]+$/, '').search(/[\\/][^\\/]*$/);
  return cut > 0 ? path.slice(0, cut) : null;
}

/**
 * The session file of an image thread: the generated image lies in `<data>/generated-images/`, the agent's
 * sessions in `<data>/omp-home/sessions/`; the name ends in `_<thread id>.jsonl` as the session mirror expects.
 */
export function imageSessionPath(imagePath: string, threadId: string, createdAt: number): string | null {
  const folder = parentOf(imagePath);
  const data = folder && parentOf(folder);
  if (!folder || !data || !/[\\/]generated-images$/.test(folder)) return null;
  const separator = imagePath.includes('\\') && !imagePath.includes('/') ? '\\' : '/';
  const stamp = new Date(createdAt).toISOString().replace(/[:.]/g, '-');
  return [data, 'omp-home', 'sessions', `${stamp}_${threadId}.jsonl`].join(separator);
}

/** The history lives in the durable snapshot, which the core bounds: the oldest threads and turns give way. */
export const IMAGE_HISTORY_MAX_THREADS = 200;
export const IMAGE_HISTORY_MAX_MESSAGES = 100;

function bounded(history: ImageHistory): ImageHistory {
  const threads = Object.entries(history);
  const kept = threads.length <= IMAGE_HISTORY_MAX_THREADS ? threads : [...threads].sort((a, b) => b[1].updatedAt - a[1].updatedAt).slice(0, IMAGE_HISTORY_MAX_THREADS);
  return Object.fromEntries(
    kept.map(([threadId, entry]) => {
      if (entry.messages.length <= IMAGE_HISTORY_MAX_MESSAGES) return [threadId, entry];
      // The first request stays: it names the thread and makes it an image task for the core.
      const [first, ...rest] = entry.messages;
      return [threadId, { ...entry, messages: [first!, ...rest.slice(rest.length - (IMAGE_HISTORY_MAX_MESSAGES - 1))] }];
    }),
  );
}

/** Records an image request: the thread's entry is made on its first request. */
export function recordImageRequest(
  history: ImageHistory,
  threadId: string,
  request: { callId: string; prompt: string; size: string; quality: string; referenceCount: number; workspace: string | null; now: number; after?: number },
): ImageHistory {
  const entry = history[threadId] ?? { title: request.prompt, messages: [], workspace: '', createdAt: request.now, updatedAt: request.now };
  const message: ImageHistoryMessage = {
    id: `user-${request.callId}`,
    role: 'user',
    text: request.prompt,
    createdAt: request.now,
    directImageRequest: { prompt: request.prompt, size: request.size, quality: request.quality, referenceCount: request.referenceCount },
    ...(request.after !== undefined ? { after: request.after } : {}),
  };
  return bounded({
    ...history,
    [threadId]: { ...entry, workspace: entry.workspace || request.workspace || '', messages: [...entry.messages, message], updatedAt: request.now },
  });
}

/** Records the outcome of a request; a saved image also tells where the thread's session file goes. */
export function recordImageOutcome(
  history: ImageHistory,
  threadId: string,
  callId: string,
  outcome: { path: string } | { error: string },
  now: number,
): ImageHistory {
  const entry = history[threadId];
  if (!entry) return history;
  const message: ImageHistoryMessage =
    'path' in outcome
      ? { id: `image-${callId}`, role: 'assistant', text: '', createdAt: now, imagePath: outcome.path }
      : { id: `image-${callId}`, role: 'assistant', text: '', createdAt: now, error: outcome.error };
  const next: ImageHistoryEntry = { ...entry, messages: [...entry.messages.filter((m) => m.id !== message.id), message], updatedAt: now };
  if ('path' in outcome) {
    next.sessionPath ??= imageSessionPath(outcome.path, threadId, entry.createdAt) ?? undefined;
    if (next.sessionPath === undefined) delete next.sessionPath;
    // Without a project the thread works in the images' folder, which always exists.
    if (!next.workspace) next.workspace = parentOf(outcome.path) ?? '';
  }
  return { ...history, [threadId]: next };
}

const isImageRequest = (message: ImageHistoryMessage) => message.role === 'user' && message.directImageRequest !== undefined;

/** The history's image threads (those with an image request), most recently changed first. */
export function imageThreads(history: ImageHistory): { threadId: string; title: string; updatedAt: number }[] {
  return Object.entries(history)
    .filter(([, entry]) => entry.messages.some(isImageRequest))
    .map(([threadId, entry]) => ({ threadId, title: entry.title, updatedAt: entry.updatedAt }))
    .sort((a, b) => b.updatedAt - a.updatedAt);
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * The image threads the core mirrors into session files: those named by a UUID, which are the chat's
 * conversations (a task's thread is its task id, which the core does not mirror). The past tasks list shows
 * their sessions as conversations, never as tasks an agent could continue.
 */
export function conversationImageThreads(history: ImageHistory): Set<string> {
  return new Set(imageThreads(history).map((thread) => thread.threadId).filter((threadId) => UUID.test(threadId)));
}

// ---- A task's sent pictures and image turns in the history --------------------------------------------

/** A sent message's text is kept to show beside its pictures: this much of it. */
export const SENT_TEXT_KEPT = 2000;

/**
 * Records a message sent to a task's agent with pictures: its text and the recovery references of its
 * pictures, so the task shows them again after a restart. The core skips such an entry (no image request).
 */
export function recordSentImages(
  history: ImageHistory,
  threadId: string,
  sent: { requestId: string; text: string; references: string[]; title: string; workspace: string | null; now: number },
): ImageHistory {
  if (sent.references.length === 0) return history;
  const entry = history[threadId] ?? { title: sent.title, messages: [], workspace: '', createdAt: sent.now, updatedAt: sent.now };
  const text = sent.text.length > SENT_TEXT_KEPT ? `${sent.text.slice(0, SENT_TEXT_KEPT)}…` : sent.text;
  const message: ImageHistoryMessage = { id: `sent-${sent.requestId}`, role: 'user', text, createdAt: sent.now, images: [...sent.references] };
  return bounded({
    ...history,
    [threadId]: { ...entry, workspace: entry.workspace || sent.workspace || '', messages: [...entry.messages.filter((m) => m.id !== message.id), message], updatedAt: sent.now },
  });
}

/** Every recovery reference the history holds. */
export function historyReferences(history: ImageHistory): Set<string> {
  const references = new Set<string>();
  for (const entry of Object.values(history)) for (const message of entry.messages) for (const reference of message.images ?? []) references.add(reference);
  return references;
}

/** The references a change of the history let go of (a thread or a message that gave way to the bound). */
export function droppedReferences(before: ImageHistory, after: ImageHistory): string[] {
  const kept = historyReferences(after);
  return [...historyReferences(before)].filter((reference) => !kept.has(reference));
}

/** A deleted task's thread leaves the history; answers the history without it and the references to delete. */
export function forgetThread(history: ImageHistory, threadId: string): { history: ImageHistory; references: string[] } {
  if (!(threadId in history)) return { history, references: [] };
  const { [threadId]: gone, ...rest } = history;
  return { history: rest, references: [...historyReferences({ [threadId]: gone! })] };
}

/** What a task showed before this window knew it: a message sent with pictures, or an image request. */
export type EarlierItem =
  | { kind: 'sent'; id: string; text: string; references: string[] }
  | {
      kind: 'image'; id: string; callId: string; prompt: string; size: string; quality: string; referenceCount: number;
      outcome: { path: string } | { error: string } | null;
      /** Where it showed in the timeline; 0 when that was not recorded. */
      after: number;
    };

/**
 * The thread's recorded messages that the window does not show (they came before a restart or a reload):
 * those whose request id (a sent message) or call id (an image request) the window has not seen, in order.
 */
export function earlierItems(entry: ImageHistoryEntry | undefined, shown: { requestIds: Set<string>; callIds: Set<string> }): EarlierItem[] {
  if (!entry) return [];
  const items: EarlierItem[] = [];
  for (const message of entry.messages) {
    if (message.role === 'user' && message.images && message.id.startsWith('sent-')) {
      if (!shown.requestIds.has(message.id.slice('sent-'.length))) items.push({ kind: 'sent', id: message.id, text: message.text, references: message.images });
    } else if (message.role === 'user' && message.directImageRequest && message.id.startsWith('user-')) {
      const callId = message.id.slice('user-'.length);
      if (shown.callIds.has(callId)) continue;
      const answer = entry.messages.find((m) => m.role === 'assistant' && m.id === `image-${callId}`);
      const outcome = answer?.imagePath !== undefined ? { path: answer.imagePath } : answer?.error !== undefined ? { error: answer.error } : null;
      const request = message.directImageRequest;
      const after = typeof message.after === 'number' && Number.isInteger(message.after) && message.after >= 0 ? message.after : 0;
      items.push({
        kind: 'image', id: message.id, callId, prompt: request.prompt, size: request.size, quality: request.quality, referenceCount: request.referenceCount, outcome, after,
      });
    }
  }
  return items;
}

// ---- Task images across restarts -----------------------------------------------------------------------

export const RECOVERY_PREFIX = 'orvendale-recovery-image:';
export const isRecoveryReference = (text: string) => text.startsWith(RECOVERY_PREFIX);

/** One restored image: its data URL, or the core's text when its file could not be read. */
export type RestoredImage = { reference: string; src: string; error: null } | { reference: string; src: null; error: string };

function textList(value: unknown): string[] {
  if (!Array.isArray(value) || value.some((item) => typeof item !== 'string')) throw new Error('任务图片恢复结果无效');
  return value as string[];
}

/** The core's limits of one cache call: nine images, 20 MiB of decoded bytes. */
export const RECOVERY_CALL_MAX_IMAGES = 9;
export const RECOVERY_CALL_MAX_BYTES = 20 * 1024 * 1024;
const decodedSize = (image: string) => (isRecoveryReference(image) ? 0 : Math.floor(((image.length - image.indexOf(',') - 1) * 3) / 4));

/** The images in calls the core takes: each within its count and byte limits (a single image stays alone). */
export function recoveryBatches(images: string[]): string[][] {
  const batches: string[][] = [];
  let current: string[] = [];
  let bytes = 0;
  for (const image of images) {
    const size = decodedSize(image);
    if (current.length > 0 && (current.length === RECOVERY_CALL_MAX_IMAGES || bytes + size > RECOVERY_CALL_MAX_BYTES)) {
      batches.push(current);
      current = [];
      bytes = 0;
    }
    current.push(image);
    bytes += size;
  }
  if (current.length > 0) batches.push(current);
  return batches;
}

/** Data URLs out, references in: one reference per image, in order (references given stay as they are). */
export async function cacheRecoveryImages(invoke: Invoke, images: string[]): Promise<string[]> {
  const references: string[] = [];
  for (const batch of recoveryBatches(images)) {
    const answered = textList(await invoke('cache_recovery_images', { images: batch }));
    if (answered.length !== batch.length) throw new Error('任务图片恢复结果无效');
    references.push(...answered);
  }
  return references;
}

/**
 * References in, data URLs back. The core answers a whole call with its first failure, so when the call
 * fails each reference is asked for alone: a file that is gone shows its text and the others still load.
 */
export async function restoreRecoveryImages(invoke: Invoke, references: string[], errorText: (error: unknown) => string): Promise<RestoredImage[]> {
  if (references.length === 0) return [];
  try {
    const sources = textList(await invoke('load_recovery_images', { references }));
    if (sources.length === references.length) return references.map((reference, i) => ({ reference, src: sources[i]!, error: null }));
  } catch {
    // Asked again one by one below.
  }
  const restored: RestoredImage[] = [];
  for (const reference of references) {
    try {
      const [src] = textList(await invoke('load_recovery_images', { references: [reference] }));
      restored.push(src === undefined ? { reference, src: null, error: '任务图片恢复结果无效' } : { reference, src, error: null });
    } catch (error) {
      restored.push({ reference, src: null, error: errorText(error) });
    }
  }
  return restored;
}

export async function deleteRecoveryImages(invoke: Invoke, references: string[]): Promise<void> {
  const list = references.filter(isRecoveryReference);
  if (list.length > 0) await invoke('delete_recovery_images', { references: list });
}

export type RecoveryStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

const draftKey = (taskId: string) => `orv.taskDraftImages.${taskId}`;

/**
 * The images attached to one task's draft, kept as recovery references in the page's storage. `update` is
 * given the composer's images (data URLs) after every change: new ones are cached, removed ones deleted.
 */
export class TaskDraftImages {
  /** The reference of each image this draft holds, by data URL. */
  private byImage = new Map<string, string>();
  private order: string[] = [];
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private taskId: string,
    private invoke: Invoke,
    private storage: RecoveryStorage | null,
    private errorText: (error: unknown) => string,
  ) {}

  /** The references kept for the task. */
  stored(): string[] {
    try {
      const value: unknown = JSON.parse(this.storage?.getItem(draftKey(this.taskId)) ?? '[]');
      return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && isRecoveryReference(item)) : [];
    } catch {
      return [];
    }
  }

  /** The kept images back, in order; the ones whose file is gone come with the core's text. */
  async restore(): Promise<RestoredImage[]> {
    const restored = await restoreRecoveryImages(this.invoke, this.stored(), this.errorText);
    for (const item of restored) if (item.src !== null) this.byImage.set(item.src, item.reference);
    this.order = restored.map((item) => item.reference);
    return restored;
  }

  /** Follows the composer's images; answers the failure's text, or null. Calls run one after another. */
  update(images: string[], keep: string[] = []): Promise<string | null> {
    const run = this.chain.then(() => this.apply(images, keep));
    this.chain = run.then(() => undefined, () => undefined);
    return run.then(() => null, (error) => this.errorText(error));
  }

  /**
   * The draft was sent with these pictures: their references go with the message instead of being deleted
   * (a picture not cached yet is cached now). Answers one reference per picture, in order.
   */
  take(images: string[]): Promise<string[]> {
    const run = this.chain.then(async () => {
      const fresh = [...new Set(images.filter((image) => !this.byImage.has(image)))];
      if (fresh.length > 0) {
        const references = await cacheRecoveryImages(this.invoke, fresh);
        fresh.forEach((image, i) => this.byImage.set(image, references[i]!));
      }
      const references = images.map((image) => this.byImage.get(image)!);
      for (const image of images) this.byImage.delete(image);
      this.order = this.order.filter((reference) => !references.includes(reference));
      this.save();
      return references;
    });
    this.chain = run.then(() => undefined, () => undefined);
    return run;
  }

  /** Forgets a reference whose image could not be restored, deleting its file if it still has one. */
  async drop(reference: string): Promise<void> {
    this.order = this.order.filter((item) => item !== reference);
    this.save();
    await deleteRecoveryImages(this.invoke, [reference]);
  }

  /** The draft was sent or the task deleted: every kept image goes. */
  async clear(): Promise<void> {
    const references = [...this.order, ...this.stored()];
    this.byImage.clear();
    this.order = [];
    this.storage?.removeItem(draftKey(this.taskId));
    await deleteRecoveryImages(this.invoke, [...new Set(references)]);
  }

  private async apply(images: string[], keep: string[]) {
    const fresh = [...new Set(images.filter((image) => !this.byImage.has(image)))];
    if (fresh.length > 0) {
      const references = await cacheRecoveryImages(this.invoke, fresh);
      fresh.forEach((image, i) => this.byImage.set(image, references[i]!));
    }
    const wanted = images.map((image) => this.byImage.get(image)!);
    const kept = [...wanted, ...keep.filter((reference) => !wanted.includes(reference))];
    const gone = [...this.byImage.entries()].filter(([image]) => !images.includes(image));
    for (const [image] of gone) this.byImage.delete(image);
    this.order = kept;
    this.save();
    await deleteRecoveryImages(this.invoke, gone.map(([, reference]) => reference).filter((reference) => !kept.includes(reference)));
  }

  private save() {
    if (this.order.length === 0) this.storage?.removeItem(draftKey(this.taskId));
    else this.storage?.setItem(draftKey(this.taskId), JSON.stringify(this.order));
  }
}

/** A deleted task's kept draft images go with it. */
export async function forgetTaskDraftImages(invoke: Invoke, storage: RecoveryStorage | null, taskId: string): Promise<void> {
  await new TaskDraftImages(taskId, invoke, storage, String).clear();
}
