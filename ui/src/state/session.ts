// An expired login, recognised from what the core answers once the refresh could not mend a refusal, and
// what the program has seen refused since the last sign-in.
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

/** What the core refused for want of a valid login since the last sign-in. */
export interface Refusals {
  /** The account service: points, check-in, usage, the billing records. */
  account: boolean;
  /** The model gateway refused the login's key: chats and tasks. */
  model: boolean;
}

const NO_REFUSALS: Refusals = { account: false, model: false };
let refusals: Refusals = NO_REFUSALS;
const watchers = new Set<() => void>();

/** The part of the program a command belongs to, for what the banner says is refused. */
export function refusedArea(command: string): keyof Refusals {
  return /^(chat_|pi_task_|generate_image|design_)/.test(command) ? 'model' : 'account';
}

/** Notes a failure text of a command or an answer; only those that signing in again mends count. */
export function noteRefusal(text: string | null | undefined, area: keyof Refusals) {
  if (!needsSignIn(text)) return;
  const next = { ...refusals, [area]: true };
  if (next.account === refusals.account && next.model === refusals.model) return;
  refusals = next;
  for (const watch of watchers) watch();
}

/** A sign-in went through: nothing is refused any more. */
export function clearRefusals() {
  if (refusals === NO_REFUSALS) return;
  refusals = NO_REFUSALS;
  for (const watch of watchers) watch();
}

export function currentRefusals(): Refusals {
  return refusals;
}

export function watchRefusals(watch: () => void): () => void {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

/**
 * The one line every screen shows over an expired login, naming only what was refused: the account's points
 * and usage, chats and tasks, or both (an expiry the status reports alone refuses the account's data).
 */
export function expiredLoginText(seen: Refusals): string {
  const parts = [...(seen.account || !seen.model ? ['积分和用量'] : []), ...(seen.model ? ['对话和任务'] : [])];
  return `登录已失效，${parts.join('、')}暂时无法使用。重新登录后即可继续，已输入的内容会保留。`;
}
