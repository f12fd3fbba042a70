import { describe, expect, it } from 'vitest';
import type { ChatEvent } from '../src/core';
import {
  ConversationStore,
  INTERRUPTED_TEXT,
  MAX_KEPT_CONVERSATIONS,
  MAX_KEPT_IMAGE,
  MAX_KEPT_MESSAGES,
  OMITTED_IMAGE,
  keptConversations,
  readKeptConversations,
  type ConversationDeps,
} from '../src/state/conversations';
import type { ChatMessage } from '../src/state/chat';
import { clearRefusals, currentRefusals } from '../src/state/session';

function harness(kept: unknown = null, { loadFails = false, streamFails = null as string | null } = {}) {
  let handler: ((event: ChatEvent) => void) | null = null;
  let ids = 0;
  let clock = 1000;
  const saved: unknown[] = [];
  const streams: { requestId: string; messages: unknown[] }[] = [];
  const cancelled: string[] = [];
  const answered: { requestId: string; usage: unknown }[] = [];
  const deps: ConversationDeps = {
    chatStream: async (args) => {
      streams.push({ requestId: args.requestId, messages: args.messages });
      if (streamFails) throw streamFails;
      return null;
    },
    chatCancel: async (requestId) => void cancelled.push(requestId),
    listen: (h) => {
      handler = h;
      return () => (handler = null);
    },
    loadKept: async () => {
      if (loadFails) throw new Error('load failed');
      return kept;
    },
    saveKept: (value) => void saved.push(JSON.parse(JSON.stringify(value))),
    newId: () => `id${++ids}`,
    now: () => (clock += 1000),
    onAnswered: (answer, usage) => void answered.push({ requestId: answer.requestId, usage }),
  };
  const store = new ConversationStore(deps);
  const emit = (event: ChatEvent) => handler?.(event);
  const lastRequest = () => streams[streams.length - 1]!.requestId;
  const texts = (messages: ChatMessage[]) => messages.map((m) => (m.kind === 'user' ? `Q:${m.text}` : `A:${m.text}:${m.status}`));
  return { store, emit, saved, streams, cancelled, answered, lastRequest, texts };
}

const options = { model: 'gpt-5.2', webSearch: false };

