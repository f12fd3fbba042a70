import { looseInvoke } from './fakeCore';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addPrompt,
  applyTaskMessage,
  newTask,
  PROMPT_CONFIRM_MS,
  readTaskMessage,
  TaskStore,
  taskStartText,
  tasksNeedingSeconds,
  type TaskState,
  type TimelineItem,
} from '../src/state/tasks';
import { announceTaskClosed, closedTaskOf, TASK_CLOSED_KEY } from '../src/state/taskClosed';
import recorded from './fixtures/runtime-read-file.jsonl?raw';

const TASK = 'task-1';
const base = (): TaskState => newTask({ id: TASK, title: 't', folder: '/p', model: 'gpt-5.2', effort: 'medium', createdAt: 0 });

let sequence = 0;
/** An envelope as the core emits it: the runtime's line under `payload`, the generation beside it. */
const ev = (event: Record<string, unknown>, connectionId = 1, seq: number | null = ++sequence) => ({
  connectionId,
  protocolVersion: 1,
  taskId: TASK,
  payload: { event: { connectionId, ...event }, ...(seq === null ? {} : { sequence: seq }), taskId: TASK },
});
const reply = (id: string, body: Record<string, unknown>) => ({
  connectionId: 1,
  protocolVersion: 1,
  taskId: TASK,
  payload: { command: 'prompt', id, requestId: id, taskId: TASK, ...body },
});
const feed = (task: TaskState, envelopes: unknown[]) =>
  envelopes.reduce<TaskState>((t, e) => {
    const message = readTaskMessage(e);
    return message ? applyTaskMessage(t, message) : t;
  }, task);
const kinds = (task: TaskState) => task.items.map((i) => i.kind);
const only = <K extends TimelineItem['kind']>(task: TaskState, kind: K) =>
  task.items.filter((i): i is Extract<TimelineItem, { kind: K }> => i.kind === kind);

beforeEach(() => {
  sequence = 0;
});

describe('reading pi-task-event payloads', () => {
  it('finds the line as event inside payload, as event, or as the payload itself', () => {
    const forms = [
      { taskId: TASK, connectionId: 2, payload: { event: { type: 'agent_start' }, sequence: 4 } },
      { taskId: TASK, event: { type: 'agent_start', connectionId: 2 }, sequence: 4 },
      { taskId: TASK, payload: { type: 'agent_start', connectionId: 2, sequence: 4 } },
    ];
    for (const form of forms) {
      const message = readTaskMessage(form)!;
      expect(message.event?.type).toBe('agent_start');
      expect(message.connectionId).toBe(2);
      expect(message.sequence).toBe(4);
    }
  });

  it('reads command replies by id, accepted or failed, and ignores what is not ours', () => {
    expect(readTaskMessage(reply('r1', { result: { accepted: true, queued: 'followUp' } }))!.reply).toEqual({
      id: 'r1', accepted: true, queued: 'followUp', error: null,
    });
    expect(readTaskMessage(reply('r2', { error: { message: '任务会话尚未创建' } }))!.reply!.error).toBe('任务会话尚未创建');
    expect(readTaskMessage(reply('r3', { result: null }))!.reply!.accepted).toBe(false);
    expect(readTaskMessage({ payload: { event: { type: 'agent_start' } } })).toBeNull();
    expect(readTaskMessage({ taskId: TASK, payload: { event: { type: '' } } })).toBeNull();
    expect(readTaskMessage({ taskId: TASK, connectionId: -1, payload: { event: { type: 'x' } } })!.connectionId).toBeNull();
  });
});

