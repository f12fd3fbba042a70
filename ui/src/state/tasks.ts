// Agent tasks as pure state: what the user asked for, and the timeline that the runtime's events build.
// `TaskStore` wraps the state with the task commands, the event subscription and the prompt timers.

import type { CommandArgs, Invoke } from '../generated/commands';
import { retryText } from './chat';
import { clockText, dateTimeText } from './timeText';
import { currentModels, modelChoice, type ModelChoice } from './models';

/** A prompt whose reply has not arrived by then is shown as unconfirmed; it is never sent again. */
export const PROMPT_CONFIRM_MS = 25_000;
export const MAX_TASK_IMAGES = 5;

export type TaskPhase = 'starting' | 'ready' | 'working' | 'waiting' | 'failed' | 'exited' | 'closing' | 'closed';
export type Delivery = 'sending' | 'delivered' | 'failed' | 'unconfirmed';


export const EFFORTS: { value: string; label: string }[] = [
  { value: 'low', label: '低' },
  { value: 'medium', label: '中' },
  { value: 'high', label: '高' },
];

export interface TaskInfo {
  id: string;
  title: string;
  /** The project folder as the user chose it; null for a standalone task. */
  folder: string | null;
  /** For a task in a git worktree: the project the worktree was made from (`folder` is the worktree). */
  worktreeOf?: string | null;
  model: string;
  effort: string;
  createdAt: number;
}

export type AssistantPart =
  | { type: 'text'; text: string }
  | { type: 'thinking'; text: string }
  | { type: 'toolCall'; id: string; name: string; args: string };

export type TimelineItem =
  | {
      kind: 'user';
      id: string;
      requestId: string;
      text: string;
      images: string[];
      delivery: Delivery;
      error: string | null;
      queued: string | null;
      /** The runtime has shown this message back as the start of a turn. */
      echoed?: boolean;
    }
  | { kind: 'assistant'; id: string; parts: AssistantPart[]; streaming: boolean; stopReason: string | null; error: string | null }
  | {
      kind: 'tool';
      id: string;
      toolCallId: string;
      name: string;
      args: unknown;
      status: 'running' | 'done' | 'error' | 'stopped';
      output: string;
      /** The result's pictures: blob references of stored images, or data URLs. */
      images: string[];
    }
  | {
      kind: 'request';
      id: string;
      toolCallId: string;
      toolName: string;
      question: string;
      options: string[];
      action: string | null;
      reason: string | null;
      state: 'open' | 'sending' | 'answered' | 'failed' | 'cancelled';
      answer: string | null;
      error: string | null;
    }
  | { kind: 'notice'; id: string; tone: 'retry' | 'info' | 'stopped'; text: string }
  | { kind: 'error'; id: string; phase: string; message: string; terminal: boolean }
  | { kind: 'stderr'; id: string; lines: string[] }
  | { kind: 'exit'; id: string; message: string };

export interface RuntimeInfo {
  sessionId: string | null;
  sessionFile: string | null;
  cwd: string | null;
  modelId: string | null;
}

export interface TaskState extends TaskInfo {
  phase: TaskPhase;
  connectionId: number | null;
  lastSequence: number;
  runtime: RuntimeInfo | null;
  items: TimelineItem[];
  /** The last failure that ended the task or its start, for the header. */
  error: string | null;
  /** The last turn ended in a model error: the task is idle but not ready as if all went well. */
  turnFailed?: boolean;
  nextItem: number;
}

export function newTask(info: TaskInfo): TaskState {
  return { ...info, phase: 'starting', connectionId: null, lastSequence: 0, runtime: null, items: [], error: null, nextItem: 1 };
}

/**
 * The core kept the task's running runtime (process `generation`) instead of starting one: no `runtime_ready`
 * follows, so a task still starting is ready now, and output of older processes is not taken.
 */
export function runtimeKept(task: TaskState, generation: number): TaskState {
  if (task.phase !== 'starting') return task;
  const sending = task.items.some((item) => item.kind === 'user' && item.delivery === 'sending');
  const connection = task.connectionId !== null && task.connectionId >= generation ? {} : { connectionId: generation, lastSequence: 0 };
  return { ...task, ...connection, phase: sending ? 'working' : 'ready', error: null };
}

export const isActive = (task: TaskState) => task.phase === 'working' || task.phase === 'waiting';
export const isGone = (task: TaskState) => task.phase === 'exited' || task.phase === 'failed' || task.phase === 'closed';

// ---- Reading an event --------------------------------------------------------------------------------

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const str = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const positiveInt = (value: unknown): number | null =>
  typeof value === 'number' && Number.isInteger(value) && value > 0 ? value : null;

export interface RuntimeEvent extends Json {
  type: string;
}

export interface TaskMessage {
  taskId: string;
  connectionId: number | null;
  sequence: number | null;
  event: RuntimeEvent | null;
  reply: { id: string; accepted: boolean; queued: string | null; error: string | null } | null;
}

const asEvent = (value: unknown): RuntimeEvent | null =>
  isObject(value) && typeof value.type === 'string' && value.type !== '' ? (value as RuntimeEvent) : null;

function errorMessage(error: unknown): string | null {
  if (error === undefined || error === null) return null;
  if (typeof error === 'string') return error;
  if (isObject(error) && typeof error.message === 'string') return error.message;
  return JSON.stringify(error);
}

/**
 * One `pi-task-event` payload as the interface reads it: the runtime's line is the `event` inside
 * `payload`, or `event`, or `payload` itself; a line without an event is a reply to a command, matched by
 * its `id`. Anything without a task id is not ours.
 */
