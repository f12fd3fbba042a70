import { looseInvoke } from './fakeCore';
import { describe, expect, it } from 'vitest';
import { newTask, TaskStore } from '../src/state/tasks';
import {
  conversationImageThreads,
  droppedReferences,
  earlierItems,
  forgetThread,
  historyReferences,
  imageThreads,
  ImageGenerations,
  IMAGE_HISTORY_MAX_MESSAGES,
  IMAGE_HISTORY_MAX_THREADS,
  IMAGE_STOPPED_TEXT,
  finishTurn,
  readImageHistory,
  recordImageOutcome,
  recordImageRequest,
  recordSentImages,
  RECOVERY_PREFIX,
  recoveryBatches,
  referenceImageProblem,
  restoreRecoveryImages,
  TaskDraftImages,
  type ImageHistory,
  type ImageTurn,
} from '../src/state/images';

const K = '0b6f3f0e-6a53-4c1e-9d0b-0f3c2f1a7e55';
const DATA = '/home/demo/.local/share/orvendale';
const IMAGE_PATH = `${DATA}/generated-images/c1-0123456789abcdef.png`;

describe('the image history in the durable state', () => {
  it('keeps each thread in the shape the core mirrors into a session file', () => {
    let history = recordImageRequest({}, K, {
      callId: 'c1', prompt: '一只戴帽子的猫', size: '1024x1024', quality: 'high', referenceCount: 2, workspace: '/home/demo/projects/site', now: Date.parse('2026-12-18T01:02:03.004Z'),
    });
    history = recordImageOutcome(history, K, 'c1', { path: IMAGE_PATH }, Date.parse('2026-12-18T01:02:30Z'));
    // What the core reads back: the stored JSON text, parsed.
    const stored = JSON.parse(JSON.stringify(history));
    const entry = stored[K];
    const request = entry.messages.find((m: { role: string; directImageRequest?: unknown }) => m.role === 'user' && m.directImageRequest);
    expect(request.directImageRequest.prompt).toBe('一只戴帽子的猫');
    expect(request.text).toBe('一只戴帽子的猫');
    expect(entry.workspace).toBe('/home/demo/projects/site');
    expect(entry.sessionPath).toBe(`${DATA}/omp-home/sessions/2026-12-18T01-02-03-004Z_${K}.jsonl`);
    expect(entry.messages.at(-1)).toMatchObject({ role: 'assistant', imagePath: IMAGE_PATH });
    expect(readImageHistory(stored)).toEqual(history);
  });

  it('gives a thread without a project the images folder, and learns nothing from a failure', () => {
    const asked = recordImageRequest({}, K, { callId: 'c1', prompt: 'p', size: 'auto', quality: 'auto', referenceCount: 0, workspace: null, now: 1 });
    const failed = recordImageOutcome(asked, K, 'c1', { error: IMAGE_STOPPED_TEXT }, 2);
    expect(failed[K]).toMatchObject({ workspace: '' });
    expect(failed[K]!.sessionPath).toBeUndefined();
    const saved = recordImageOutcome(failed, K, 'c2', { path: IMAGE_PATH }, 3);
    expect(saved[K]!.workspace).toBe(`${DATA}/generated-images`);
    expect(saved[K]!.sessionPath).toMatch(new RegExp(`^${DATA}/omp-home/sessions/.*_${K}\\.jsonl$`));
    // A path outside a generated-images folder says nothing about where the sessions are.
    expect(recordImageOutcome(asked, K, 'c1', { path: '/tmp/x.png' }, 2)[K]!.sessionPath).toBeUndefined();
  });
  it("names as conversations only the image threads the core mirrors, never a task's thread", () => {
    const ask = (history: ImageHistory, threadId: string) =>
      recordImageRequest(history, threadId, { callId: 'c', prompt: 'p', size: 'auto', quality: 'auto', referenceCount: 0, workspace: '/p', now: 1 });
    let history = ask({}, K);
    history = ask(history, 'task-0b6f3f0e-6a53-4c1e-9d0b-0f3c2f1a7e55');
    history = ask(history, 'conv-1');
    const sentOnly = '1b6f3f0e-6a53-4c1e-9d0b-0f3c2f1a7e55';
    history = recordSentImages(history, sentOnly, { requestId: 'r', text: '', references: [`${RECOVERY_PREFIX}a`], title: 't', workspace: '/p', now: 2 });
    expect([...conversationImageThreads(history)]).toEqual([K]);
  });

  it('stays bounded: the oldest threads go, and a long thread keeps its first request', () => {
    const ask = (history: ReturnType<typeof readImageHistory>, threadId: string, callId: string, now: number) =>
      recordImageRequest(history, threadId, { callId, prompt: `p-${callId}`, size: 'auto', quality: 'auto', referenceCount: 0, workspace: null, now });
    let history = {};
    for (let i = 0; i < IMAGE_HISTORY_MAX_THREADS + 1; i += 1) history = ask(history, `t${i}`, 'c', i);
    expect(Object.keys(history)).toHaveLength(IMAGE_HISTORY_MAX_THREADS);
    expect(history).not.toHaveProperty('t0');
    let long = {};
    for (let i = 0; i < IMAGE_HISTORY_MAX_MESSAGES + 5; i += 1) long = ask(long, K, `c${i}`, i);
    const messages = readImageHistory(long)[K]!.messages;
    expect(messages).toHaveLength(IMAGE_HISTORY_MAX_MESSAGES);
    expect(messages[0]!.directImageRequest!.prompt).toBe('p-c0');
    expect(messages.at(-1)!.text).toBe(`p-c${IMAGE_HISTORY_MAX_MESSAGES + 4}`);
  });
});