describe('task timeline', () => {
  it('shows a resumed session\'s earlier messages before the new run, once', () => {
    const blob = `blob:sha256:${'a'.repeat(64)}`;
    const history = () => ev({
      type: 'session_history',
      omitted: 3,
      messages: [
        { role: 'user', content: [{ type: 'text', text: '读一下 notes.txt' }, { type: 'image', data: blob, mimeType: 'image/png' }] },
        { role: 'assistant', content: [{ type: 'text', text: '好的' }, { type: 'toolCall', id: 'c1', name: 'read', arguments: { path: 'notes.txt' } }], stopReason: 'toolUse' },
        { role: 'toolResult', toolCallId: 'c1', toolName: 'read', content: [{ type: 'text', text: '第一行' }], isError: false },
        { role: 'assistant', content: [{ type: 'text', text: '读完了' }], stopReason: 'aborted', errorMessage: '已停止' },
      ],
    });
    let task = feed(base(), [history(), ev({ type: 'runtime_ready', sessionId: 's1', cwd: '/p' })]);
    expect(task.items.map((item) => item.kind)).toEqual(['notice', 'user', 'assistant', 'tool', 'assistant', 'notice']);
    const [user] = only(task, 'user');
    expect([user!.text, user!.images, user!.delivery]).toEqual(['读一下 notes.txt', [blob], 'delivered']);
    const [tool] = only(task, 'tool');
    expect([tool!.name, tool!.args, tool!.status, tool!.output]).toEqual(['read', { path: 'notes.txt' }, 'done', '第一行']);
    expect(only(task, 'assistant').map((a) => [a.streaming, a.stopReason, a.error])).toEqual([[false, 'toolUse', null], [false, 'aborted', '已停止']]);
    expect(task.items[0]).toMatchObject({ kind: 'notice', text: '更早的 3 条消息未显示' });
    // A runtime started again for the same task sends the history again: the timeline stays as it is.
    const before = task.items;
    task = feed(task, [history()]);
    expect(task.items).toBe(before);
  });

  it('streams a turn: thinking, text, a tool call and its result, then settles', () => {
    let task = feed(base(), [
      ev({ type: 'runtime_ready', sessionId: 's1', sessionFile: '/h/s.jsonl', cwd: '/p', model: { id: 'gpt-5.2' } }),
    ]);
    expect(task.phase).toBe('ready');
    expect(task.runtime?.sessionId).toBe('s1');
    task = feed(task, [
      ev({ type: 'agent_start' }),
      ev({ type: 'message_start', message: { role: 'user', content: 'hi' } }),
      ev({ type: 'message_start', message: { role: 'assistant', content: [] } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'thinking_start', contentIndex: 0 } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'thinking_delta', contentIndex: 0, delta: '先读' } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'thinking_delta', contentIndex: 0, delta: '文件' } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'text_delta', contentIndex: 1, delta: '我来看看' } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'toolcall_delta', contentIndex: 2, delta: '{"pa' } }),
    ]);
    expect(task.phase).toBe('working');
    const streaming = only(task, 'assistant')[0]!;
    expect(streaming.streaming).toBe(true);
    expect(streaming.parts).toEqual([
      { type: 'thinking', text: '先读文件' },
      { type: 'text', text: '我来看看' },
      { type: 'toolCall', id: '', name: '', args: '{"pa' },
    ]);
    task = feed(task, [
      ev({
        type: 'message_end',
        message: {
          role: 'assistant',
          stopReason: 'toolUse',
          content: [
            { type: 'thinking', thinking: '先读文件' },
            { type: 'text', text: '我来看看' },
            { type: 'toolCall', id: 'c1', name: 'read', arguments: { path: 'notes.txt' } },
          ],
        },
      }),
      ev({ type: 'tool_execution_start', toolCallId: 'c1', toolName: 'read', args: { path: 'notes.txt' } }),
      ev({ type: 'tool_execution_update', toolCallId: 'c1', toolName: 'read', partialResult: { content: [{ type: 'text', text: '部分' }] } }),
      ev({ type: 'tool_execution_end', toolCallId: 'c1', toolName: 'read', isError: false, result: { content: [{ type: 'text', text: '暗号是青松' }] } }),
      ev({ type: 'message_start', message: { role: 'assistant', content: [] } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'text_delta', contentIndex: 0, delta: '暗号是' } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'text_end', contentIndex: 0, content: '暗号是青松。' } }),
      ev({ type: 'agent_settled', reason: 'completed', stopReason: 'stop' }),
    ]);
    expect(kinds(task)).toEqual(['user', 'assistant', 'tool', 'assistant']);
    const [first, second] = only(task, 'assistant');
    expect(first!.parts[2]).toEqual({ type: 'toolCall', id: 'c1', name: 'read', args: '{"path":"notes.txt"}' });
    expect(only(task, 'tool')[0]).toMatchObject({ status: 'done', output: '暗号是青松', args: { path: 'notes.txt' } });
    expect(second).toMatchObject({ streaming: false, parts: [{ type: 'text', text: '暗号是青松。' }] });
    expect(task.phase).toBe('ready');
  });

  it("keeps a tool result's pictures: stored ones by reference, inline ones as data URLs, nothing else", () => {
    const digest = 'a'.repeat(64);
    const task = feed(base(), [
      ev({ type: 'tool_execution_start', toolCallId: 'l1', toolName: 'look', args: { rootRef: '@w1' } }),
      ev({
        type: 'tool_execution_end', toolCallId: 'l1', toolName: 'look', isError: false,
        result: {
          content: [
            { type: 'text', text: '{"lookId":"look-1"}' },
            { type: 'image', data: `blob:sha256:${digest}`, mimeType: 'image/png' },
            { type: 'image', data: 'R0lGODlhAQABAAAAACw=', mimeType: 'image/gif' },
            { type: 'image', data: 'PHN2Zz4=', mimeType: 'image/svg+xml' },
            { type: 'image', data: 'not base64!', mimeType: 'image/png' },
          ],
        },
      }),
    ]);
    const [look] = only(task, 'tool');
    expect(look).toMatchObject({ status: 'done', output: '{"lookId":"look-1"}\n［图片］\n［图片］\n［图片］\n［图片］' });
    expect(look!.images).toEqual([`blob:sha256:${digest}`, 'data:image/gif;base64,R0lGODlhAQABAAAAACw=']);
  });

  it('drops repeated sequences and output of an older runtime process; a new process counts afresh', () => {
    const delta = (text: string, connectionId: number, seq: number) =>
      ev({ type: 'message_update', role: 'assistant', update: { type: 'text_delta', contentIndex: 0, delta: text } }, connectionId, seq);
    const task = feed(base(), [
      delta('a', 1, 1),
      delta('b', 1, 2),
      delta('b', 1, 2),
      delta('x', 1, 1),
      delta('c', 1, 3),
      delta('d', 2, 1),
      delta('old', 1, 4),
      delta('e', 2, 2),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'text_delta', contentIndex: 0, delta: 'f' } }, 2, null),
    ]);
    expect(only(task, 'assistant')[0]!.parts).toEqual([{ type: 'text', text: 'abcdef' }]);
    expect(task.connectionId).toBe(2);
    expect(task.lastSequence).toBe(2);
  });

  it('adds a user message that another window of the task sent, once', () => {
    let task = addPrompt(base(), 'p1', '读 notes.txt', []);
    task = feed(task, [
      ev({ type: 'message_start', message: { role: 'user', content: [{ type: 'text', text: '读 notes.txt' }] } }),
      ev({ type: 'message_start', message: { role: 'user', content: [{ type: 'text', text: '再看看这张图' }, { type: 'image', data: 'blob:sha256:ab', mimeType: 'image/png' }] } }),
      ev({ type: 'message_start', message: { role: 'user', content: '读 notes.txt' } }),
    ]);
    expect(only(task, 'user').map((u) => [u.text, u.requestId])).toEqual([
      ['读 notes.txt', 'p1'],
      ['再看看这张图\n［1 张图片］', ''],
      ['读 notes.txt', ''],
    ]);
  });

  it('shows the runtime stderr grouped, retries, and requests for input and approval', () => {
    const task = feed(base(), [
      ev({ type: 'runtime_stderr', message: 'warn: a' }, 1, null),
      ev({ type: 'runtime_stderr', message: 'warn: b' }, 1, null),
      ev({ type: 'auto_retry_start', attempt: 1, maxAttempts: 2, delayMs: 2000, errorMessage: '502 Bad Gateway' }),
      ev({ type: 'auto_retry_end', success: false, attempt: 2, finalError: '503 Service Unavailable' }),
      ev({ type: 'user_input_request', toolCallId: 'u1', toolName: 'request_user_input', arguments: { question: '用哪个？', options: ['A', 'B', 3] } }),
      ev({ type: 'host_tool_call', toolCallId: 'h1', toolName: 'approval_request', arguments: { action: '删除 build/', reason: '清理' } }),
    ]);
    expect(kinds(task)).toEqual(['stderr', 'error', 'request', 'request']);
    expect(only(task, 'stderr')[0]!.lines).toEqual(['warn: a', 'warn: b']);
    expect(only(task, 'error')[0]!.message).toContain('503 Service Unavailable');
    const [input, approval] = only(task, 'request');
    expect(input).toMatchObject({ question: '用哪个？', options: ['A', 'B'], state: 'open' });
    expect(approval).toMatchObject({ toolName: 'approval_request', action: '删除 build/', reason: '清理' });
    expect(task.phase).toBe('waiting');
    const settled = feed(task, [ev({ type: 'agent_settled', reason: 'completed', stopReason: 'aborted' })]);
    expect(only(settled, 'request').map((r) => r.state)).toEqual(['cancelled', 'cancelled']);
    expect(settled.phase).toBe('ready');
  });

  it('shows a run of retries as one line that updates, then one error, and no 就绪 after it', () => {
    const failedAttempt = (message: string) => [
      ev({ type: 'message_start', message: { role: 'assistant', content: [] } }),
      ev({ type: 'message_end', message: { role: 'assistant', content: [], stopReason: 'error', errorMessage: message } }),
    ];
    let task = feed(addPrompt({ ...base(), phase: 'ready' }, 'p1', '写计划', []), [ev({ type: 'agent_start' }), ...failedAttempt('502 Bad Gateway')]);
    task = feed(task, [ev({ type: 'auto_retry_start', attempt: 1, maxAttempts: 3, delayMs: 10, errorMessage: '502 Bad Gateway' })]);
    expect(kinds(task)).toEqual(['user', 'notice']);
    task = feed(task, [...failedAttempt('502 Bad Gateway'), ev({ type: 'auto_retry_start', attempt: 2, maxAttempts: 3, delayMs: 10, errorMessage: '502' })]);
    expect(kinds(task)).toEqual(['user', 'notice']);
    expect(only(task, 'notice')[0]!.text).toBe('正在重试（2/3）…');
    task = feed(task, [
      ...failedAttempt('503 Service Unavailable'),
      ev({ type: 'auto_retry_end', success: false, attempt: 3, finalError: '503 Service Unavailable' }),
      ev({ type: 'agent_settled', reason: 'completed', stopReason: 'error', errorMessage: '503 Service Unavailable' }),
    ]);
    expect(kinds(task)).toEqual(['user', 'assistant']);
    expect(only(task, 'assistant')[0]!.error).toBe('503 Service Unavailable');
    expect(task).toMatchObject({ phase: 'ready', turnFailed: true });
    // The next message clears the failure.
    expect(addPrompt(task, 'p2', '再试', [])).toMatchObject({ phase: 'working', turnFailed: false });

    // Retries that mend it leave no line behind.
    const mended = feed(addPrompt({ ...base(), phase: 'ready' }, 'p1', '写计划', []), [
      ev({ type: 'agent_start' }),
      ev({ type: 'auto_retry_start', attempt: 1, maxAttempts: 3, delayMs: 10, errorMessage: '502' }),
      ev({ type: 'auto_retry_end', success: true, attempt: 1 }),
      ev({ type: 'agent_settled', reason: 'completed', stopReason: 'stop' }),
    ]);
    expect(kinds(mended)).toEqual(['user']);
    expect(mended).toMatchObject({ phase: 'ready', turnFailed: false });
  });

  it('shows a stop the person asked for once, as a stop and not an error', () => {
    const stopped = feed(addPrompt({ ...base(), phase: 'ready' }, 'p1', '写计划', []), [
      ev({ type: 'agent_start' }),
      ev({ type: 'message_start', message: { role: 'assistant', content: [] } }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'text_delta', contentIndex: 0, delta: '一半' } }),
      ev({ type: 'message_end', message: { role: 'assistant', content: [{ type: 'text', text: '一半' }], stopReason: 'aborted', errorMessage: 'Request was aborted' } }),
      ev({ type: 'agent_settled', reason: 'completed', stopReason: 'aborted' }),
    ]);
    expect(kinds(stopped)).toEqual(['user', 'assistant']);
    expect(only(stopped, 'assistant')[0]!.stopReason).toBe('aborted');
    expect(stopped).toMatchObject({ phase: 'ready', turnFailed: false });
    // Stopped while a tool ran: one line says so.
    const duringTool = feed(base(), [
      ev({ type: 'agent_start' }),
      ev({ type: 'tool_execution_start', toolCallId: 't1', toolName: 'bash', args: {} }),
      ev({ type: 'agent_settled', reason: 'completed', stopReason: 'aborted' }),
    ]);
    expect(only(duringTool, 'notice').map((n) => [n.tone, n.text])).toEqual([['stopped', '已停止']]);
  });

  it.each([
    ['protocol', { type: 'runtime_error', phase: 'protocol', terminalCandidate: true, message: 'Pi Runtime sequence 非递增：3 <= 3' }, 'failed'],
    ['watchdog', { type: 'runtime_error', phase: 'watchdog', terminalCandidate: true, message: 'Pi Worker 超过阶段期限无可信进展，已终止' }, 'failed'],
    ['exit', { type: 'runtime_exit', message: 'Pi Runtime 输出通道已关闭' }, 'exited'],
  ])('ends the task on a %s event and stops the streaming answer and the running tool', (_name, event, phase) => {
    const task = feed(base(), [
      ev({ type: 'agent_start' }),
      ev({ type: 'message_update', role: 'assistant', update: { type: 'text_delta', contentIndex: 0, delta: '半句' } }),
      ev({ type: 'tool_execution_start', toolCallId: 'c9', toolName: 'bash', args: { command: 'npm test' } }),
      ev(event, 1, null),
    ]);
    expect(task.phase).toBe(phase);
    expect(task.error).toBe(event.message);
    expect(only(task, 'assistant')[0]!.streaming).toBe(false);
    expect(only(task, 'tool')[0]!.status).toBe('stopped');
  });

  it('keeps a failed state when the exit follows a terminal error, and marks a refused prompt', () => {
    let task = base();
    task = { ...task, items: [{ kind: 'user', id: 'u', requestId: 'p1', text: 'x', images: [], delivery: 'sending', error: null, queued: null }] };
    task = feed(task, [
      ev({ type: 'runtime_error', phase: 'prompt', terminalCandidate: false, requestId: 'p1', message: '图片无法识别' }),
      ev({ type: 'runtime_error', phase: 'runtime', terminalCandidate: true, message: '崩溃' }, 1, null),
      ev({ type: 'runtime_exit', message: 'Pi Runtime 输出通道已关闭' }, 1, null),
    ]);
    expect(only(task, 'user')[0]).toMatchObject({ delivery: 'failed', error: '图片无法识别' });
    expect(task.phase).toBe('failed');
    expect(task.error).toBe('崩溃');
  });
});