describe('conversation store', () => {
  it('keeps a streaming answer while another conversation shows, and lists both', async () => {
    const { store, emit, lastRequest, texts, answered } = harness();
    await store.start();
    await store.send('第一个问题', [], options);
    const first = store.active.id;
    const request = lastRequest();
    emit({ requestId: request, type: 'delta', delta: '一半', offset: 0 });
    // The reader leaves: a new conversation shows, the old answer keeps arriving.
    store.create();
    expect(store.active.id).not.toBe(first);
    emit({ requestId: request, type: 'delta', delta: '，另一半', offset: 2 });
    emit({ requestId: request, type: 'complete', usage: { input_tokens: 5, output_tokens: 7 } });
    expect(store.active.chat.messages).toEqual([]);
    store.select(first);
    expect(texts(store.active.chat.messages)).toEqual(['Q:第一个问题', 'A:一半，另一半:done']);
    expect(store.active.title).toBe('第一个问题');
    expect(answered).toEqual([{ requestId: request, usage: { input_tokens: 5, output_tokens: 7 } }]);
    // The empty conversation left behind is not listed.
    expect(store.getSnapshot().order).toEqual([first]);
  });

  it('sends earlier turns of its own conversation only', async () => {
    const { store, emit, streams, lastRequest } = harness();
    await store.start();
    await store.send('甲', [], options);
    emit({ requestId: lastRequest(), type: 'delta', delta: '甲答', offset: 0 });
    emit({ requestId: lastRequest(), type: 'complete', usage: null });
    store.create();
    await store.send('乙', [], options);
    expect(streams[1]!.messages).toEqual([{ role: 'user', text: '乙' }]);
  });

  it('stops, retries a failed answer with its question, and deletes a running conversation after stopping it', async () => {
    const { store, emit, cancelled, streams, lastRequest, texts } = harness();
    await store.start();
    await store.send('问一次', ['data:image/png;base64,AAAA'], options);
    const failed = lastRequest();
    emit({ requestId: failed, type: 'retry', attempt: 2, maxAttempts: 3, error: '繁忙' });
    emit({ requestId: failed, type: 'error', error: '模型服务繁忙' });
    expect(texts(store.active.chat.messages)).toEqual(['Q:问一次', 'A::error']);
    await store.retry(failed, options);
    expect(texts(store.active.chat.messages)).toEqual(['Q:问一次', 'A::waiting']);
    expect(streams[1]!.messages).toEqual([{ role: 'user', text: '问一次', images: ['data:image/png;base64,AAAA'] }]);
    await store.cancel();
    expect(cancelled).toEqual([lastRequest()]);
    expect(store.active.chat.messages[1]).toMatchObject({ status: 'cancelled' });
    // A late piece of a stopped answer changes nothing.
    emit({ requestId: lastRequest(), type: 'delta', delta: '迟到', offset: 0 });
    expect(store.active.chat.messages[1]).toMatchObject({ text: '' });

    await store.send('再问', [], options);
    const running = lastRequest();
    await store.remove(store.active.id);
    expect(cancelled).toContain(running);
    expect(store.active.chat.messages).toEqual([]);
  });

  it('shows the core\'s text when the command itself fails', async () => {
    const { store } = harness(null, { streamFails: '请先登录私有 API' });
    await store.start();
    await store.send('你好', [], options);
    expect(store.active.chat.messages[1]).toMatchObject({ status: 'error', error: '请先登录私有 API' });
  });

  it('counts a refused key whatever conversation shows, and not one kept from before', async () => {
    clearRefusals();
    const first = harness();
    await first.store.start();
    await first.store.send('你好', [], options);
    const refused = first.lastRequest();
    // The answer is refused while another conversation shows; a busy service is no refusal of the key.
    first.store.create();
    await first.store.send('另一个', [], options);
    first.emit({ requestId: first.lastRequest(), type: 'error', error: '模型服务繁忙' });
    expect(currentRefusals().model).toBe(false);
    first.emit({ requestId: refused, type: 'error', error: 'API Key 无效或已停用（HTTP 401 Unauthorized）' });
    expect(currentRefusals()).toEqual({ account: false, model: true });
    const kept = first.saved[first.saved.length - 1];

    clearRefusals();
    const next = harness(kept);
    await next.store.start();
    const keptTexts = Object.values(next.store.getSnapshot().conversations).flatMap((c) => next.texts(c.chat.messages));
    expect(keptTexts.sort()).toEqual(['A::error', 'A::error', 'Q:你好', 'Q:另一个']);
    expect(currentRefusals().model).toBe(false);
  });

  it('renames, and comes back from the kept entry with the kept conversation active', async () => {
    const first = harness();
    await first.store.start();
    await first.store.send('旧问题', [], options);
    first.emit({ requestId: first.lastRequest(), type: 'delta', delta: '旧回答', offset: 0 });
    first.emit({ requestId: first.lastRequest(), type: 'complete', usage: null });
    first.store.rename(first.store.active.id, '  我的对话  ');
    const kept = first.saved[first.saved.length - 1];

    const next = harness(kept);
    await next.store.start();
    expect(next.store.active.title).toBe('我的对话');
    expect(next.texts(next.store.active.chat.messages)).toEqual(['Q:旧问题', 'A:旧回答:done']);
  });

  it('keeps a conversation that holds only image requests: listed, named, kept across a restart', async () => {
    const first = harness();
    await first.store.start();
    const thread = first.store.active.imageThread;
    first.store.noteImageRequest(thread, '一只猫\n在窗台上');
    const imageOnly = first.store.active.id;
    expect(first.store.active).toMatchObject({ title: '一只猫', images: true });
    // Moving to a new conversation and on to another does not drop it as an empty one.
    first.store.create();
    expect(first.store.active.id).not.toBe(imageOnly);
    await first.store.send('文字问题', [], options);
    first.store.select(imageOnly);
    expect(first.store.getSnapshot().order).toContain(imageOnly);
    // A later request neither renames it nor makes another conversation.
    first.store.noteImageRequest(thread, '第二张');
    expect(first.store.active.title).toBe('一只猫');
    first.store.noteImageRequest('unknown-thread', '无主');
    expect(first.store.getSnapshot().order.length).toBe(2);

    const next = harness(first.saved[first.saved.length - 1]);
    await next.store.start();
    expect(next.store.active).toMatchObject({ id: imageOnly, imageThread: thread, title: '一只猫', images: true });
    expect(next.store.active.chat.messages).toEqual([]);
    expect(next.store.getSnapshot().order.length).toBe(2);
  });

  it('opens the conversation of an image thread, bringing back one the list no longer holds', async () => {
    const { store, saved } = harness();
    await store.start();
    store.noteImageRequest(store.active.imageThread, '海边');
    const known = store.active;
    store.create();
    expect(await store.openImageThread(known.imageThread, '别的名字')).toBe(known.id);
    expect(store.active.title).toBe('海边');

    const revived = await store.openImageThread('lost-thread', '  山顶日出  ');
    expect(store.active).toMatchObject({ id: revived, imageThread: 'lost-thread', title: '山顶日出', images: true });
    expect(await store.openImageThread('lost-thread', '山顶日出')).toBe(revived);
    const kept = saved[saved.length - 1] as { conversations: { imageThread: string; images?: boolean }[] };
    expect(kept.conversations.map((c) => [c.imageThread, c.images])).toEqual([['lost-thread', true], [known.imageThread, true]]);
  });

  it('never writes over a list it could not read, and writes nothing for each streamed piece', async () => {
    const broken = harness(null, { loadFails: true });
    await broken.store.start();
    await broken.store.send('问', [], options);
    expect(broken.saved).toEqual([]);

    const { store, emit, saved, lastRequest } = harness();
    await store.start();
    await store.send('问', [], options);
    const afterSend = saved.length;
    for (let i = 0; i < 5; i += 1) emit({ requestId: lastRequest(), type: 'delta', delta: 'x', offset: i });
    expect(saved.length).toBe(afterSend);
    emit({ requestId: lastRequest(), type: 'complete', usage: null });
    expect(saved.length).toBe(afterSend + 1);
  });
});

