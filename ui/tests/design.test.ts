import { describe, expect, it } from 'vitest';
import { clampDuration, durationBounds, pollDelay, uploadReferences, VIDEO_MODELS, videoPromptFrom, type UploadState } from '../src/state/design';
import { DesignVideoStore, PENDING_VIDEO_TASKS_KEY, readPendingTasks } from '../src/state/designVideos';

describe('video durations', () => {
  it('bounds each model and clamps into its range', () => {
    const cases: [string, number, number][] = [
      ['doubao-seedance-2-5-260628', 4, 30],
      ['doubao-seedance-2-0-260128', 4, 15],
      ['doubao-seedance-2-0-fast-260128', 4, 15],
      ['doubao-seedance-2-0-mini-260615', 4, 15],
    ];
    expect(cases.map(([id]) => id)).toEqual(VIDEO_MODELS.map((m) => m.id));
    for (const [model, min, max] of cases) {
      expect(durationBounds(model), model).toEqual({ min, max });
      expect(clampDuration(model, 30), model).toBe(max);
      expect(clampDuration(model, 3), model).toBe(4);
      expect(clampDuration(model, Number.NaN), model).toBe(4);
    }
    // Switching from Seedance 2.5 at 20 s to a 2.0 model lands on its longest duration.
    expect(clampDuration('doubao-seedance-2-0-260128', 20)).toBe(15);
  });
});

describe('storyboard as a video description', () => {
  it('keeps a short text whole and cuts a long one at 2,000 characters, counted as the core counts them', () => {
    expect(videoPromptFrom('  海边的灯塔\n')).toEqual({ text: '海边的灯塔', dropped: 0 });
    const exact = '镜'.repeat(2000);
    expect(videoPromptFrom(exact)).toEqual({ text: exact, dropped: 0 });
    // Characters outside the BMP are one character each, and a cut never splits one.
    const long = '🎬'.repeat(1999) + '灯塔' + '尾'.repeat(10);
    const cut = videoPromptFrom(long);
    expect(Array.from(cut.text)).toHaveLength(2000);
    expect(cut.text.endsWith('🎬灯')).toBe(true);
    expect(cut.dropped).toBe(11);
  });
});

describe('polling schedule', () => {
  it('queries every 5 s, then backs off to every 30 s', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 50].map(pollDelay)).toEqual([5000, 5000, 5000, 10000, 20000, 30000, 30000, 30000]);
  });
});

// A store whose timers and core are scripted: `advance` runs the due timers in order.
function harness(replies: Record<string, (args: Record<string, unknown>) => unknown>, stored: string | null = null) {
  let clock = 0;
  let nextTimer = 1;
  const timers = new Map<number, { at: number; callback: () => void }>();
  const calls: { name: string; args: Record<string, unknown>; at: number }[] = [];
  const storage = new Map<string, string>(stored === null ? [] : [[PENDING_VIDEO_TASKS_KEY, stored]]);
  const store = new DesignVideoStore({
    invoke: async (name, args = {}) => {
      calls.push({ name, args, at: clock });
      const reply = replies[name];
      if (!reply) throw `Command ${name} not found`;
      return reply(args);
    },
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v), removeItem: (k) => void storage.delete(k) },
    setTimer: (callback, ms) => {
      const id = nextTimer++;
      timers.set(id, { at: clock + ms, callback });
      return id;
    },
    clearTimer: (id) => void timers.delete(id as number),
    now: () => clock,
    errorText: (e) => (typeof e === 'string' ? e : String(e)),
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const advance = async (ms: number) => {
    const end = clock + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      clock = due[1].at;
      due[1].callback();
      await settle();
    }
    clock = end;
  };
  const queries = () => calls.filter((c) => c.name === 'design_video_query').map((c) => c.at);
  return { store, calls, storage, timers, advance, settle, queries };
}

const request = { model: 'doubao-seedance-2-0-260128', prompt: '海边的灯塔' };