export function readTaskMessage(envelope: unknown): TaskMessage | null {
  if (!isObject(envelope) || typeof envelope.taskId !== 'string') return null;
  const payload = envelope.payload;
  const event = (isObject(payload) ? asEvent(payload.event) : null) ?? asEvent(envelope.event) ?? asEvent(payload);
  const line = isObject(payload) ? payload : envelope;
  const connectionId = positiveInt(envelope.connectionId) ?? positiveInt(event?.connectionId);
  const sequence = positiveInt(line.sequence) ?? positiveInt(envelope.sequence);
  let reply: TaskMessage['reply'] = null;
  if (!event && isObject(payload) && (typeof payload.id === 'string' || typeof payload.id === 'number') && ('result' in payload || 'error' in payload)) {
    const result = payload.result;
    reply = {
      id: String(payload.id),
      accepted: isObject(result) && result.accepted === true,
      queued: isObject(result) ? str(result.queued) : null,
      error: errorMessage(payload.error),
    };
  }
  if (!event && !reply) return null;
  return { taskId: envelope.taskId, connectionId, sequence, event, reply };
}

// ---- Reducing ----------------------------------------------------------------------------------------

function withItem(task: TaskState, make: (id: string) => TimelineItem): TaskState {
  const item = make(`i${task.nextItem}`);
  return { ...task, items: [...task.items, item], nextItem: task.nextItem + 1 };
}

function mapItems(task: TaskState, update: (item: TimelineItem) => TimelineItem): TaskState {
  let changed = false;
  const items = task.items.map((item) => {
    const next = update(item);
    if (next !== item) changed = true;
    return next;
  });
  return changed ? { ...task, items } : task;
}

function lastIndex(items: TimelineItem[], test: (item: TimelineItem) => boolean): number {
  for (let i = items.length - 1; i >= 0; i -= 1) if (test(items[i]!)) return i;
  return -1;
}

export function addPrompt(task: TaskState, requestId: string, text: string, images: string[]): TaskState {
  const next = withItem(task, (id) => ({ kind: 'user', id, requestId, text, images, delivery: 'sending', error: null, queued: null }));
  return task.phase === 'ready' ? { ...next, phase: 'working', turnFailed: false } : next;
}

function updatePrompt(task: TaskState, requestId: string, update: (item: Extract<TimelineItem, { kind: 'user' }>) => TimelineItem): TaskState {
  return mapItems(task, (item) => (item.kind === 'user' && item.requestId === requestId ? update(item) : item));
}

/** The command was refused by the core: the prompt never reached the runtime. */
export function failPrompt(task: TaskState, requestId: string, error: string): TaskState {
  const next = updatePrompt(task, requestId, (item) => ({ ...item, delivery: 'failed', error }));
  return next.phase === 'working' && !next.items.some((i) => i.kind === 'assistant' && i.streaming) ? { ...next, phase: 'ready' } : next;
}

/** No reply within the time limit: shown as unconfirmed, and left alone (the runtime may still run it). */
export function expirePrompt(task: TaskState, requestId: string): TaskState {
  return updatePrompt(task, requestId, (item) => (item.delivery === 'sending' ? { ...item, delivery: 'unconfirmed' } : item));
}

function contentText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((part) => {
      if (!isObject(part)) return '';
      if (part.type === 'text' && typeof part.text === 'string') return part.text;
      if (part.type === 'image') return '［图片］';
      return '';
    })
    .filter((text) => text !== '')
    .join('\n');
}

const inlineImageTypes = new Set(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);

/** The image parts of a tool result: a stored image by its blob reference, an inline one as a data URL. */
export function resultImages(result: unknown): string[] {
  if (!isObject(result) || !Array.isArray(result.content)) return [];
  const images: string[] = [];
  for (const part of result.content) {
    if (!isObject(part) || part.type !== 'image' || typeof part.data !== 'string' || part.data === '') continue;
    if (part.data.startsWith('blob:sha256:')) images.push(part.data);
    else if (typeof part.mimeType === 'string' && inlineImageTypes.has(part.mimeType) && /^[A-Za-z0-9+/]+=*$/.test(part.data))
      images.push(`data:${part.mimeType};base64,${part.data}`);
  }
  return images;
}

function resultText(result: unknown): string {
  if (result === null || result === undefined) return '';
  if (typeof result === 'string') return result;
  if (isObject(result) && 'content' in result) return contentText(result.content);
  return JSON.stringify(result, null, 2);
}

function partsOf(message: unknown): AssistantPart[] {
  if (!isObject(message) || !Array.isArray(message.content)) return [];
  const parts: AssistantPart[] = [];
  for (const part of message.content) {
    if (!isObject(part)) continue;
    if (part.type === 'text' && typeof part.text === 'string') parts.push({ type: 'text', text: part.text });
    else if (part.type === 'thinking' && typeof part.thinking === 'string') parts.push({ type: 'thinking', text: part.thinking });
    else if (part.type === 'toolCall')
      parts.push({ type: 'toolCall', id: str(part.id) ?? '', name: str(part.name) ?? '', args: JSON.stringify(part.arguments ?? {}) });
  }
  return parts;
}

function streamingAssistant(task: TaskState): [TaskState, number] {
  const at = lastIndex(task.items, (item) => item.kind === 'assistant' && item.streaming);
  if (at >= 0) return [task, at];
  const next = withItem(task, (id) => ({ kind: 'assistant', id, parts: [], streaming: true, stopReason: null, error: null }));
  return [next, next.items.length - 1];
}