describe('generations', () => {
  it('runs one generation per thread: a repeated request gets the running one', async () => {
    const calls: Record<string, unknown>[] = [];
    let finish: (value: unknown) => void = () => {};
    const generations = new ImageGenerations(looseInvoke(async (name, args) => {
      calls.push({ name, ...args });
      return new Promise((resolve) => (finish = resolve));
    }));
    const references = Array.from({ length: 9 }, (_, i) => `data:image/png;base64,${i}`);
    const first = generations.start(K, { prompt: '猫', size: 'auto', quality: 'low', referenceImages: references });
    const again = generations.start(K, { prompt: '猫', size: 'auto', quality: 'low', referenceImages: references });
    expect(again).toMatchObject({ started: false, callId: first.callId });
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ name: 'generate_image', threadId: K, callId: first.callId, prompt: '猫', quality: 'low', referenceImages: references });
    finish({ imageDataUrl: 'data:image/png;base64,AA==', path: IMAGE_PATH, size: 'auto', quality: 'low' });
    await expect(first.done).resolves.toMatchObject({ path: IMAGE_PATH });
    expect(generations.runningCall(K)).toBeNull();
    generations.start(K, { prompt: '狗', size: 'auto', quality: 'auto', referenceImages: [] });
    expect(calls).toHaveLength(2);
    expect(calls[1]).not.toHaveProperty('referenceImages');
  });

  it('shows a stop as stopped and any other failure as an error, with the core text', () => {
    const turn = { status: 'waiting' } as ImageTurn;
    expect(finishTurn(turn, { error: IMAGE_STOPPED_TEXT })).toMatchObject({ status: 'stopped', error: IMAGE_STOPPED_TEXT });
    expect(finishTurn(turn, { error: '图像编辑最多支持 9 张参考图' })).toMatchObject({ status: 'error', error: '图像编辑最多支持 9 张参考图' });
  });

  it('takes nine reference images and refuses the tenth', () => {
    expect(referenceImageProblem('image/png', 1000, 8)).toBeNull();
    expect(referenceImageProblem('image/png', 1000, 9)).toBe('最多使用 9 张参考图');
    expect(referenceImageProblem('image/gif', 1000, 0)).toBe('仅支持 PNG、JPEG 和 WebP 图片');
  });
});