describe('video task store', () => {
  it('follows a task on the schedule until each stop state, and forgets it once finished', async () => {
    for (const final of ['succeeded', 'failed', 'cancelled']) {
      let n = 0;
      const statuses = ['queued', 'running', 'running', 'running', 'running', final];
      const h = harness({
        design_video_query: ({ taskId }) => ({ taskId, status: statuses[n++], videoUrl: final === 'succeeded' && n === 6 ? 'https://v.example/x.mp4' : null }),
      });
      h.store.add({ taskId: 'cgt-1', status: 'queued', videoUrl: null }, request);
      expect(JSON.parse(h.storage.get(PENDING_VIDEO_TASKS_KEY)!)).toEqual([{ taskId: 'cgt-1', createdAt: 0, ...request }]);
      await h.advance(10 * 60_000);
      expect(h.queries(), final).toEqual([5000, 10000, 15000, 25000, 45000, 75000]);
      const [card] = h.store.getSnapshot();
      expect(card!.status).toBe(final);
      expect(card!.videoUrl).toBe(final === 'succeeded' ? 'https://v.example/x.mp4' : null);
      expect(h.timers.size).toBe(0);
      expect(h.storage.has(PENDING_VIDEO_TASKS_KEY)).toBe(false);
    }
  });

  it('stops at a failed query, keeps the task remembered, and queries again on request', async () => {
    let fail = true;
    const h = harness({
      design_video_query: ({ taskId }) => {
        if (fail) throw '无法连接视频生成服务';
        return { taskId, status: 'running', videoUrl: null };
      },
    });
    h.store.add({ taskId: 'cgt-2', status: 'queued', videoUrl: null }, request);
    await h.advance(5 * 60_000);
    expect(h.queries()).toEqual([5000]);
    expect(h.store.getSnapshot()[0]!.error).toBe('无法连接视频生成服务');
    expect(h.storage.has(PENDING_VIDEO_TASKS_KEY)).toBe(true);
    fail = false;
    h.store.retry('cgt-2');
    await h.advance(1);
    expect(h.store.getSnapshot()[0]).toMatchObject({ error: null, status: 'running' });
    expect(h.timers.size).toBe(1);
    // A task that cannot be read any more can be let go, and is not resumed again.
    h.store.dismiss('cgt-2');
    expect(h.store.getSnapshot()).toEqual([]);
    expect(h.timers.size).toBe(0);
    expect(h.storage.has(PENDING_VIDEO_TASKS_KEY)).toBe(false);
  });

  it('cancels: true stops polling, false is "未能确认取消" and polling goes on, an error shows its text', async () => {
    let answer: unknown = false;
    const h = harness({
      design_video_query: ({ taskId }) => ({ taskId, status: 'running', videoUrl: null }),
      design_video_cancel: () => {
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
    });
    h.store.add({ taskId: 'cgt-3', status: 'queued', videoUrl: null }, request);
    await h.store.cancel('cgt-3');
    expect(h.store.getSnapshot()[0]).toMatchObject({ cancelNote: '未能确认取消', status: 'queued', cancelling: false });
    expect(h.timers.size).toBe(1);
    answer = new Error('取消视频任务失败：任务已结束（HTTP 400 Bad Request）');
    await h.store.cancel('cgt-3');
    expect(h.store.getSnapshot()[0]!.cancelNote).toBe('取消视频任务失败：任务已结束（HTTP 400 Bad Request）');
    answer = true;
    await h.store.cancel('cgt-3');
    expect(h.store.getSnapshot()[0]).toMatchObject({ status: 'cancelled', cancelNote: null });
    expect(h.timers.size).toBe(0);
    expect(h.storage.has(PENDING_VIDEO_TASKS_KEY)).toBe(false);
    await h.advance(60_000);
    expect(h.queries()).toEqual([]);
  });

  it('a query answered after a cancel does not bring the task back', async () => {
    let release: (value: unknown) => void = () => {};
    const h = harness({
      design_video_query: () => new Promise((resolve) => (release = resolve)),
      design_video_cancel: () => true,
    });
    h.store.add({ taskId: 'cgt-4', status: 'queued', videoUrl: null }, request);
    await h.advance(5000);
    await h.store.cancel('cgt-4');
    release({ taskId: 'cgt-4', status: 'running', videoUrl: null });
    await h.settle();
    expect(h.store.getSnapshot()[0]!.status).toBe('cancelled');
    expect(h.timers.size).toBe(0);
  });

  it('resumes the remembered tasks at start, skipping malformed entries', async () => {
    const stored = JSON.stringify([
      { taskId: 'cgt-old', model: request.model, prompt: '旧任务', createdAt: 1 },
      { taskId: '../etc', model: 'x' },
      'cgt-bare',
      { taskId: 'cgt-new', model: request.model, prompt: '新任务', createdAt: 2 },
    ]);
    const h = harness({ design_video_query: ({ taskId }) => ({ taskId, status: 'succeeded', videoUrl: `https://v.example/${taskId}.mp4` }) }, stored);
    h.store.start();
    h.store.start();
    expect(h.store.getSnapshot().map((c) => c.taskId)).toEqual(['cgt-new', 'cgt-old']);
    await h.advance(0);
    expect(h.queries()).toEqual([0, 0]);
    expect(h.store.getSnapshot().every((c) => c.status === 'succeeded')).toBe(true);
    expect(h.storage.has(PENDING_VIDEO_TASKS_KEY)).toBe(false);
    expect(readPendingTasks('not json')).toEqual([]);
    expect(readPendingTasks('{"taskId":"a"}')).toEqual([]);
  });
});

describe('reference uploads before a video task', () => {
  it('uploads local pictures, keeps addresses in order, and names the picture whose upload failed', async () => {
    const states: [number, UploadState['state']][] = [];
    const references = [
      { kind: 'file' as const, name: 'a.png', dataUrl: 'data:image/png;base64,AAAA' },
      { kind: 'url' as const, url: 'https://refs.example/b.jpg' },
      { kind: 'file' as const, name: '坏图.png', dataUrl: 'data:image/png;base64,BAD' },
    ];
    const upload = async (dataUrl: string) => {
      if (dataUrl.endsWith('BAD')) throw new Error('图片文件内容无效');
      return 'https://bucket.example/a.png?X-Tos-Signature=1';
    };
    const failed = await uploadReferences(references, upload, (i, s) => states.push([i, s.state]), (e) => (e as Error).message);
    expect(failed).toEqual({ error: '参考图「坏图.png」上传失败：图片文件内容无效' });
    expect(states.filter(([i]) => i === 2).map(([, s]) => s)).toEqual(['waiting', 'uploading', 'failed']);
    expect(states.some(([i]) => i === 1)).toBe(false);

    const ok = await uploadReferences(references.slice(0, 2), upload, () => {}, String);
    expect(ok).toEqual({ urls: ['https://bucket.example/a.png?X-Tos-Signature=1', 'https://refs.example/b.jpg'] });
  });
});