describe('task store', () => {
  interface Call { name: string; args: Record<string, unknown> }
  let calls: Call[];
  let handler: ((payload: unknown) => void) | null;
  let replies: Record<string, (args: Record<string, unknown>) => unknown>;
  let ids: number;

  const makeStore = () => {
    const store = new TaskStore(
      {
        invoke: looseInvoke(async (name, args) => {
          calls.push({ name, args });
          const answer = replies[name];
          if (!answer) throw `Command ${name} not found`;
          return answer(args);
        }),
        listen: (_name, h) => {
          handler = h;
          return () => (handler = null);
        },
      },
      { newId: () => `id${++ids}`, now: () => 1000 },
    );
    store.start();
    return store;
  };
  const promptArgs = () => calls.filter((c) => c.name === 'pi_task_prompt').map((c) => c.args);
  const user = (store: TaskStore, id: string) => only(store.task(id)!, 'user');

  beforeEach(() => {
    vi.useFakeTimers();
    calls = [];
    handler = null;
    ids = 0;
    replies = { pi_task_create: () => null, pi_task_prompt: () => null, pi_task_tool_result: () => null, pi_task_close: () => null };
  });
  afterEach(() => vi.useRealTimers());

  it('creates a task with its folder, model and effort, then sends the first prompt with images', async () => {
    const store = makeStore();
    const listed: string[] = [];
    const id = await store.create(
      { folder: null, model: 'claude-sonnet-4-5', effort: 'high', text: '读一下 notes.txt', images: ['data:image/png;base64,AA=='] },
      (added) => listed.push(`${added} before ${calls.length} calls`),
    );
    expect(id).toBe('task-id1');
    expect(listed).toEqual(['task-id1 before 0 calls']);
    const create = calls[0]!;
    expect(create.name).toBe('pi_task_create');
    expect(create.args).toMatchObject({
      taskId: id, cwd: '', model: 'claude-sonnet-4-5', effort: 'high',
      modelConfig: { id: 'claude-sonnet-4-5', api: 'anthropic-messages' }, folderEnabled: false,
    });
    expect('enabledSkillNames' in create.args).toBe(false);
    expect(promptArgs()).toEqual([
      { taskId: id, text: '读一下 notes.txt', requestId: 'prompt-id2', images: ['data:image/png;base64,AA=='], streamingBehavior: null },
    ]);
    expect(store.task(id)!.title).toBe('读一下 notes.txt');
  });

  it('reports a prompt without a reply after 25 s as unconfirmed and does not send it again', async () => {
    const store = makeStore();
    const id = await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [] });
    await store.prompt(id, '你好', []);
    vi.advanceTimersByTime(PROMPT_CONFIRM_MS - 1);
    expect(user(store, id)[0]!.delivery).toBe('sending');
    vi.advanceTimersByTime(1);
    expect(user(store, id)[0]!.delivery).toBe('unconfirmed');
    vi.advanceTimersByTime(5 * PROMPT_CONFIRM_MS);
    expect(promptArgs()).toHaveLength(1);
    // A reply that turns up late still confirms it.
    handler!({ taskId: id, connectionId: 1, payload: { id: 'prompt-id2', result: { accepted: true, queued: null } } });
    expect(user(store, id)[0]!.delivery).toBe('delivered');
  });

  it('confirms or fails a prompt by its reply and stops its timer; a refused command fails it at once', async () => {
    const store = makeStore();
    const id = await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [] });
    await store.prompt(id, '一', []);
    await store.prompt(id, '二', []);
    handler!({ taskId: id, connectionId: 1, payload: { id: 'prompt-id2', result: { accepted: true, queued: null } } });
    handler!({ taskId: id, connectionId: 1, payload: { id: 'prompt-id3', error: { message: '任务会话尚未创建' } } });
    replies.pi_task_prompt = () => {
      throw 'Pi 任务不存在';
    };
    await store.prompt(id, '三', []);
    vi.advanceTimersByTime(PROMPT_CONFIRM_MS * 2);
    expect(user(store, id).map((u) => [u.delivery, u.error])).toEqual([
      ['delivered', null],
      ['failed', '任务会话尚未创建'],
      ['failed', 'Pi 任务不存在'],
    ]);
  });

  it('answers a request through pi_task_tool_result and closes the task', async () => {
    const store = makeStore();
    const id = await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [] });
    handler!({ taskId: id, connectionId: 1, payload: { taskId: id, sequence: 1, event: { type: 'user_input_request', toolCallId: 'u1', toolName: 'request_user_input', arguments: { question: '哪个？', options: ['甲', '乙'] } } } });
    expect(store.task(id)!.phase).toBe('waiting');
    await store.answer(id, 'u1', { text: '乙', result: '乙' });
    expect(calls.at(-1)).toEqual({ name: 'pi_task_tool_result', args: { taskId: id, toolCallId: 'u1', result: '乙' } });
    expect(only(store.task(id)!, 'request')[0]).toMatchObject({ state: 'answered', answer: '乙' });
    expect(store.task(id)!.phase).toBe('working');
    // The runtime refuses the result later: the request shows it.
    handler!({ taskId: id, connectionId: 1, payload: { id: `tool-result:${id}:u1`, error: { message: '没有等待中的调用' } } });
    expect(only(store.task(id)!, 'request')[0]).toMatchObject({ state: 'failed', error: '没有等待中的调用' });

    expect(await store.close(id)).toBeNull();
    expect(store.task(id)).toBeUndefined();
    expect(store.state.order).toEqual([]);
  });

  it('continues a past task under its thread id with its session file, listed once after an earlier run ended', async () => {
    const store = makeStore();
    const resume = { taskId: 'task-old', sessionPath: '/home/demo/.orvendale/omp-home/sessions/a.jsonl', title: '周报' };
    replies.pi_task_create = () => {
      throw '任务会话路径不在会话目录中';
    };
    await store.create({ folder: null, model: 'gpt-5.2', effort: 'medium', text: '', images: [], resume });
    expect(store.task('task-old')).toMatchObject({ phase: 'failed', error: '任务会话路径不在会话目录中', title: '周报' });
    replies.pi_task_create = () => null;
    await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [], resume });
    expect(calls.filter((c) => c.name === 'pi_task_create').map((c) => [c.name, c.args.taskId, c.args.sessionPath, c.args.cwd])).toEqual([
      ['pi_task_create', 'task-old', resume.sessionPath, ''],
      ['pi_task_create', 'task-old', resume.sessionPath, '/p'],
    ]);
    expect(store.state.order).toEqual(['task-old']);
    expect(store.task('task-old')!.phase).toBe('starting');
  });

  it('shows a continued task ready when the core kept its running runtime (no runtime_ready follows)', async () => {
    const resume = { taskId: 'task-old', sessionPath: '/home/demo/.orvendale/omp-home/sessions/a.jsonl', title: '周报' };
    const live = (generation: number) => ({ alive: true, closing: false, generation, lastActivityMs: 1, lastSequence: 9, present: true });
    const none = { alive: false, present: false };
    const cases: { name: string; statuses: unknown[]; text: string; phase: string }[] = [
      { name: 'kept', statuses: [live(3), live(3)], text: '', phase: 'ready' },
      { name: 'kept, with a first message', statuses: [live(3), live(3)], text: '继续', phase: 'working' },
      { name: 'started afresh', statuses: [none, live(1)], text: '', phase: 'starting' },
      { name: 'ended in between, started again', statuses: [live(3), live(4)], text: '', phase: 'starting' },
      { name: 'exited, not yet removed', statuses: [{ alive: false, generation: 3, lastSequence: 9, present: true }, live(4)], text: '', phase: 'starting' },
      { name: 'status unavailable', statuses: ['throw', 'throw'], text: '', phase: 'starting' },
    ];
    for (const c of cases) {
      calls = [];
      const statuses = [...c.statuses];
      replies.pi_task_status = () => {
        const status = statuses.shift();
        if (status === 'throw') throw 'Pi Runtime 状态锁失败';
        return status;
      };
      const store = makeStore();
      await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: c.text, images: [], resume });
      expect(store.task('task-old')!.phase, c.name).toBe(c.phase);
    }
    // Output of the kept process goes on; an older process's is dropped.
    replies.pi_task_status = () => live(3);
    const store = makeStore();
    await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [], resume });
    handler!({ taskId: 'task-old', connectionId: 2, payload: { taskId: 'task-old', sequence: 50, event: { type: 'agent_start' } } });
    expect(store.task('task-old')!.phase).toBe('ready');
    handler!({ taskId: 'task-old', connectionId: 3, payload: { taskId: 'task-old', sequence: 10, event: { type: 'agent_start' } } });
    expect(store.task('task-old')!.phase).toBe('working');
  });

  it('makes the git worktree first and runs the task in it; a refused worktree starts nothing', async () => {
    const store = makeStore();
    replies.create_git_worktree = (args) => `/p/.quorl-worktrees/app-${String(args.threadId).slice(5)}`;
    const id = await store.create({ folder: '/p/app', model: 'gpt-5.2', effort: 'medium', text: '', images: [], worktree: true });
    expect(calls.map((c) => c.name)).toEqual(['create_git_worktree', 'pi_task_create']);
    expect(calls[0]!.args).toEqual({ workspace: '/p/app', threadId: id });
    expect(calls[1]!.args).toMatchObject({ cwd: '/p/.quorl-worktrees/app-id1', folderEnabled: true });
    expect(store.task(id)).toMatchObject({ folder: '/p/.quorl-worktrees/app-id1', worktreeOf: '/p/app' });

    calls = [];
    replies.create_git_worktree = () => {
      throw "fatal: invalid reference: HEAD";
    };
    const refused = await store.create({ folder: '/p/app', model: 'gpt-5.2', effort: 'medium', text: '你好', images: [], worktree: true });
    expect(calls.map((c) => c.name)).toEqual(['create_git_worktree']);
    expect(store.task(refused)).toMatchObject({ phase: 'failed', error: 'fatal: invalid reference: HEAD' });
  });

  it('announces a task whose work has ended, once, and not one that only became ready', async () => {
    const settled: string[] = [];
    const store = new TaskStore(
      { invoke: async () => null, listen: (_name, h) => ((handler = h), () => (handler = null)) },
      { newId: () => `id${++ids}`, onSettled: (task) => settled.push(`${task.id} ${task.phase}`) },
    );
    store.start();
    const id = await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [] });
    let seq = 0;
    const emit = (event: Record<string, unknown>) => handler!({ taskId: id, connectionId: 1, payload: { event: { connectionId: 1, ...event }, sequence: ++seq, taskId: id } });
    emit({ type: 'runtime_ready', sessionId: 's', cwd: '/p' });
    expect(settled).toEqual([]);
    emit({ type: 'agent_start' });
    emit({ type: 'agent_settled', reason: 'completed', stopReason: 'stop' });
    emit({ type: 'agent_settled', reason: 'completed', stopReason: 'stop' });
    expect(settled).toEqual([`${id} ready`]);
  });

  it('shows a task closed elsewhere as closed, from the announcement or from the core\'s missing-task answer', async () => {
    const closed: string[] = [];
    const store = new TaskStore(
      {
        invoke: looseInvoke(async (name, args) => {
          calls.push({ name, args });
          return replies[name]!(args);
        }),
        listen: (_name, h) => {
          handler = h;
          return () => (handler = null);
        },
      },
      { newId: () => `id${++ids}`, onClosed: (id) => closed.push(id) },
    );
    store.start();
    const first = await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [] });
    const second = await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [] });
    handler!({ taskId: first, connectionId: 1, payload: { taskId: first, sequence: 1, event: { type: 'agent_start' } } });
    handler!({ taskId: first, connectionId: 1, payload: { taskId: first, sequence: 2, event: { type: 'message_update', update: { type: 'text_delta', delta: '写' } } } });

    store.markClosed(first);
    expect(store.task(first)).toMatchObject({ phase: 'closed', error: null });
    expect(only(store.task(first)!, 'assistant')[0]!.streaming).toBe(false);
    // Nothing more is shown or sent for it; it stays listed until the user removes it.
    handler!({ taskId: first, connectionId: 1, payload: { taskId: first, sequence: 3, event: { type: 'agent_start' } } });
    await store.prompt(first, '还在吗', []);
    expect(store.task(first)!.phase).toBe('closed');
    expect(promptArgs()).toEqual([]);

    replies.pi_task_prompt = () => {
      throw 'Pi 任务不存在';
    };
    await store.prompt(second, '还在吗', []);
    expect(store.task(second)!.phase).toBe('closed');
    expect(user(store, second)[0]).toMatchObject({ delivery: 'failed', error: 'Pi 任务不存在' });
    // A stop of a task the core no longer runs has nothing to report but that.
    replies.pi_task_abort = () => {
      throw 'Pi 任务不存在';
    };
    const third = await store.create({ folder: '/p', model: 'gpt-5.2', effort: 'medium', text: '', images: [] });
    expect(await store.abort(third)).toBeNull();
    expect(store.task(third)!.phase).toBe('closed');

    // Only a close made here is announced to the other windows.
    expect(closed).toEqual([]);
    expect(await store.close(first)).toBeNull();
    expect(closed).toEqual([first]);
    expect(store.state.order).toEqual([third, second]);
  });

  it('reads only well-formed announcements of a closed task', () => {
    const cases: [string | null, string | null, string | null][] = [
      [TASK_CLOSED_KEY, JSON.stringify({ taskId: 'task-1', at: 5 }), 'task-1'],
      ['other-key', JSON.stringify({ taskId: 'task-1' }), null],
      [TASK_CLOSED_KEY, null, null],
      [TASK_CLOSED_KEY, '{not json', null],
      [TASK_CLOSED_KEY, JSON.stringify({ taskId: '' }), null],
      [TASK_CLOSED_KEY, JSON.stringify({ taskId: 7 }), null],
      [TASK_CLOSED_KEY, JSON.stringify({ taskId: 'x'.repeat(5000) }), null],
    ];
    for (const [key, newValue, taskId] of cases) expect(closedTaskOf({ key, newValue }), `${key} ${newValue}`).toBe(taskId);
    const written = new Map<string, string>();
    const storage = { setItem: (k: string, v: string) => written.set(k, v) } as unknown as Storage;
    announceTaskClosed('task-9', storage);
    expect(closedTaskOf({ key: TASK_CLOSED_KEY, newValue: written.get(TASK_CLOSED_KEY)! })).toBe('task-9');
  });

  it('shows a failed create and keeps the task when close is refused', async () => {
    const store = makeStore();
    replies.pi_task_create = () => {
      throw '工作目录不存在：/nope';
    };
    const id = await store.create({ folder: '/nope', model: 'gpt-5.2', effort: 'medium', text: '你好', images: [] });
    expect(store.task(id)).toMatchObject({ phase: 'failed', error: '工作目录不存在：/nope' });
    expect(promptArgs()).toEqual([]);
    replies.pi_task_close = () => {
      throw 'Pi Runtime 生命周期锁失败';
    };
    expect(await store.close(id)).toBe('Pi Runtime 生命周期锁失败');
    expect(store.task(id)!.phase).toBe('failed');
  });
});

