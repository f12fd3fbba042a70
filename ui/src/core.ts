// Typed wrappers of the core commands and events that the interface uses.
import { listen, listenWithRetry, type Unlisten } from './bridge';
import { invoke } from './generated/commands';
import { readGoal, type Goal, type GoalInput } from './state/goal';
import { readSummaries, type SessionSummary } from './state/history';
import type {
  ChatMessage,
  CommandArgs,
  DingTalkExchangeInput,
  DingTalkExchangeResult,
  PasswordLoginInput,
  ProviderIdentity,
  ProviderStatus,
  SavedLogin,
} from './generated/commands';
export type { DingTalkExchangeResult, ProviderIdentity, ProviderStatus, SavedLogin };
/** A turn of the conversation as the chat commands take it (the interface's own messages are richer). */
export type { ChatMessage as ChatMessageInput };

export interface CheckInStatus {
  today?: string;
  checkedInToday?: boolean;
  streakDays?: number;
  rewardPoints?: number;
  points?: number;
  claimedPoints?: number;
}

export interface PointsBalance {
  points?: number | null;
  expiresAt?: string | null;
}

export interface LedgerEntry {
  id?: string;
  change?: number;
  balance?: number;
  reason?: string;
  createdAt?: string;
}

export interface Paged<T> {
  items: T[];
  page?: number;
  pageSize?: number;
  total?: number;
}

export interface UsageSummary {
  range?: string;
  days?: number;
  requests?: number;
  inputTokens?: number;
  outputTokens?: number;
  points?: number;
  byModel?: { model: string; requests?: number; inputTokens?: number; outputTokens?: number; points?: number }[];
}

export type ChatEvent =
  | { requestId: string; type: 'delta'; delta: string | null; offset: number | null }
  | { requestId: string; type: 'complete'; usage: unknown }
  | { requestId: string; type: 'error'; error: string | null }
  | { requestId: string; type: 'search'; delta: string | null }
  | { requestId: string; type: 'retry'; attempt: number; maxAttempts: number; delayMs?: number; error: string | null };

/** The account service wraps its documents as { success, data }; the core hands the whole document over. */
export function serviceData<T>(document: unknown): T {
  if (document && typeof document === 'object' && 'data' in document) {
    return (document as { data: T }).data;
  }
  return document as T;
}