/** The recovery commands over an in-memory folder, with the core's texts for the cases used here. */
function recoveryCore() {
  const files = new Map<string, string>();
  const log: string[] = [];
  let next = 0;
  const invoke = looseInvoke(async (name, args = {}) => {
    log.push(name);
    if (name === 'cache_recovery_images') {
      return (args.images as string[]).map((image) => {
        if (image.startsWith('orvendale-recovery-image:')) return image;
        const reference = `orvendale-recovery-image:00000000-0000-4000-8000-${String(++next).padStart(12, '0')}.png`;
        files.set(reference, image);
        return reference;
      });
    }
    if (name === 'load_recovery_images') {
      return (args.references as string[]).map((reference) => {
        if (!reference.startsWith('orvendale-recovery-image:')) return reference;
        const image = files.get(reference);
        if (image === undefined) throw '任务图片恢复文件不存在，请重新选择图片';
        return image;
      });
    }
    if (name === 'delete_recovery_images') {
      for (const reference of args.references as string[]) files.delete(reference);
      return null;
    }
    throw `Command ${name} not found`;
  });
  return { files, log, invoke };
}

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  };
}

describe('task draft images across restarts', () => {
  const a = 'data:image/png;base64,iVBORw0KGgoAAAA=';
  const b = 'data:image/jpeg;base64,/9j/4AAQ';

  it('sends data URLs out, keeps references, and gives the data URLs back to the next window', async () => {
    const core = recoveryCore();
    const storage = memoryStorage();
    const draft = new TaskDraftImages(K, core.invoke, storage, String);
    expect(await draft.update([a, b])).toBeNull();
    const kept = JSON.parse(storage.getItem(`orv.taskDraftImages.${K}`)!);
    expect(kept).toHaveLength(2);
    expect(kept.every((r: string) => r.startsWith('orvendale-recovery-image:'))).toBe(true);
    expect([...core.files.values()]).toEqual([a, b]);
    // The same images again are not cached twice.
    await draft.update([a, b]);
    expect(core.log.filter((n) => n === 'cache_recovery_images')).toHaveLength(1);

    const reopened = new TaskDraftImages(K, core.invoke, storage, String);
    expect((await reopened.restore()).map((item) => item.src)).toEqual([a, b]);
    // Removing a picture deletes its file; sending (an empty draft) deletes the rest.
    await reopened.update([b]);
    expect([...core.files.values()]).toEqual([b]);
    await reopened.update([]);
    expect(core.files.size).toBe(0);
    expect(storage.getItem(`orv.taskDraftImages.${K}`)).toBeNull();
  });

  it('shows the core text for a file that is gone and still restores the others', async () => {
    const core = recoveryCore();
    const storage = memoryStorage();
    const draft = new TaskDraftImages(K, core.invoke, storage, String);
    await draft.update([a, b]);
    const [lost] = [...core.files.keys()];
    core.files.delete(lost!);
    const restored = await new TaskDraftImages(K, core.invoke, storage, String).restore();
    expect(restored).toEqual([
      { reference: lost, src: null, error: '任务图片恢复文件不存在，请重新选择图片' },
      { reference: expect.any(String), src: b, error: null },
    ]);
  });

  it('keeps an unrestored reference until the user removes it, and clears everything for a deleted task', async () => {
    const core = recoveryCore();
    const storage = memoryStorage();
    await new TaskDraftImages(K, core.invoke, storage, String).update([a]);
    const draft = new TaskDraftImages(K, core.invoke, storage, String);
    const [lost] = [...core.files.keys()];
    core.files.delete(lost!);
    await draft.restore();
    await draft.update([b], [lost!]);
    expect(draft.stored()).toEqual([expect.any(String), lost]);
    await draft.drop(lost!);
    expect(draft.stored()).toHaveLength(1);
    await draft.clear();
    expect(core.files.size).toBe(0);
    expect(draft.stored()).toEqual([]);
  });

  it('passes a failure of the whole call on per reference', async () => {
    const restored = await restoreRecoveryImages(async () => { throw '无法定位任务图片恢复目录：无'; }, ['orvendale-recovery-image:x.png'], String);
    expect(restored).toEqual([{ reference: 'orvendale-recovery-image:x.png', src: null, error: '无法定位任务图片恢复目录：无' }]);
  });
});