function applyUpdate(parts: AssistantPart[], update: Json): AssistantPart[] {
  const type = str(update.type) ?? '';
  const index = typeof update.contentIndex === 'number' && update.contentIndex >= 0 ? update.contentIndex : parts.length;
  const kind: AssistantPart['type'] | null = type.startsWith('text_')
    ? 'text'
    : type.startsWith('thinking_')
      ? 'thinking'
      : type.startsWith('toolcall_')
        ? 'toolCall'
        : null;
  if (!kind) return parts;
  const next = [...parts];
  while (next.length <= index) next.push({ type: 'text', text: '' });
  let part = next[index]!;
  if (part.type !== kind || type.endsWith('_start')) {
    part = kind === 'toolCall' ? { type: 'toolCall', id: '', name: '', args: '' } : { type: kind, text: '' };
  }
  const delta = str(update.delta);
  const content = str(update.content);
  if (part.type === 'toolCall') {
    if (delta !== null) part = { ...part, args: part.args + delta };
    const call = update.toolCall;
    if (isObject(call)) part = { type: 'toolCall', id: str(call.id) ?? part.id, name: str(call.name) ?? part.name, args: JSON.stringify(call.arguments ?? {}) };
  } else if (content !== null && type.endsWith('_end')) {
    part = { ...part, text: content };
  } else if (delta !== null) {
    part = { ...part, text: part.text + delta };
  }
  next[index] = part;
  return next;
}

/** The agent stopped, or its runtime ended: nothing streams or runs any more. */
function stopStreaming(task: TaskState): TaskState {
  return mapItems(task, (item) =>
    item.kind === 'assistant' && item.streaming
      ? { ...item, streaming: false }
      : item.kind === 'tool' && item.status === 'running'
        ? { ...item, status: 'stopped' }
        : item,
  );
}

function closeAnswers(task: TaskState): TaskState {
  return mapItems(task, (item) => (item.kind === 'assistant' && item.streaming ? { ...item, streaming: false } : item));
}

function addError(task: TaskState, phase: string, message: string, terminal: boolean): TaskState {
  return withItem(task, (id) => ({ kind: 'error', id, phase, message, terminal }));
}

/**
 * A user message as the runtime runs it. Messages sent from this window are already shown; one sent from
 * another window of the same task is added here, so every window shows the whole conversation.
 */
function echoUser(task: TaskState, message: Json): TaskState {
  const parts = Array.isArray(message.content) ? message.content : [message.content];
  const text = messageText(message.content);
  const pictures = parts.filter((part) => isObject(part) && part.type === 'image').length;
  const at = task.items.findIndex((item) => item.kind === 'user' && !item.echoed && item.delivery !== 'failed' && item.text === text);
  if (at >= 0) {
    const items = [...task.items];
    items[at] = { ...(items[at] as Extract<TimelineItem, { kind: 'user' }>), echoed: true };
    return { ...task, items };
  }
  const shown = pictures > 0 ? `${text}${text ? '\n' : ''}［${pictures} 张图片］` : text;
  return withItem(closeAnswers(task), (id) => ({ kind: 'user', id, requestId: '', text: shown, images: [], delivery: 'delivered', error: null, queued: null, echoed: true }));
}

/** The retry line of the current turn (after the last message of the person), or -1. */
function retryNoticeAt(task: TaskState): number {
  for (let i = task.items.length - 1; i >= 0; i -= 1) {
    const item = task.items[i]!;
    if (item.kind === 'user') return -1;
    if (item.kind === 'notice' && item.tone === 'retry') return i;
  }
  return -1;
}

/** Before a retry: the attempt that failed goes when it said nothing, and its error goes in any case. */
function dropFailedAttempt(task: TaskState): TaskState {
  const at = task.items.length - 1;
  const last = task.items[at];
  if (last?.kind !== 'assistant' || last.stopReason !== 'error') return task;
  const said = last.parts.some((part) => part.type !== 'toolCall' && part.text.trim() !== '');
  const items = [...task.items];
  if (said) items[at] = { ...last, error: null };
  else items.splice(at, 1);
  return { ...task, items };
}

/** Whether the turn that just settled ended in a failure (its stop reason, or an error as its last word). */
function turnFailed(task: TaskState, event: RuntimeEvent): boolean {
  if (event.stopReason === 'error') return true;
  if (event.stopReason === 'aborted') return false;
  for (let i = task.items.length - 1; i >= 0; i -= 1) {
    const item = task.items[i]!;
    if (item.kind === 'user') return false;
    if (item.kind === 'error' && !item.terminal) return true;
    if (item.kind === 'assistant') return item.stopReason === 'error';
  }
  return false;
}

/** The text parts of a message's content, one per line. */
function messageText(content: unknown): string {
  const parts = Array.isArray(content) ? content : [content];
  return parts
    .map((part) => (typeof part === 'string' ? part : isObject(part) && part.type === 'text' && typeof part.text === 'string' ? part.text : ''))
    .filter((t) => t !== '')
    .join('\n');
}

/**
 * A resumed session's earlier messages as the timeline a live run would have shown: the prompts with their
 * pictures, the answers, and each tool call with its result. Shown once, before what the new run adds; a task
 * that already shows answers (its runtime was started again) keeps its own timeline.
 */
