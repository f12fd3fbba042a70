// An expired login, recognised from what the core answers once the refresh could not mend a refusal, and
// the request to sign in again that the chat hands to the account view.
import type { ProviderStatus } from '../core';

// The core's texts after the account service refused the login and the refresh could not renew it, and
// the model gateway's refusal of the key that came with that login.
const EXPIRED_TEXTS = ['登录状态已过期，请重新登录', '未找到已保存的登录状态', '请重新登录以启用消耗统计', 'API Key 无效或已停用'];

/** Whether a failure means that only signing in again helps. */
export function needsSignIn(text: string | null | undefined): boolean {
  if (!text) return false;
  return EXPIRED_TEXTS.some((known) => text.includes(known)) || text.endsWith('请重新登录');
}

/**
 * The login still holds the model key, but the account service no longer accepts it: the refresh token was
 * refused and cleared, or a call of the account service failed with one of the texts above.
 */
export function loginExpired(provider: ProviderStatus | null, failures: (string | null)[] = []): boolean {
  if (!provider?.configured) return false;
  return !provider.billingAuthenticated || failures.some(needsSignIn);
}

let reloginAsked = false;

/** Asks the account view to open the login form when it next shows. */
export function askRelogin() {
  reloginAsked = true;
}

export function reloginRequested(): boolean {
  return reloginAsked;
}

/** The account view took the request up. */
export function clearReloginRequest() {
  reloginAsked = false;
}
