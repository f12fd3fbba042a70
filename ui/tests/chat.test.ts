import { describe, expect, it } from 'vitest';
import {
  addTurn,
  applyChatEvent,
  cancelRequest,
  conversationFor,
  emptyChat,
  failRequest,
  imageProblem,
  isBusy,
  placeDelta,
  type AnswerMessage,
  type ChatState,
} from '../src/state/chat';
import { mergeTargets } from '../src/state/prefs';
import type { ChatEvent } from '../src/core';

const turn = (state: ChatState, requestId: string, text = '问题', images: string[] = []) =>
  addTurn(state, { kind: 'user', id: `u-${requestId}`, text, images }, requestId, 'gpt-5.2');
const answer = (state: ChatState, requestId: string) =>
  state.messages.find((m): m is AnswerMessage => m.kind === 'answer' && m.requestId === requestId)!;
const run = (state: ChatState, events: ChatEvent[]) => events.reduce(applyChatEvent, state);
const delta = (requestId: string, text: string, offset: number | null): ChatEvent => ({ requestId, type: 'delta', delta: text, offset });

describe('chat events', () => {
  it('builds an answer through a retry, a search notice and deltas, and finishes on complete', () => {
    let state = turn(emptyChat, 'r1');
    state = run(state, [
      { requestId: 'r1', type: 'retry', attempt: 2, maxAttempts: 5, delayMs: 440, error: '模型服务暂时不可用' },
      { requestId: 'r1', type: 'search', delta: '本次未检索到实时资料' },
    ]);
    expect(answer(state, 'r1')).toMatchObject({
      status: 'waiting',
      retry: { attempt: 2, maxAttempts: 5, reason: '模型服务暂时不可用' },
      notices: ['本次未检索到实时资料'],
    });
    expect(isBusy(state)).toBe(true);
    state = run(state, [delta('r1', '你好', 0), delta('r1', '😀世界', 2)]);
    expect(answer(state, 'r1')).toMatchObject({ status: 'streaming', retry: null, text: '你好😀世界' });
    state = run(state, [{ requestId: 'r1', type: 'complete', usage: { output_tokens: 3 } }, delta('r1', '迟到', 7)]);
    expect(answer(state, 'r1')).toMatchObject({ status: 'done', text: '你好😀世界' });
    expect(isBusy(state)).toBe(false);
  });

  it('places deltas by offset: repeats are dropped and overlaps add only the new part', () => {
    expect(placeDelta('', 'ab', 0)).toBe('ab');
    expect(placeDelta('ab', 'ab', 0)).toBe('ab');
    expect(placeDelta('abc', 'bcde', 1)).toBe('abcde');
    expect(placeDelta('ab', 'cd', null)).toBe('abcd');
    expect(placeDelta('ab', 'xy', 5)).toBe('abxy');
  });

  it('keeps events of one request away from another, and ignores unknown ones', () => {
    let state = turn(turn(emptyChat, 'a'), 'b');
    state = run(state, [delta('b', '乙', 0), delta('zzz', '丙', 0)]);
    expect(answer(state, 'a').text).toBe('');
    expect(answer(state, 'b').text).toBe('乙');
    expect(applyChatEvent(state, { requestId: 'zzz', type: 'complete', usage: null })).toBe(state);
  });

  it('shows the error text as sent, and stays cancelled when events still arrive after a cancel', () => {
    let state = run(turn(emptyChat, 'e'), [{ requestId: 'e', type: 'error', error: '请先登录私有 API' }]);
    expect(answer(state, 'e')).toMatchObject({ status: 'error', error: '请先登录私有 API' });

    state = failRequest(turn(emptyChat, 'f'), 'f', '对话历史不能超过 80 条消息');
    expect(answer(state, 'f').error).toBe('对话历史不能超过 80 条消息');

    state = cancelRequest(run(turn(emptyChat, 'c'), [delta('c', '一半', 0)]), 'c');
    state = run(state, [delta('c', '更多', 2), { requestId: 'c', type: 'complete', usage: null }]);
    expect(answer(state, 'c')).toMatchObject({ status: 'cancelled', text: '一半' });
    expect(isBusy(state)).toBe(false);
  });
});

describe('conversation sent to the core', () => {
  it('carries earlier turns as text only, leaves out empty answers, and images only on the new message', () => {
    let state = turn(emptyChat, 'r1', '看这张图', ['data:image/png;base64,AAAA']);
    state = run(state, [delta('r1', '是一只猫', 0), { requestId: 'r1', type: 'complete', usage: null }]);
    state = turn(state, 'r2', '再问一次');
    state = run(state, [{ requestId: 'r2', type: 'error', error: '网络异常' }]);
    expect(conversationFor(state, '新图', ['data:image/webp;base64,BBBB'])).toEqual([
      { role: 'user', text: '看这张图' },
      { role: 'assistant', text: '是一只猫' },
      { role: 'user', text: '再问一次' },
      { role: 'user', text: '新图', images: ['data:image/webp;base64,BBBB'] },
    ]);
    expect(conversationFor(emptyChat, '只有文字', [])).toEqual([{ role: 'user', text: '只有文字' }]);
  });

  it('refuses pictures the core would refuse', () => {
    expect(imageProblem('image/png', 1000, 0)).toBeNull();
    expect(imageProblem('image/gif', 1000, 0)).toBe('仅支持 PNG、JPEG 和 WebP 图片');
    expect(imageProblem('image/jpeg', 10 * 1024 * 1024 + 1, 0)).toBe('单张图片不能超过 10MB');
    expect(imageProblem('image/webp', 10, 5)).toBe('单次对话最多发送 5 张图片');
  });
});

it('open targets are kept once each, in arrival order', () => {
  expect(mergeTargets(['/a'], ['/b', '/a', '/c', '/b'])).toEqual(['/a', '/b', '/c']);
});