describe('telling tasks apart', () => {
  const at = (text: string) => new Date(text).getTime();
  it('writes the start in local time, with the day when it is not today and the year when not this year', () => {
    const now = at('2026-12-17T20:00:00');
    expect(taskStartText(at('2026-12-17T18:02:41'), now)).toBe('18:02');
    expect(taskStartText(at('2026-12-17T18:02:41'), now, true)).toBe('18:02:41');
    expect(taskStartText(at('2026-12-16T09:05:00'), now)).toBe('12月16日 09:05');
    expect(taskStartText(at('2025-01-03T09:05:00'), now)).toBe('2025年1月3日 09:05');
  });

  it('gives the seconds only to tasks that title, folder and minute do not tell apart', () => {
    const now = at('2026-12-17T20:00:00');
    const info = (id: string, folder: string | null, time: string, title = '整理报告') =>
      ({ id, title, folder, model: 'gpt-5.2', effort: 'medium', createdAt: at(time) });
    const alike = tasksNeedingSeconds(
      [
        info('a', '/p', '2026-12-17T18:02:05'),
        info('b', '/p', '2026-12-17T18:02:50'),
        info('c', '/q', '2026-12-17T18:02:50'),
        info('d', '/p', '2026-12-17T18:03:01'),
        info('e', '/p', '2026-12-17T18:02:30', '别的任务'),
      ],
      now,
    );
    expect([...alike].sort()).toEqual(['a', 'b']);
  });
});

