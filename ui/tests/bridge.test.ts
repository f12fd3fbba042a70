import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_UNAVAILABLE, listenWithRetry, retryDelay, sendCommand } from '../src/bridge';
import { onChatEvent, startDingTalkLogin, watchOpenTargets } from '../src/core';
import { installFakeCore, type FakeCore } from './fakeCore';

let fake: FakeCore;
beforeEach(() => {
  fake = installFakeCore();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('sendCommand', () => {
  it('passes the arguments and rejects with the core text unchanged, whatever the rejection shape', async () => {
    fake.replies.set('echo', (args) => args);
    await expect(sendCommand('echo', { a: 1 })).resolves.toEqual({ a: 1 });
    await expect(sendCommand('echo')).resolves.toEqual({});
    fake.replies.set('refuse', () => {
      throw '已保存密码不属于当前账号，请重新输入密码';
    });
    await expect(sendCommand('refuse')).rejects.toThrow(new Error('已保存密码不属于当前账号，请重新输入密码'));
    fake.replies.set('refuse', () => {
      throw new Error('账号登录执行失败');
    });
    await expect(sendCommand('refuse')).rejects.toThrow(new Error('账号登录执行失败'));
  });

  it('says so when the page runs without the core', async () => {
    (globalThis as { window?: unknown }).window = {};
    await expect(sendCommand('provider_get')).rejects.toThrow(BRIDGE_UNAVAILABLE);
  });
});

describe('subscription retry', () => {
  it('waits 250 ms, then doubles up to 5 s', () => {
    expect([1, 2, 3, 4, 5, 6, 7, 20].map(retryDelay)).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000, 5000]);
  });

  it('retries a failed chat-event subscription on that schedule until it holds, then delivers', async () => {
    vi.useFakeTimers();
    fake.listenFailures.set('chat-event', 6);
    const received: unknown[] = [];
    const stop = onChatEvent((event) => received.push(event));
    const attemptsAt: number[] = [];
    let elapsed = 0;
    for (const step of [250, 500, 1000, 2000, 4000, 5000]) {
      await vi.advanceTimersByTimeAsync(step - 1);
      elapsed += step - 1;
      const before = fake.log.length;
      await vi.advanceTimersByTimeAsync(1);
      elapsed += 1;
      if (fake.log.length > before) attemptsAt.push(elapsed);
    }
    expect(attemptsAt).toEqual([250, 750, 1750, 3750, 7750, 12750]);
    expect(fake.log.filter((line) => line === 'listen chat-event')).toHaveLength(1);
    fake.emit('chat-event', { requestId: 'r', type: 'complete', usage: null });
    expect(received).toHaveLength(1);
    stop();
    expect(fake.log.at(-1)).toBe('unlisten chat-event');
  });

  it('stops trying once the caller gives up, and drops a subscription that lands late', async () => {
    vi.useFakeTimers();
    fake.listenFailures.set('browser-progress', 100);
    const stop = listenWithRetry('browser-progress', () => {});
    await vi.advanceTimersByTimeAsync(300);
    stop();
    const attempts = fake.log.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.log).toHaveLength(attempts);

    let resolveLate: (stop: () => void) => void = () => {};
    const late = vi.fn();
    const stopLate = listenWithRetry('x', () => {}, { subscribe: () => new Promise((resolve) => (resolveLate = resolve)) });
    stopLate();
    resolveLate(late);
    await vi.advanceTimersByTimeAsync(0);
    expect(late).toHaveBeenCalledOnce();
  });
});

describe('order of subscription', () => {
  it('listens to open targets before pulling the queued ones, and gets both', async () => {
    fake.replies.set('take_pending_open_targets', () => {
      fake.emit('app://open-targets', ['/home/u/during']);
      return ['/home/u/queued', ''];
    });
    const seen: string[][] = [];
    await watchOpenTargets((targets) => seen.push(targets));
    expect(fake.log).toEqual(['listen app://open-targets', 'invoke take_pending_open_targets']);
    expect(seen).toEqual([['/home/u/during'], ['/home/u/queued']]);
    fake.emit('app://open-targets', ['/later']);
    expect(seen.at(-1)).toEqual(['/later']);
  });

  it('listens to both DingTalk events before starting, ignores blank payloads, and unsubscribes on failure', async () => {
    const tickets: string[] = [];
    const errors: string[] = [];
    fake.replies.set('dingtalk_oauth_start', () => {
      fake.emit('dingtalk-oauth-ticket', 'ticket-early');
      return { authorizeUrl: 'https://example.test/authorize', mode: 'login' };
    });
    const stop = await startDingTalkLogin('device-1', { ticket: (t) => tickets.push(t), error: (e) => errors.push(e) });
    expect(fake.log).toEqual(['listen dingtalk-oauth-ticket', 'listen dingtalk-oauth-error', 'invoke dingtalk_oauth_start']);
    fake.emit('dingtalk-oauth-ticket', '   ');
    fake.emit('dingtalk-oauth-error', '');
    fake.emit('dingtalk-oauth-error', '钉钉授权已取消');
    expect(tickets).toEqual(['ticket-early']);
    expect(errors).toEqual(['钉钉授权已取消']);
    stop();
    expect(fake.log.filter((l) => l.startsWith('unlisten'))).toHaveLength(2);

    fake.log.length = 0;
    fake.replies.set('dingtalk_oauth_start', () => {
      throw '设备标识必须是 1-128 字符';
    });
    await expect(startDingTalkLogin('', { ticket: () => {}, error: () => {} })).rejects.toThrow('设备标识必须是 1-128 字符');
    expect(fake.log.filter((l) => l.startsWith('unlisten'))).toHaveLength(2);
  });
});