describe("a task's sent pictures across restarts", () => {
  const a = 'data:image/png;base64,iVBORw0KGgoAAAA=';
  const b = 'data:image/jpeg;base64,/9j/4AAQ';
  const TASK = 'task-7';

  /** A task store over the fake core whose sent pictures go into `history`, as the task view wires it. */
  function sendingWindow(core: ReturnType<typeof recoveryCore>, storage: ReturnType<typeof memoryStorage>, history: { value: ReturnType<typeof readImageHistory> }) {
    const draft = new TaskDraftImages(TASK, core.invoke, storage, String);
    const kept: Promise<void>[] = [];
    const store = new TaskStore(
      { invoke: looseInvoke(async (name, args) => (name === 'pi_task_prompt' ? null : core.invoke(name, args))), listen: () => () => undefined },
      {
        onPrompt: (task, sent) =>
          void kept.push(
            draft.take(sent.images).then((references) => {
              history.value = recordSentImages(history.value, task.id, { ...sent, references, title: task.title, workspace: task.folder, now: 5 });
            }),
          ),
      },
    );
    store.adopt({ ...newTask({ id: TASK, title: '看图', folder: '/p', model: 'm', effort: 'medium', createdAt: 0 }), phase: 'ready' });
    return { draft, store, kept };
  }

  it('hands the draft references to the sent message and gives the pictures back after a restart', async () => {
    const core = recoveryCore();
    const storage = memoryStorage();
    const history = { value: {} as ReturnType<typeof readImageHistory> };
    const window1 = sendingWindow(core, storage, history);
    await window1.draft.update([a, b]);
    await window1.store.prompt(TASK, '这两张图有什么不同', [a, b]);
    // The composer empties its draft after sending: the files stay, now the message's.
    await window1.draft.update([]);
    await Promise.all(window1.kept);
    expect(core.log.filter((n) => n === 'cache_recovery_images')).toHaveLength(1);
    expect(core.files.size).toBe(2);
    expect(window1.draft.stored()).toEqual([]);
    const [item] = window1.store.task(TASK)!.items;
    const shownHere = { requestIds: new Set([item!.kind === 'user' ? item!.requestId : '']), callIds: new Set<string>() };
    expect(earlierItems(history.value[TASK], shownHere), 'a window that showed the message does not show it twice').toEqual([]);

    // The stored JSON text, read by a window that knows nothing of the task.
    const stored = readImageHistory(JSON.parse(JSON.stringify(history.value)));
    const [earlier, ...rest] = earlierItems(stored[TASK], { requestIds: new Set(), callIds: new Set() });
    expect(rest).toEqual([]);
    expect(earlier).toMatchObject({ kind: 'sent', text: '这两张图有什么不同' });
    const references = earlier!.kind === 'sent' ? earlier!.references : [];
    expect((await restoreRecoveryImages(core.invoke, references, String)).map((item) => item.src)).toEqual([a, b]);
    expect(imageThreads(stored), 'a task with sent pictures only is no image thread').toEqual([]);

    // A file that is gone shows the core text; the other still comes back.
    core.files.delete(references[0]!);
    expect(await restoreRecoveryImages(core.invoke, references, String)).toEqual([
      { reference: references[0], src: null, error: '任务图片恢复文件不存在，请重新选择图片' },
      { reference: references[1], src: b, error: null },
    ]);

    // Deleting the task lets go of every reference of its entry.
    const forgotten = forgetThread(stored, TASK);
    expect(forgotten.history).not.toHaveProperty(TASK);
    expect(forgotten.references.sort()).toEqual([...references].sort());
  });

  it('caches pictures that were never in a draft, such as a new task first message', async () => {
    const core = recoveryCore();
    const draft = new TaskDraftImages(TASK, core.invoke, memoryStorage(), String);
    expect(await draft.take([a])).toEqual([expect.stringMatching(/^orvendale-recovery-image:/)]);
    expect([...core.files.values()]).toEqual([a]);
  });

  it('lets go of the references of messages and threads that give way to the bound', () => {
    let history: ReturnType<typeof readImageHistory> = {};
    const sent = (requestId: string, now: number) => ({ requestId, text: requestId, references: [`orvendale-recovery-image:${requestId}.png`], title: 't', workspace: null, now });
    for (let i = 0; i < IMAGE_HISTORY_MAX_MESSAGES; i += 1) history = recordSentImages(history, TASK, sent(`r${i}`, i));
    const full = history;
    history = recordSentImages(history, TASK, sent('last', 1000));
    // The first message stays (it names the thread); the second gives way.
    expect(droppedReferences(full, history)).toEqual(['orvendale-recovery-image:r1.png']);
    expect(historyReferences(history).has('orvendale-recovery-image:r0.png')).toBe(true);
    // A text that is not a reference never reaches the delete command through the history.
    expect(readImageHistory({ [TASK]: { messages: [{ id: 'sent-x', role: 'user', text: '', images: ['/etc/passwd'] }] } })[TASK]!.messages[0]).not.toHaveProperty('images');
  });

  it('shows image requests the window has not seen with their outcome', () => {
    let history = recordImageRequest({}, TASK, { callId: 'c1', prompt: '画猫', size: '1024x1024', quality: 'high', referenceCount: 2, workspace: '/p', now: 1, after: 4 });
    history = recordImageOutcome(history, TASK, 'c1', { path: IMAGE_PATH }, 2);
    history = recordImageRequest(history, TASK, { callId: 'c2', prompt: '画狗', size: 'auto', quality: 'auto', referenceCount: 0, workspace: '/p', now: 3 });
    history = recordImageOutcome(history, TASK, 'c2', { error: IMAGE_STOPPED_TEXT }, 4);
    history = recordImageRequest(history, TASK, { callId: 'c3', prompt: '画鸟', size: 'auto', quality: 'auto', referenceCount: 0, workspace: '/p', now: 5 });
    const items = earlierItems(history[TASK], { requestIds: new Set(), callIds: new Set(['c3']) });
    expect(items).toEqual([
      expect.objectContaining({ kind: 'image', callId: 'c1', prompt: '画猫', referenceCount: 2, outcome: { path: IMAGE_PATH }, after: 4 }),
      expect.objectContaining({ kind: 'image', callId: 'c2', outcome: { error: IMAGE_STOPPED_TEXT }, after: 0 }),
    ]);
    // The place survives the durable state's text; one that is no count reads as the start.
    const stored = readImageHistory(JSON.parse(JSON.stringify(history)));
    expect(earlierItems(stored[TASK], { requestIds: new Set(), callIds: new Set() }).map((item) => item.kind === 'image' && item.after)).toEqual([4, 0, 0]);
    stored[TASK]!.messages[0]!.after = -1;
    expect(earlierItems(stored[TASK], { requestIds: new Set(), callIds: new Set() })[0]).toMatchObject({ after: 0 });
  });

  it('splits cache calls by the core limits of nine images and 20 MiB', () => {
    const small = 'data:image/png;base64,AAAA';
    expect(recoveryBatches(Array(10).fill(small)).map((batch) => batch.length)).toEqual([9, 1]);
    const eightMiB = `data:image/png;base64,${'A'.repeat((8 * 1024 * 1024 * 4) / 3)}`;
    expect(recoveryBatches([eightMiB, eightMiB, eightMiB, small]).map((batch) => batch.length)).toEqual([2, 2]);
    expect(recoveryBatches(['orvendale-recovery-image:x.png', eightMiB, eightMiB])).toHaveLength(1);
  });
});