describe('a stream the agent runtime wrote', () => {
  // The lines of a real runtime asked to read a file, as the core forwards them: each under `payload`,
  // with the process generation; a stderr line of the core's own in between.
  const lines = recorded
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line) as Record<string, unknown>);
  const envelope = (line: Record<string, unknown>) => {
    const payload = structuredClone(line);
    if (payload.event && typeof payload.event === 'object') (payload.event as Record<string, unknown>).connectionId = 3;
    return { connectionId: 3, payload, protocolVersion: 1, taskId: 'task-7' };
  };

  it('builds the read, the tool output and the answer, and confirms the prompt', () => {
    let task = newTask({ id: 'task-7', title: 't', folder: '/home/demo/projects/site', model: 'gpt-test', effort: 'low', createdAt: 0 });
    task = addPrompt(task, 'prompt-1', 'READ_FILE notes.txt please', []);
    const envelopes = lines.map(envelope);
    envelopes.splice(8, 0, { connectionId: 3, payload: { event: { connectionId: 3, message: 'ExperimentalWarning', type: 'runtime_stderr' } }, protocolVersion: 1, taskId: 'task-7' });
    task = feed(task, envelopes);
    expect(task.runtime).toMatchObject({ cwd: '/home/demo/projects/site', modelId: 'gpt-test' });
    expect(task.connectionId).toBe(3);
    expect(kinds(task)).toEqual(['user', 'assistant', 'stderr', 'tool', 'assistant']);
    expect(only(task, 'user')[0]).toMatchObject({ delivery: 'delivered', echoed: true });
    const [call, answer] = only(task, 'assistant');
    expect(call!.parts).toEqual([{ type: 'toolCall', id: expect.stringMatching(/^call_/), name: 'read', args: '{"path":"notes.txt"}' }]);
    expect(only(task, 'tool')[0]).toMatchObject({ name: 'read', status: 'done', output: 'The launch code is 4711.\n', args: { path: 'notes.txt' } });
    expect(answer).toMatchObject({ streaming: false, stopReason: 'stop', parts: [{ type: 'text', text: 'The tool said: The launch code is 4711.\n' }] });
    expect(task.phase).toBe('ready');
  });
});
