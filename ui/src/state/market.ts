// The marketplace side of the skill center: the public directory and its paging, one's own submissions, the
// submission form's rules (the same the core applies), and the two connectors.
import { invoke, type CommandArgs } from '../generated/commands';
import { serviceData } from '../core';
import type { CapabilityType, InstalledSkill } from './skills';

export const MARKET_PAGE_SIZE = 20;
export const SEARCH_DEBOUNCE_MS = 300;

export interface MarketEntry {
  id: string;
  name: string;
  displayName: string;
  description: string;
  capabilityType: string;
  sha256: string;
  archiveBytes: number;
  // The core's word on the installed copy: its package is this entry's, byte for byte, and the folder is whole.
  installedCurrent: boolean;
}

export interface MarketPage<T> {
  items: T[];
  total: number;
  page: number;
}

export interface Submission {
  id: string;
  name: string;
  displayName: string;
  reason: string;
  capabilityType: string;
  status: string;
  published: boolean;
  lockVersion: number;
  expertProfile: string | null;
  updatedAt: string;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0);

/** A page of the service's answer ({ success, data: { items, total, page } }); entries without an id are dropped. */
export function readPage<T>(reply: unknown, read: (item: Record<string, unknown>) => T | null): MarketPage<T> {
  const data = serviceData<unknown>(reply);
  const body = isObject(data) ? data : {};
  const items = (Array.isArray(body.items) ? body.items : []).filter(isObject).map(read).filter((item): item is T => item !== null);
  return { items, total: count(body.total), page: Math.max(1, count(body.page)) };
}

export function readEntry(item: Record<string, unknown>): MarketEntry | null {
  if (typeof item.id !== 'string' || item.id === '') return null;
  return {
    id: item.id, name: text(item.name), displayName: text(item.displayName) || text(item.name), description: text(item.description),
    capabilityType: text(item.capabilityType), sha256: text(item.sha256), archiveBytes: count(item.archiveBytes),
    installedCurrent: item.installedCurrent === true,
  };
}

export function readSubmission(item: Record<string, unknown>): Submission | null {
  if (typeof item.id !== 'string' || item.id === '') return null;
  return {
    id: item.id, name: text(item.name), displayName: text(item.displayName), reason: text(item.reason), capabilityType: text(item.capabilityType),
    status: text(item.status), published: item.published === true, lockVersion: count(item.lockVersion),
    expertProfile: typeof item.expertProfile === 'string' ? item.expertProfile : null, updatedAt: text(item.updatedAt),
  };
}

export function pageCount(total: number, size = MARKET_PAGE_SIZE): number {
  return Math.max(1, Math.ceil(total / size));
}

/** The marketplace id of an installed skill row: its folder is "orvendale-market-<id>". */
export function marketplaceIdOf(skill: InstalledSkill): string | null {
  const parts = skill.path.split('/');
  const folder = parts[parts.length - 2] ?? '';
  const match = /^orvendale-market-([A-Za-z0-9_-]{1,128})$/.exec(folder);
  return skill.scope === 'admin' && match ? match[1]! : null;
}

export const SUBMISSION_STATUS: Record<string, string> = {
  approved: '已上架', unpublished: '已下架', withdrawn: '已撤回', pending: '审核中', rejected: '未通过',
};

// ---- The submission form ---------------------------------------------------------------------------------

export interface SubmissionForm {
  displayName: string;
  reason: string;
  capabilityType: CapabilityType;
  expertProfile: string;
  confirmedSafe: boolean;
}

/** Unicode white space at both ends, as the core trims (U+3000 and the other White_Space characters). */
const trimWhite = (value: string) => value.replace(/^[\s\u0085\u3000]+|[\s\u0085\u3000]+$/gu, '');
/** Characters as the core counts them: Unicode scalar values, not UTF-16 units or bytes. */
const scalars = (value: string) => [...value].length;

/** The first rule the form breaks, with the core's own text; null when it may be sent. */
export function submissionProblem(form: SubmissionForm): string | null {
  if (trimWhite(form.displayName) === '' || scalars(form.displayName) > 60) return '上榜名称必须为 1～60 个字符';
  if (scalars(trimWhite(form.reason)) < 10 || scalars(form.reason) > 300) return '推荐理由必须为 10～300 个字符';
  if (!form.confirmedSafe) return '请先确认 Skill 不含密钥、账号或客户隐私';
  return null;
}