function withHistory(task: TaskState, event: RuntimeEvent): TaskState {
  if (!Array.isArray(event.messages) || task.items.some((item) => item.kind === 'assistant' || item.kind === 'tool')) return task;
  let shown: TaskState = { ...task, items: [] };
  const omitted = typeof event.omitted === 'number' && event.omitted > 0 ? event.omitted : 0;
  if (omitted > 0) shown = withItem(shown, (id) => ({ kind: 'notice', id, tone: 'info', text: `更早的 ${omitted} 条消息未显示` }));
  const calls = new Map<string, unknown>();
  for (const message of event.messages) {
    if (!isObject(message)) continue;
    if (message.role === 'user') {
      const images = resultImages(message);
      shown = withItem(shown, (id) => ({ kind: 'user', id, requestId: '', text: messageText(message.content), images, delivery: 'delivered', error: null, queued: null, echoed: true }));
    } else if (message.role === 'assistant') {
      for (const part of Array.isArray(message.content) ? message.content : []) {
        if (isObject(part) && part.type === 'toolCall' && typeof part.id === 'string') calls.set(part.id, part.arguments ?? null);
      }
      const stopReason = str(message.stopReason);
      const error = stopReason === 'error' || stopReason === 'aborted' ? str(message.errorMessage) : null;
      shown = withItem(shown, (id) => ({ kind: 'assistant', id, parts: partsOf(message), streaming: false, stopReason, error }));
    } else if (message.role === 'toolResult') {
      const toolCallId = str(message.toolCallId) ?? '';
      shown = withItem(shown, (id) => ({
        kind: 'tool', id, toolCallId, name: str(message.toolName) ?? '工具', args: calls.get(toolCallId) ?? null,
        status: message.isError === true ? 'error' : 'done', output: resultText(message), images: resultImages(message),
      }));
    }
  }
  if (shown.items.length === 0) return task;
  shown = withItem(shown, (id) => ({ kind: 'notice', id, tone: 'info', text: '以上是继续前的对话' }));
  return { ...shown, items: [...shown.items, ...task.items] };
}

