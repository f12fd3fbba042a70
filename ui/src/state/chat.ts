// The conversation as a pure state: what the user sent, and the answers as the chat events build them.
import type { ChatEvent, ChatMessageInput } from '../core';

export type AnswerStatus = 'waiting' | 'streaming' | 'done' | 'error' | 'cancelled';

export interface UserMessage {
  kind: 'user';
  id: string;
  text: string;
  images: string[];
}

export interface AnswerMessage {
  kind: 'answer';
  id: string;
  requestId: string;
  model: string;
  text: string;
  status: AnswerStatus;
  error: string | null;
  retry: { attempt: number; maxAttempts: number; reason: string | null } | null;
  notices: string[];
}

export type ChatMessage = UserMessage | AnswerMessage;

export interface ChatState {
  messages: ChatMessage[];
}

export const emptyChat: ChatState = { messages: [] };

export const MAX_IMAGES = 5;

/** The one line a run of retries shows, updated by each attempt. */
export function retryText(attempt: number, maxAttempts: number): string {
  return `正在重试（${attempt}/${maxAttempts}）…`;
}

export function isBusy(state: ChatState): boolean {
  return state.messages.some((m) => m.kind === 'answer' && (m.status === 'waiting' || m.status === 'streaming'));
}

/**
 * The conversation as the core takes it: every earlier turn with its text; images only on the message
 * being sent now (earlier images are never sent again). Failed or empty answers are left out.
 */
export function conversationFor(state: ChatState, text: string, images: string[]): ChatMessageInput[] {
  const history: ChatMessageInput[] = [];
  for (const message of state.messages) {
    if (message.kind === 'user') {
      history.push({ role: 'user', text: message.text });
    } else if (message.text.trim() !== '') {
      history.push({ role: 'assistant', text: message.text });
    }
  }
  const current: ChatMessageInput = { role: 'user', text };
  if (images.length > 0) current.images = images;
  history.push(current);
  return history;
}

export function addTurn(state: ChatState, user: UserMessage, requestId: string, model: string): ChatState {
  const answer: AnswerMessage = {
    kind: 'answer',
    id: `a-${requestId}`,
    requestId,
    model,
    text: '',
    status: 'waiting',
    error: null,
    retry: null,
    notices: [],
  };
  return { messages: [...state.messages, user, answer] };
}

function updateAnswer(state: ChatState, requestId: string, update: (answer: AnswerMessage) => AnswerMessage): ChatState {
  let changed = false;
  const messages = state.messages.map((message) => {
    if (message.kind !== 'answer' || message.requestId !== requestId) return message;
    const next = update(message);
    if (next !== message) changed = true;
    return next;
  });
  return changed ? { messages } : state;
}

const finished = (answer: AnswerMessage) =>
  answer.status === 'done' || answer.status === 'error' || answer.status === 'cancelled';

/**
 * Places a delta by its offset (UTF-16 units of all earlier deltas): a piece already received is not
 * added twice, and one that overlaps the text so far adds only its new part.
 */
export function placeDelta(text: string, delta: string, offset: number | null): string {
  if (offset === null || offset === undefined || offset >= text.length) return text + delta;
  const end = offset + delta.length;
  if (end <= text.length) return text;
  return text + delta.slice(text.length - offset);
}

export function applyChatEvent(state: ChatState, event: ChatEvent): ChatState {
  if (!event || typeof event.requestId !== 'string') return state;
  return updateAnswer(state, event.requestId, (answer) => {
    if (finished(answer)) return answer;
    switch (event.type) {
      case 'delta':
        if (typeof event.delta !== 'string' || event.delta === '') return answer;
        return { ...answer, status: 'streaming', retry: null, text: placeDelta(answer.text, event.delta, event.offset) };
      case 'complete':
        return { ...answer, status: 'done', retry: null };
      case 'error':
        return { ...answer, status: 'error', retry: null, error: event.error ?? '回答失败' };
      case 'search':
        return event.delta ? { ...answer, notices: [...answer.notices, event.delta] } : answer;
      case 'retry':
        return { ...answer, retry: { attempt: event.attempt, maxAttempts: event.maxAttempts, reason: event.error } };
      default:
        return answer;
    }
  });
}

/** The command itself failed: the core's text becomes the answer's error. */
export function failRequest(state: ChatState, requestId: string, error: string): ChatState {
  return updateAnswer(state, requestId, (answer) =>
    finished(answer) ? answer : { ...answer, status: 'error', retry: null, error },
  );
}

export function cancelRequest(state: ChatState, requestId: string): ChatState {
  return updateAnswer(state, requestId, (answer) =>
    finished(answer) ? answer : { ...answer, status: 'cancelled', retry: null },
  );
}

export function runningRequest(state: ChatState): string | null {
  for (const message of state.messages) {
    if (message.kind === 'answer' && (message.status === 'waiting' || message.status === 'streaming')) {
      return message.requestId;
    }
  }
  return null;
}

const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];

/** A picture the user wants to attach: the reason it cannot be, or null. */
export function imageProblem(type: string, size: number, already: number): string | null {
  if (already >= MAX_IMAGES) return `单次对话最多发送 ${MAX_IMAGES} 张图片`;
  if (!IMAGE_TYPES.includes(type)) return '仅支持 PNG、JPEG 和 WebP 图片';
  if (size <= 0 || size > 10 * 1024 * 1024) return '单张图片不能超过 10MB';
  return null;
}