export const core = {
  providerGet: () => invoke('provider_get'),
  providerSavedLogin: () => invoke('provider_saved_login'),
  loginPassword: (input: PasswordLoginInput) => invoke('provider_login_password', { input }),
  logout: () => invoke('provider_logout'),
  logoutAll: () => invoke('provider_logout_all'),
  resetDamagedCredentials: () => invoke('provider_reset_damaged_credentials', { confirmed: true }),
  dingtalkStart: (deviceUuid: string) =>
    invoke('dingtalk_oauth_start', { mode: 'login', deviceUuid, frontendBase: null }),
  dingtalkCancel: () => invoke('dingtalk_oauth_cancel'),
  dingtalkExchange: (input: DingTalkExchangeInput) => invoke('dingtalk_oauth_ticket_exchange', { input }),
  points: async () => serviceData<PointsBalance>(await invoke('billing_points')),
  checkInStatus: async () => serviceData<CheckInStatus>(await invoke('billing_check_in_status')),
  checkInClaim: async () => serviceData<CheckInStatus>(await invoke('billing_check_in_claim')),
  pointsLedger: async (page = 1, pageSize = 20) =>
    serviceData<Paged<LedgerEntry>>(await invoke('billing_points_ledger', { page, pageSize })),
  usageSummary: async (range = '30d') => serviceData<UsageSummary>(await invoke('billing_summary', { range })),
  chatStream: (args: CommandArgs<'chat_stream'>) => invoke('chat_stream', args),
  chatCancel: (requestId: string) => invoke('chat_cancel', { requestId }),
  syncAppearance: (dark: boolean) => invoke('sync_app_appearance', { dark }),
  takePendingOpenTargets: () => invoke('take_pending_open_targets'),
  openExternalUrl: (url: string) => invoke('open_external_url', { url }),
  openInFileManager: (path: string) => invoke('open_in_file_manager', { path }),
  sessionList: async (): Promise<SessionSummary[]> => readSummaries(await invoke('pi_session_list')),
  sessionRename: (sessionId: string, name: string) => invoke('pi_session_rename', { sessionId, name }),
  sessionDelete: (sessionId: string) => invoke('pi_session_delete', { sessionId }),
  /** A stored session image ("blob:sha256:…") as a data URL. */
  loadBlobImage: (reference: string) => invoke('load_pi_blob_image', { reference }),
  /** The project's files; used as a check that the folder still exists. */
  workspaceFiles: (workspace: string) => invoke('workspace_files', { workspace }),
  workspaceReadFile: (workspace: string, path: string) => invoke('workspace_read_file', { workspace, path }),
  gitSummary: (workspace: string) => invoke('git_summary', { workspace }),
  gitSnapshot: (workspace: string) => invoke('git_snapshot', { workspace }),
  /** The system's file picker (the dialog plugin): null when cancelled, a path, or paths with `multiple`. */
  pickFiles: (options: { title?: string; multiple?: boolean; defaultPath?: string; filters?: { name: string; extensions: string[] }[] }) =>
    invoke('plugin:dialog|open', { options }),
  /** The system's folder chooser: the chosen folder, or null when cancelled. */
  pickFolder: async (options: { title?: string; defaultPath?: string }) => {
    const answer = await invoke('plugin:dialog|open', { options: { ...options, directory: true, multiple: false } });
    return typeof answer === 'string' && answer !== '' ? answer : null;
  },
  /** Closes the window whose page asks (the host's window-close request). */
  closeWindow: () => invoke('plugin:window|close'),
  /** The system's save dialog: the chosen path, or null when cancelled. */
  pickSavePath: async (options: { title?: string; defaultPath?: string }) => {
    const answer = await invoke('plugin:dialog|save', { options });
    return typeof answer === 'string' && answer !== '' ? answer : null;
  },
  workspaceWriteFile: (workspace: string, path: string, content: string) => invoke('workspace_write_file', { workspace, path, content }),
  extractReferenceText: (workspace: string, path: string, query: string | null) =>
    invoke('extract_reference_text', { workspace, path, query }),
  openWorkspaceFile: (workspace: string, threadId: string, path: string) => invoke('open_workspace_file', { workspace, threadId, path }),
  saveWorkspaceFileCopy: (workspace: string, threadId: string, path: string, destination: string) =>
    invoke('save_workspace_file_copy', { workspace, threadId, path, destination }),
  loadWorkspaceImage: (workspace: string, threadId: string, path: string) => invoke('load_workspace_image', { workspace, threadId, path }),
  saveTextFile: (destination: string, contents: string) => invoke('save_text_file', { destination, contents }),
  openTaskFolder: (threadId: string, relativePath: string) => invoke('open_task_folder', { threadId, relativePath }),
  goalGet: async (): Promise<Goal | null> => readGoal(await invoke('goal_get')),
  goalSet: async (input: GoalInput): Promise<Goal | null> => readGoal(await invoke('goal_set', { input })),
  goalToggle: async (index: number): Promise<Goal | null> => readGoal(await invoke('goal_toggle_checkpoint', { index })),
  goalChange: async (name: 'goal_pause' | 'goal_resume' | 'goal_complete' | 'goal_clear'): Promise<Goal | null> => readGoal(await invoke(name)),
};

/** Chat events; the subscription is retried until it holds. */
export function onChatEvent(handler: (event: ChatEvent) => void): Unlisten {
  return listenWithRetry<ChatEvent>('chat-event', handler);
}

/**
 * Open targets: subscribes to the event first and only then pulls the queued targets, so that a target
 * handed over in between is not lost (it may arrive twice; callers de-duplicate).
 */
export async function watchOpenTargets(handler: (targets: string[]) => void): Promise<Unlisten> {
  const unlisten = await listen<unknown>('app://open-targets', (payload) => handler(targetList(payload)));
  try {
    handler(targetList(await core.takePendingOpenTargets()));
  } catch (error) {
    unlisten();
    throw error;
  }
  return unlisten;
}

function targetList(payload: unknown): string[] {
  return Array.isArray(payload) ? payload.filter((item): item is string => typeof item === 'string' && item.trim() !== '') : [];
}

/**
 * DingTalk login: both events are subscribed before the login window is asked for. Blank ticket and error
 * texts are ignored.
 */
export async function startDingTalkLogin(
  deviceUuid: string,
  handlers: { ticket: (ticket: string) => void; error: (text: string) => void },
): Promise<Unlisten> {
  const stops: Unlisten[] = [];
  const stopAll = () => stops.splice(0).forEach((stop) => stop());
  try {
    stops.push(await listen<unknown>('dingtalk-oauth-ticket', (payload) => {
      if (typeof payload === 'string' && payload.trim() !== '') handlers.ticket(payload);
    }));
    stops.push(await listen<unknown>('dingtalk-oauth-error', (payload) => {
      if (typeof payload === 'string' && payload.trim() !== '') handlers.error(payload);
    }));
    await core.dingtalkStart(deviceUuid);
  } catch (error) {
    stopAll();
    throw error;
  }
  return stopAll;
}