function applyEvent(task: TaskState, event: RuntimeEvent): TaskState {
  switch (event.type) {
    case 'session_history':
      return withHistory(task, event);
    case 'runtime_ready': {
      const model = isObject(event.model) ? str(event.model.id) : null;
      const runtime = { sessionId: str(event.sessionId), sessionFile: str(event.sessionFile), cwd: str(event.cwd), modelId: model };
      const sending = task.items.some((item) => item.kind === 'user' && item.delivery === 'sending');
      return { ...task, runtime, phase: task.phase === 'starting' ? (sending ? 'working' : 'ready') : task.phase, error: null };
    }
    case 'agent_start':
      return { ...task, phase: 'working', turnFailed: false };
    case 'message_start': {
      const message = event.message;
      if (isObject(message) && message.role === 'user') return echoUser(task, message);
      if (!isObject(message) || message.role !== 'assistant') return task;
      const open = closeAnswers(task);
      return withItem(open, (id) => ({ kind: 'assistant', id, parts: partsOf(message), streaming: true, stopReason: null, error: null }));
    }
    case 'message_update': {
      if (event.role !== undefined && event.role !== null && event.role !== 'assistant') return task;
      const update = isObject(event.update) ? event.update : null;
      if (!update) return task;
      const [next, at] = streamingAssistant(task);
      const item = next.items[at] as Extract<TimelineItem, { kind: 'assistant' }>;
      const error = update.type === 'error' ? str(update.errorMessage) ?? item.error : item.error;
      const items = [...next.items];
      items[at] = { ...item, parts: applyUpdate(item.parts, update), error };
      return { ...next, items };
    }
    case 'message_end': {
      const message = event.message;
      if (!isObject(message) || message.role !== 'assistant') return task;
      const [next, at] = streamingAssistant(task);
      const item = next.items[at] as Extract<TimelineItem, { kind: 'assistant' }>;
      const stopReason = str(message.stopReason);
      const error = str(message.errorMessage) ?? item.error;
      const parts = partsOf(message);
      const items = [...next.items];
      items[at] = { ...item, parts: parts.length > 0 ? parts : item.parts, streaming: false, stopReason, error: stopReason === 'error' || stopReason === 'aborted' ? error : item.error };
      return { ...next, items };
    }
    case 'tool_execution_start': {
      const toolCallId = str(event.toolCallId) ?? '';
      return withItem(closeAnswers(task), (id) => ({ kind: 'tool', id, toolCallId, name: str(event.toolName) ?? '工具', args: event.args ?? null, status: 'running', output: '', images: [] }));
    }
    case 'tool_execution_update':
    case 'tool_execution_end': {
      const toolCallId = str(event.toolCallId) ?? '';
      const end = event.type === 'tool_execution_end';
      const result = end ? event.result : event.partialResult;
      const output = resultText(result);
      const images = resultImages(result);
      const found = task.items.some((item) => item.kind === 'tool' && item.toolCallId === toolCallId);
      const base = found
        ? task
        : withItem(task, (id) => ({ kind: 'tool', id, toolCallId, name: str(event.toolName) ?? '工具', args: null, status: 'running', output: '', images: [] }));
      return mapItems(base, (item) =>
        item.kind === 'tool' && item.toolCallId === toolCallId
          ? { ...item, output, images, status: end ? (event.isError === true ? 'error' : 'done') : item.status }
          : item,
      );
    }
    case 'host_tool_call':
    case 'user_input_request': {
      const args = isObject(event.arguments) ? event.arguments : {};
      const toolName = str(event.toolName) ?? '';
      const options = Array.isArray(args.options) ? args.options.filter((o): o is string => typeof o === 'string') : [];
      const question = str(args.question) ?? (toolName === 'approval_request' ? '' : JSON.stringify(args));
      const next = withItem(closeAnswers(task), (id) => ({
        kind: 'request',
        id,
        toolCallId: str(event.toolCallId) ?? '',
        toolName,
        question,
        options,
        action: str(args.action),
        reason: str(args.reason),
        state: 'open',
        answer: null,
        error: null,
      }));
      return { ...next, phase: 'waiting' };
    }
    case 'auto_retry_start': {
      const attempt = typeof event.attempt === 'number' ? event.attempt : 1;
      const max = typeof event.maxAttempts === 'number' ? event.maxAttempts : attempt;
      // One line for the whole run of retries, updated by each attempt; the attempt that failed before it
      // shows no error of its own (the last one does, if the retries do not mend it).
      const text = retryText(attempt, max);
      const next = dropFailedAttempt(task);
      const at = retryNoticeAt(next);
      if (at < 0) return withItem(next, (id) => ({ kind: 'notice', id, tone: 'retry', text }));
      const items = [...next.items];
      items[at] = { ...(items[at] as Extract<TimelineItem, { kind: 'notice' }>), text };
      return { ...next, items };
    }
    case 'auto_retry_end': {
      const at = retryNoticeAt(task);
      const next = at < 0 ? task : { ...task, items: task.items.filter((_, i) => i !== at) };
      if (event.success !== false) return next;
      const last = next.items[next.items.length - 1];
      if (last?.kind === 'assistant' && last.error) return next;
      return addError(next, 'retry', `重试后仍然失败：${str(event.finalError) ?? '模型调用失败'}`, false);
    }
    case 'compaction_start':
      return withItem(task, (id) => ({ kind: 'notice', id, tone: 'info', text: '对话较长，正在压缩上下文…' }));
    case 'compaction_end':
      return str(event.errorMessage) ? addError(task, 'compaction', `压缩上下文失败：${event.errorMessage}`, false) : task;
    case 'agent_settled': {
      let next = stopStreaming(task);
      next = mapItems(next, (item) => (item.kind === 'request' && item.state === 'open' ? { ...item, state: 'cancelled' } : item));
      const lastAnswer = next.items[lastIndex(next.items, (item) => item.kind === 'assistant')] as Extract<TimelineItem, { kind: 'assistant' }> | undefined;
      // A stop the person asked for: the stopped answer says so itself; otherwise one line does.
      if (event.stopReason === 'aborted' && lastAnswer?.stopReason !== 'aborted') {
        next = withItem(next, (id) => ({ kind: 'notice', id, tone: 'stopped', text: '已停止' }));
      }
      next = { ...next, items: next.items.filter((item) => !(item.kind === 'notice' && item.tone === 'retry')) };
      const idle = next.phase === 'working' || next.phase === 'waiting' || next.phase === 'starting';
      return idle ? { ...next, phase: 'ready', turnFailed: turnFailed(next, event) } : next;
    }
    case 'runtime_error': {
      const message = str(event.message) ?? '运行时出错';
      const phase = str(event.phase) ?? 'runtime';
      const terminal = event.terminalCandidate === true;
      let next = addError(task, phase, message, terminal);
      const requestId = str(event.requestId);
      if (requestId) next = updatePrompt(next, requestId, (item) => ({ ...item, delivery: 'failed', error: message }));
      if (terminal) next = { ...stopStreaming(next), phase: 'failed', error: message };
      return next;
    }
    case 'runtime_stderr': {
      const line = str(event.message) ?? '';
      const last = task.items[task.items.length - 1];
      if (last?.kind === 'stderr') {
        const items = [...task.items];
        items[items.length - 1] = { ...last, lines: [...last.lines, line] };
        return { ...task, items };
      }
      return withItem(task, (id) => ({ kind: 'stderr', id, lines: [line] }));
    }
    case 'runtime_exit': {
      const message = str(event.message) ?? '运行时已退出';
      const next = withItem(stopStreaming(task), (id) => ({ kind: 'exit', id, message }));
      return next.phase === 'failed' || next.phase === 'closed' ? next : { ...next, phase: 'exited', error: message };
    }
    default:
      return task;
  }
}

function applyReply(task: TaskState, reply: NonNullable<TaskMessage['reply']>): TaskState {
  const prompt = task.items.find((item) => item.kind === 'user' && item.requestId === reply.id);
  if (prompt) {
    if (reply.error !== null) return failPrompt(task, reply.id, reply.error);
    if (reply.accepted) return updatePrompt(task, reply.id, (item) => ({ ...item, delivery: 'delivered', error: null, queued: reply.queued }));
    return task;
  }
  if (reply.error === null) return task;
  const request = task.items.find((item) => item.kind === 'request' && `tool-result:${task.id}:${item.toolCallId}` === reply.id);
  if (request) {
    return mapItems(task, (item) => (item === request && item.kind === 'request' ? { ...item, state: 'failed', error: reply.error } : item));
  }
  if (reply.id === `create:${task.id}`) return { ...addError(task, 'create', reply.error, true), phase: 'failed', error: reply.error };
  return addError(task, 'command', reply.error, false);
}

/**
 * Applies one message of the task's runtime. Output of an older runtime process (a smaller connection
 * id) and events whose sequence was already seen are dropped; a newer process starts its count afresh.
 */
