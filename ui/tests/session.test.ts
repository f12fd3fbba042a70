import { describe, expect, it } from 'vitest';
import type { ProviderStatus } from '../src/core';
import {
  clearRefusals,
  currentRefusals,
  expiredLoginText,
  loginExpired,
  needsSignIn,
  noteRefusal,
  refusedArea,
  watchRefusals,
} from '../src/state/session';

const status = (configured: boolean, billingAuthenticated: boolean): ProviderStatus => ({
  baseUrl: '', configured, billingAuthenticated, username: 'demo', points: null, expiresAt: null, avatarUrl: null, identities: null,
});

describe('an expired login', () => {
  it('is recognised from the texts that only signing in again mends, and from nothing else', () => {
    const cases: [string | null, boolean][] = [
      ['登录状态已过期，请重新登录', true],
      ['未找到已保存的登录状态', true],
      ['请重新登录以启用消耗统计', true],
      ['模型请求失败：API Key 无效或已停用', true],
      ['本机登录状态已损坏，请重新登录', true],
      ['网络异常，已保留登录状态，稍后将自动重试', false],
      ['登录刷新请求过于频繁，请稍后重试', false],
      ['积分查询网络异常，请稍后重试', false],
      [null, false],
      ['', false],
    ];
    for (const [text, expected] of cases) expect(needsSignIn(text), String(text)).toBe(expected);
  });

  it('needs a login whose account service no longer accepts it', () => {
    expect(loginExpired(status(true, true), [null, '积分查询网络异常，请稍后重试'])).toBe(false);
    expect(loginExpired(status(true, true), [null, '登录状态已过期，请重新登录'])).toBe(true);
    expect(loginExpired(status(true, false))).toBe(true);
    // Signed out is not expired: the login form shows anyway.
    expect(loginExpired(status(false, false), ['登录状态已过期，请重新登录'])).toBe(false);
    expect(loginExpired(null)).toBe(false);
  });
});

describe('refusals of an expired login', () => {
  it('are noted by area from the texts that signing in again mends, named in the banner, and cleared by a sign-in', () => {
    clearRefusals();
    let told = 0;
    const stop = watchRefusals(() => (told += 1));
    noteRefusal('网络连接失败', 'account');
    expect([currentRefusals(), told]).toEqual([{ account: false, model: false }, 0]);
    noteRefusal('登录状态已过期，请重新登录', refusedArea('chat_stream'));
    noteRefusal('登录状态已过期，请重新登录', refusedArea('pi_task_create'));
    expect([currentRefusals(), told]).toEqual([{ account: false, model: true }, 1]);
    expect(expiredLoginText(currentRefusals())).toBe('登录已失效，对话和任务暂时无法使用。重新登录后即可继续，已输入的内容会保留。');
    noteRefusal('未找到已保存的登录状态', refusedArea('billing_points'));
    expect(expiredLoginText(currentRefusals())).toBe('登录已失效，积分和用量、对话和任务暂时无法使用。重新登录后即可继续，已输入的内容会保留。');
    expect(expiredLoginText({ account: true, model: false })).toBe('登录已失效，积分和用量暂时无法使用。重新登录后即可继续，已输入的内容会保留。');
    clearRefusals();
    expect([currentRefusals(), told]).toEqual([{ account: false, model: false }, 3]);
    stop();
  });
});