describe('the kept form', () => {
  const user = (id: string, text: string, images: string[] = []): ChatMessage => ({ kind: 'user', id, text, images });
  const answer = (id: string, status: 'done' | 'streaming' | 'error'): ChatMessage => ({
    kind: 'answer', id: `a-${id}`, requestId: id, model: 'gpt-5.2', text: '答', status, error: status === 'error' ? '失败' : null, retry: null, notices: ['搜索'],
  });

  it('bounds conversations, messages and inline pictures, and keeps an unfinished answer as interrupted', () => {
    const conversations: Record<string, import('../src/state/conversations').Conversation> = {};
    const order: string[] = [];
    for (let i = 0; i < MAX_KEPT_CONVERSATIONS + 5; i += 1) {
      const id = `c${i}`;
      order.push(id);
      const messages = i === 0
        ? Array.from({ length: MAX_KEPT_MESSAGES + 10 }, (_, n) => user(`u${n}`, `第 ${n} 条`))
        : [user('u', '问', ['data:image/png;base64,AA', `data:image/png;base64,${'A'.repeat(MAX_KEPT_IMAGE)}`]), answer(`r${i}`, 'streaming')];
      conversations[id] = { id, title: `对话 ${i}`, named: false, createdAt: i, updatedAt: i, imageThread: `t${i}`, images: false, chat: { messages } };
    }
    conversations.empty = { id: 'empty', title: '新对话', named: false, createdAt: 0, updatedAt: 0, imageThread: 't', images: false, chat: { messages: [] } };
    const kept = keptConversations({ order: ['empty', ...order], conversations, activeId: 'c1' }) as { conversations: { id: string; messages: unknown[] }[] };
    expect(kept.conversations.length).toBe(MAX_KEPT_CONVERSATIONS);
    expect(kept.conversations[0]!.id).toBe('c0');
    expect(kept.conversations[0]!.messages.length).toBe(MAX_KEPT_MESSAGES);
    expect(kept.conversations[0]!.messages[0]).toMatchObject({ text: '第 10 条' });
    expect(kept.conversations[1]!.messages).toEqual([
      { kind: 'user', id: 'u', text: '问', images: ['data:image/png;base64,AA', OMITTED_IMAGE] },
      { kind: 'answer', id: 'a-r1', requestId: 'r1', model: 'gpt-5.2', text: '答', status: 'error', error: INTERRUPTED_TEXT },
    ]);

    const back = readKeptConversations(JSON.parse(JSON.stringify(kept)));
    expect(back.activeId).toBe('c1');
    expect(back.list.length).toBe(MAX_KEPT_CONVERSATIONS);
    expect(back.list[1]!.chat.messages[1]).toMatchObject({ status: 'error', error: INTERRUPTED_TEXT, retry: null, notices: [] });
  });

  it.each([
    ['not an object', 'text'],
    ['no list', { conversations: 3 }],
    ['malformed items', { conversations: [null, { id: 5 }, { id: 'x', messages: 'no' }, { id: 'y', messages: [{ kind: 'user' }] }] }],
    ['image flags without a thread', { conversations: [{ id: 'z', images: true, messages: [] }, { id: 'w', images: 'yes', imageThread: 't', messages: [] }] }],
  ])('reads %s as no conversations', (_name, value) => {
    expect(readKeptConversations(value).list).toEqual([]);
  });

  it('drops foreign pictures and unknown statuses when reading', () => {
    const { list } = readKeptConversations({
      conversations: [
        {
          id: 'c', title: '', messages: [
            { kind: 'user', id: 'u', text: '问', images: ['https://example.com/x.png', 'data:image/png;base64,AA', OMITTED_IMAGE] },
            { kind: 'answer', id: 'a', requestId: 'r', text: '答', status: 'streaming' },
          ],
        },
        { id: 'c', title: '重复', messages: [{ kind: 'user', id: 'u', text: '再问', images: [] }] },
      ],
    });
    expect(list.length).toBe(1);
    expect(list[0]!.title).toBe('新对话');
    expect(list[0]!.chat.messages[0]).toMatchObject({ images: ['data:image/png;base64,AA', OMITTED_IMAGE] });
    expect(list[0]!.chat.messages[1]).toMatchObject({ status: 'error', error: INTERRUPTED_TEXT });
  });
});