export function applyTaskMessage(task: TaskState, message: TaskMessage): TaskState {
  if (message.taskId !== task.id || task.phase === 'closed') return task;
  let next = task;
  if (message.connectionId !== null) {
    if (next.connectionId !== null && message.connectionId < next.connectionId) return task;
    if (message.connectionId !== next.connectionId) next = { ...next, connectionId: message.connectionId, lastSequence: 0 };
  }
  if (message.event && message.sequence !== null) {
    if (message.sequence <= next.lastSequence) return next === task ? task : next;
    next = { ...next, lastSequence: message.sequence };
  }
  if (message.event) return applyEvent(next, message.event);
  if (message.reply) return applyReply(next, message.reply);
  return next;
}

export function startRequestAnswer(task: TaskState, toolCallId: string, answer: string): TaskState {
  return mapItems(task, (item) =>
    item.kind === 'request' && item.toolCallId === toolCallId ? { ...item, state: 'sending', answer, error: null } : item,
  );
}

export function finishRequestAnswer(task: TaskState, toolCallId: string, error: string | null): TaskState {
  const next = mapItems(task, (item) =>
    item.kind === 'request' && item.toolCallId === toolCallId && item.state === 'sending'
      ? { ...item, state: error === null ? 'answered' : 'failed', error }
      : item,
  );
  const waiting = next.items.some((item) => item.kind === 'request' && item.state === 'open');
  return error === null && next.phase === 'waiting' && !waiting ? { ...next, phase: 'working' } : next;
}

/** A short title from the first message, the folder name or nothing. */
export function taskTitle(text: string, folder: string | null): string {
  const line = text.trim().split('\n')[0]!.trim();
  if (line) return line.length > 28 ? `${line.slice(0, 28)}…` : line;
  if (folder) return folder.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || folder;
  return '新任务';
}

/**
 * When a task started, in local time: "18:02" today, "12月17日 18:02" on another day; with `seconds`,
 * "18:02:41", for tasks that the minute alone does not tell apart.
 */
export function taskStartText(at: number, now: number = Date.now(), seconds = false): string {
  const date = new Date(at);
  const today = new Date(now);
  const fields = {
    year: date.getFullYear(),
    month: date.getMonth() + 1,
    day: date.getDate(),
    hour: date.getHours(),
    minute: date.getMinutes(),
    second: seconds ? date.getSeconds() : undefined,
  };
  const sameDay = fields.year === today.getFullYear() && date.getMonth() === today.getMonth() && fields.day === today.getDate();
  return sameDay ? clockText(fields) : dateTimeText(fields, today.getFullYear());
}

/** The tasks whose title, folder and start minute are shared with another listed task. */
export function tasksNeedingSeconds(tasks: TaskInfo[], now: number = Date.now()): Set<string> {
  const groups = new Map<string, string[]>();
  for (const task of tasks) {
    const key = JSON.stringify([task.title, task.folder, taskStartText(task.createdAt, now)]);
    groups.set(key, [...(groups.get(key) ?? []), task.id]);
  }
  return new Set([...groups.values()].filter((ids) => ids.length > 1).flat());
}

export function modelConfigFor(id: string): ModelChoice {
  const { id: known, name, api } = modelChoice(id);
  return { id: known, name, api };
}

// ---- The store -----------------------------------------------------------------------------------------

export interface TaskCommands {
  invoke: Invoke;
  listen(name: string, handler: (payload: unknown) => void): () => void;
}

export interface StoreOptions {
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  newId?: () => string;
  now?: () => number;
  errorText?: (error: unknown) => string;
  /** A task's work ended (it was working or waiting, and no longer is). */
  onSettled?: (task: TaskState) => void;
  /** A message is being sent to a task's agent (before the core has answered). */
  onPrompt?: (task: TaskState, sent: { requestId: string; text: string; images: string[] }) => void;
  /** A model answer of a task ended with its usage: `id` names the answer once across restarts. */
  onAnswer?: (task: TaskState, answer: { id: string; model: string; usage: unknown }) => void;
  /** This window closed a task: the other windows are told. */
  onClosed?: (taskId: string) => void;
}

/** The core's answer to a command for a task it does not run (closed elsewhere, or never started). */
export const TASK_MISSING_TEXT = 'Pi 任务不存在';

/** A task closed elsewhere: nothing runs or streams any more, and nothing can be sent. */
export function closeTask(task: TaskState): TaskState {
  return task.phase === 'closed' ? task : { ...stopStreaming(task), phase: 'closed', error: null };
}

export interface NewTaskInput {
  folder: string | null;
  /** Runs the task in a git worktree of `folder` made for it; the worktree's folder becomes the task's. */
  worktree?: boolean;
  /** Continues a past task: its thread id becomes the task id, its session file is handed to the runtime. */
  resume?: { taskId: string; sessionPath: string; title: string };
  model: string;
  effort: string;
  text: string;
  images: string[];
}

export interface TasksSnapshot {
  order: string[];
  tasks: Record<string, TaskState>;
}

const plainError = (error: unknown) => (error instanceof Error ? error.message : typeof error === 'string' ? error : String(error));

export class TaskStore {
  private snapshot: TasksSnapshot = { order: [], tasks: {} };
  private listeners = new Set<() => void>();
  private timers = new Map<string, unknown>();
  private stopListening: (() => void) | null = null;
  private setTimer: (callback: () => void, ms: number) => unknown;
  private clearTimer: (timer: unknown) => void;
  private newId: () => string;
  private now: () => number;
  private errorText: (error: unknown) => string;
  private onSettled: (task: TaskState) => void;
  private onPrompt: NonNullable<StoreOptions['onPrompt']>;
  private onAnswer: NonNullable<StoreOptions['onAnswer']>;
  private onClosed: (taskId: string) => void;

