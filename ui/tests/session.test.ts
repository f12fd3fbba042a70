import { describe, expect, it } from 'vitest';
import type { ProviderStatus } from '../src/core';
import { loginExpired, needsSignIn } from '../src/state/session';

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