export const marketCommands = {
  publicList: async (page: number, search: string, viewer: boolean) =>
    readPage(await invoke('skill_market_public_list', { page, limit: MARKET_PAGE_SIZE, search, viewer }), readEntry),
  install: (entry: MarketEntry) =>
    invoke('install_marketplace_skill', { id: entry.id, name: entry.name, sha256: entry.sha256 }),
  uninstall: (skill: InstalledSkill) =>
    invoke('uninstall_platform_skill', { path: skill.path, name: skill.name, marketplaceId: marketplaceIdOf(skill) }),
  deletePersonal: (skill: InstalledSkill) => invoke('delete_personal_skill', { path: skill.path, name: skill.name }),
  mySubmissions: async (page: number) => readPage(await invoke('skill_market_my_submissions', { page, limit: MARKET_PAGE_SIZE }), readSubmission),
  withdraw: (submissionId: string) => invoke('skill_market_withdraw', { submissionId }),
  unpublish: (submissionId: string, lockVersion: number) => invoke('skill_market_unpublish', { submissionId, lockVersion }),
  republish: (submissionId: string, lockVersion: number) => invoke('skill_market_republish', { submissionId, lockVersion }),
  submit: (sourcePath: string, form: SubmissionForm, submissionId: string | null) => {
    const args: CommandArgs<'skill_market_submit'> = {
      sourcePath, displayName: form.displayName, reason: form.reason, confirmedSafe: form.confirmedSafe, capabilityType: form.capabilityType,
    };
    if (form.expertProfile.trim() !== '') args.expertProfile = form.expertProfile;
    if (submissionId) return invoke('skill_market_resubmit', { ...args, submissionId });
    return invoke('skill_market_submit', args);
  },
};

/** The core's text for a second install of an entry that is still downloading: a state, not a failure. */
export const DOWNLOADING_TEXT = '这个 Skill 正在下载，请稍候';

// ---- Connectors ------------------------------------------------------------------------------------------

export interface DingTalkProfile {
  profile: string;
  corpName: string | null;
  userName: string | null;
  isCurrent: boolean;
}

export interface DingTalkInfo {
  installed: boolean;
  configured: boolean;
  enabled: boolean;
  binding: boolean;
  profile: string | null;
  account: string | null;
  displayName: string | null;
  profiles: DingTalkProfile[];
}

export interface GithubInfo {
  configured: boolean;
  enabled: boolean;
  account: string | null;
  displayName: string | null;
}

const nullable = (value: unknown) => (typeof value === 'string' ? value : null);

export function readDingTalk(reply: unknown): DingTalkInfo {
  const r = isObject(reply) ? reply : {};
  return {
    installed: r.installed === true, configured: r.configured === true, enabled: r.enabled === true, binding: r.binding === true,
    profile: nullable(r.profile), account: nullable(r.account), displayName: nullable(r.displayName),
    profiles: (Array.isArray(r.profiles) ? r.profiles : []).filter(isObject).filter((p) => typeof p.profile === 'string').map((p) => ({
      profile: p.profile as string, corpName: nullable(p.corpName), userName: nullable(p.userName), isCurrent: p.isCurrent === true,
    })),
  };
}

export function readGithub(reply: unknown): GithubInfo {
  const r = isObject(reply) ? reply : {};
  return { configured: r.configured === true, enabled: r.enabled === true, account: nullable(r.account), displayName: nullable(r.displayName) };
}

export const connectorCommands = {
  dingtalkGet: async () => readDingTalk(await invoke('dingtalk_dws_get')),
  dingtalkBind: async () => readDingTalk(await invoke('dingtalk_dws_bind')),
  dingtalkSelect: async (profile: string) => readDingTalk(await invoke('dingtalk_dws_select_profile', { profile })),
  dingtalkUnbind: async () => readDingTalk(await invoke('dingtalk_dws_unbind')),
  githubGet: async () => readGithub(await invoke('github_plugin_get')),
  githubConnect: async (token: string) => readGithub(await invoke('github_plugin_connect', { token })),
  githubDisconnect: async () => readGithub(await invoke('github_plugin_disconnect')),
  githubSetEnabled: async (enabled: boolean) => readGithub(await invoke('github_plugin_set_enabled', { enabled })),
};

/**
 * Sends a typed token to the core: the field is cleared before the call, so the page holds no copy of the
 * token while the core checks it nor after, whether the connect succeeds or fails.
 */
export async function connectWithToken(typed: string, clearField: () => void, connect: (token: string) => Promise<GithubInfo>): Promise<GithubInfo> {
  clearField();
  return connect(typed);
}

export const DINGTALK_POLL_MS = 3000;

export interface PollTimers {
  set: (callback: () => void, ms: number) => unknown;
  clear: (timer: unknown) => void;
}

const defaultTimers: PollTimers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

/**
 * While a DingTalk login is pending: asks `dingtalk_dws_get` every few seconds and hands each answer on,
 * until one says `binding` false or the returned stop is called (the page closed). A failed ask is handed
 * to `onError` and the polling goes on. One ask at a time.
 */
export function pollDingTalkBinding(
  get: () => Promise<DingTalkInfo>,
  handlers: { onInfo: (info: DingTalkInfo) => void; onError: (error: unknown) => void },
  timers: PollTimers = defaultTimers,
  intervalMs = DINGTALK_POLL_MS,
): () => void {
  let stopped = false;
  let timer: unknown = null;
  const tick = async () => {
    timer = null;
    let pending = true;
    try {
      const info = await get();
      if (stopped) return;
      handlers.onInfo(info);
      pending = info.binding;
    } catch (error) {
      if (stopped) return;
      handlers.onError(error);
    }
    if (pending && !stopped) timer = timers.set(() => void tick(), intervalMs);
  };
  timer = timers.set(() => void tick(), intervalMs);
  return () => {
    stopped = true;
    if (timer !== null) timers.clear(timer);
    timer = null;
  };
}