  constructor(private commands: TaskCommands, options: StoreOptions = {}) {
    this.onSettled = options.onSettled ?? (() => undefined);
    this.onPrompt = options.onPrompt ?? (() => undefined);
    this.onAnswer = options.onAnswer ?? (() => undefined);
    this.onClosed = options.onClosed ?? (() => undefined);
    this.setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.newId = options.newId ?? (() => crypto.randomUUID());
    this.now = options.now ?? (() => Date.now());
    this.errorText = options.errorText ?? plainError;
  }

  get state(): TasksSnapshot {
    return this.snapshot;
  }

  task(id: string): TaskState | undefined {
    return this.snapshot.tasks[id];
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): TasksSnapshot => this.snapshot;

  /** Starts following `pi-task-event`. */
  start() {
    if (!this.stopListening) this.stopListening = this.commands.listen('pi-task-event', (payload) => this.receive(payload));
  }

  stop() {
    this.stopListening?.();
    this.stopListening = null;
    for (const timer of this.timers.values()) this.clearTimer(timer);
    this.timers.clear();
  }

  receive(envelope: unknown) {
    const message = readTaskMessage(envelope);
    if (!message) return;
    const task = this.snapshot.tasks[message.taskId];
    if (!task) return;
    if (message.reply) this.settleTimer(message.reply.id);
    const before = task.lastSequence;
    this.update(task.id, (t) => applyTaskMessage(t, message));
    const after = this.snapshot.tasks[task.id];
    if (after && isActive(task) && !isActive(after)) this.onSettled(after);
    // An answer seen for the first time (not one replayed with a sequence already applied) reports its usage.
    const event = message.event;
    const fresh = after !== undefined && (message.sequence === null || after.lastSequence !== before || after.connectionId !== task.connectionId);
    if (fresh && event?.type === 'message_end' && isObject(event.message) && event.message.role === 'assistant' && isObject(event.message.usage)) {
      const answer = event.message;
      const stamp = typeof answer.timestamp === 'number' ? answer.timestamp : `${after.connectionId ?? 0}-${message.sequence ?? 0}`;
      this.onAnswer(after, { id: `${task.id}:${stamp}`, model: str(answer.model) ?? task.model, usage: answer.usage });
    }
  }

  /** Puts a task (known from elsewhere, such as the window that opened this one) into the store. */
  adopt(task: TaskState) {
    if (this.snapshot.tasks[task.id]) return;
    this.set({ order: [...this.snapshot.order, task.id], tasks: { ...this.snapshot.tasks, [task.id]: task } });
  }

  /** Starts a task; `onAdded` learns its id as soon as it is listed, before the runtime has started. */
  async create(input: NewTaskInput, onAdded?: (id: string) => void): Promise<string> {
    const id = input.resume?.taskId ?? `task-${this.newId()}`;
    const choice = modelConfigFor(input.model);
    const title = input.resume ? input.resume.title : taskTitle(input.text, input.folder);
    const info: TaskInfo = { id, title, folder: input.folder, model: input.model, effort: input.effort, createdAt: this.now() };
    // A continued task that ended before takes its old place's id: listed once.
    this.set({ order: [id, ...this.snapshot.order.filter((known) => known !== id)], tasks: { ...this.snapshot.tasks, [id]: newTask(info) } });
    onAdded?.(id);
    let folder = input.folder;
    if (input.worktree && folder !== null) {
      try {
        const made = await this.commands.invoke('create_git_worktree', { workspace: folder, threadId: id });
        if (typeof made !== 'string' || made === '') throw new Error('工作树目录无效');
        folder = made;
        this.update(id, (t) => ({ ...t, folder: made, worktreeOf: input.folder }));
      } catch (error) {
        const text = this.errorText(error);
        this.update(id, (t) => ({ ...addError(t, 'create', text, true), phase: 'failed', error: text }));
        return id;
      }
    }
    // A continued task's runtime may still run (the page was reloaded meanwhile): the core then keeps it and
    // the runtime announces nothing. The same live process before and after the creation says it is ready.
    const running = input.resume ? await this.runningGeneration(id) : null;
    try {
      await this.commands.invoke('pi_task_create', {
        taskId: id,
        cwd: folder ?? '',
        model: choice.id,
        effort: input.effort,
        modelConfig: { ...choice },
        availableModels: currentModels().models.map(({ id, name, api }) => ({ id, name, api })),
        sessionPath: input.resume?.sessionPath ?? null,
        developerInstructions: null,
        fastMode: false,
        imageGenerationEnabled: false,
        browserEnabled: false,
        folderEnabled: folder !== null,
        userInputEnabled: true,
        allowHostTools: ['approval_request'],
      });
    } catch (error) {
      const text = this.errorText(error);
      this.update(id, (t) => ({ ...addError(t, 'create', text, true), phase: 'failed', error: text }));
      return id;
    }
    if (running !== null && (await this.runningGeneration(id)) === running) this.update(id, (t) => runtimeKept(t, running));
    if (input.text.trim() !== '' || input.images.length > 0) await this.prompt(id, input.text, input.images);
    return id;
  }

  async prompt(taskId: string, text: string, images: string[]) {
    const task = this.snapshot.tasks[taskId];
    if (!task || isGone(task)) return;
    const requestId = `prompt-${this.newId()}`;
    const running = isActive(task);
    this.update(taskId, (t) => addPrompt(t, requestId, text, images));
    this.onPrompt(this.snapshot.tasks[taskId] ?? task, { requestId, text, images });
    this.timers.set(
      requestId,
      this.setTimer(() => {
        this.timers.delete(requestId);
        this.update(taskId, (t) => expirePrompt(t, requestId));
      }, PROMPT_CONFIRM_MS),
    );
    try {
      await this.commands.invoke('pi_task_prompt', {
        taskId,
        text,
        requestId,
        images: images.length > 0 ? images : null,
        streamingBehavior: running ? 'followUp' : null,
      });
    } catch (error) {
      this.settleTimer(requestId);
      const text = this.errorText(error);
      this.update(taskId, (t) => failPrompt(t, requestId, text));
      if (text === TASK_MISSING_TEXT) this.markClosed(taskId);
    }
  }

  /** Sends the last message of the person again, after a turn that failed. */
  async retry(taskId: string) {
    const task = this.snapshot.tasks[taskId];
    if (!task || task.phase !== 'ready' || !task.turnFailed) return;
    const last = task.items[lastIndex(task.items, (item) => item.kind === 'user')] as Extract<TimelineItem, { kind: 'user' }> | undefined;
    if (!last || (last.text.trim() === '' && last.images.length === 0)) return;
    await this.prompt(taskId, last.text, last.images);
  }

  /** The task was closed in another window (or the core no longer runs it): shown closed, kept listed. */
  markClosed(taskId: string) {
    this.update(taskId, (t) => (t.phase === 'closing' ? t : closeTask(t)));
  }

  /** Answers a request of the runtime: `answer` is what the person chose or wrote; `approved` for approvals. */
  async answer(taskId: string, toolCallId: string, reply: { text: string; result: unknown } | { text: string; error: string }) {
    this.update(taskId, (t) => startRequestAnswer(t, toolCallId, reply.text));
    const args: CommandArgs<'pi_task_tool_result'> = { taskId, toolCallId };
    if ('error' in reply) args.error = reply.error;
    else args.result = reply.result;
    try {
      await this.commands.invoke('pi_task_tool_result', args);
      this.update(taskId, (t) => finishRequestAnswer(t, toolCallId, null));
    } catch (error) {
      this.update(taskId, (t) => finishRequestAnswer(t, toolCallId, this.errorText(error)));
    }
  }

  async abort(taskId: string): Promise<string | null> {
    try {
      await this.commands.invoke('pi_task_abort', { taskId });
      return null;
    } catch (error) {
      const text = this.errorText(error);
      // Nothing runs to be stopped: the task was closed elsewhere.
      if (text === TASK_MISSING_TEXT) {
        this.markClosed(taskId);
        return null;
      }
      return text;
    }
  }

  /** Ends the task's runtime and takes the task out of the list. */
  async close(taskId: string): Promise<string | null> {
    const task = this.snapshot.tasks[taskId];
    if (!task) return null;
    const before = task.phase;
    this.update(taskId, (t) => ({ ...t, phase: 'closing' }));
    try {
      await this.commands.invoke('pi_task_close', { taskId });
    } catch (error) {
      this.update(taskId, (t) => ({ ...t, phase: before }));
      return this.errorText(error);
    }
    const { [taskId]: _gone, ...tasks } = this.snapshot.tasks;
    this.set({ order: this.snapshot.order.filter((id) => id !== taskId), tasks });
    this.onClosed(taskId);
    return null;
  }

  async openWindow(taskId: string): Promise<string | null> {
    try {
      await this.commands.invoke('open_task_window', { threadId: taskId });
      return null;
    } catch (error) {
      return this.errorText(error);
    }
  }

  /** Shows a folder of the task's workspace ("" for the workspace itself) in the file manager. */
  async openFolder(taskId: string, relativePath: string): Promise<string | null> {
    try {
      await this.commands.invoke('open_task_folder', { threadId: taskId, relativePath });
      return null;
    } catch (error) {
      return this.errorText(error);
    }
  }

  /** Asks the core whether the runtime still runs; a runtime that is gone ends the task's work. */
  async refreshStatus(taskId: string) {
    try {
      const status = (await this.commands.invoke('pi_task_status', { taskId })) as { present?: boolean; alive?: boolean } | null;
      if (status && status.alive === false) {
        this.update(taskId, (t) => (isGone(t) || t.phase === 'closing' ? t : { ...stopStreaming(t), phase: 'exited', error: t.error ?? '运行时已不在运行' }));
      }
    } catch {
      // The status is a hint; the events stay authoritative.
    }
  }

  /** The generation of the task's live runtime process; null when none runs or the core cannot say. */
  private async runningGeneration(taskId: string): Promise<number | null> {
    try {
      const status = (await this.commands.invoke('pi_task_status', { taskId })) as { alive?: unknown; generation?: unknown } | null;
      return status?.alive === true && typeof status.generation === 'number' ? status.generation : null;
    } catch {
      return null;
    }
  }

  private settleTimer(requestId: string) {
    const timer = this.timers.get(requestId);
    if (timer !== undefined) {
      this.clearTimer(timer);
      this.timers.delete(requestId);
    }
  }

  private update(taskId: string, change: (task: TaskState) => TaskState) {
    const task = this.snapshot.tasks[taskId];
    if (!task) return;
    const next = change(task);
    if (next !== task) this.set({ ...this.snapshot, tasks: { ...this.snapshot.tasks, [taskId]: next } });
  }

  private set(snapshot: TasksSnapshot) {
    this.snapshot = snapshot;
    for (const listener of [...this.listeners]) listener();
  }
}
